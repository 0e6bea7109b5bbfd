// The interface's side of the indicator fallback worker: created on first use
// as a module worker, one per page, and forgotten when it fails.

import type { ColumnarBars } from '../packets/packets';
import type { IndicatorLivePoint, IndicatorSpecRequest } from '../core/types';
import type { WorkerBar } from './indicators';
import type { FromWorker, ToWorker } from './protocol';

export interface TickAnswer {
  marketRevision: number;
  requiresResync: boolean;
  points: IndicatorLivePoint[];
}

let worker: Worker | null = null;
let nextReqId = 1;
const pendingCompute = new Map<
  number,
  { resolve: (b: ArrayBuffer) => void; reject: (e: Error) => void }
>();
const pendingTick = new Map<number, (answer: TickAnswer) => void>();

export function workersAvailable(): boolean {
  return typeof Worker !== 'undefined';
}

export function fallbackWorkerExists(): boolean {
  return worker !== null;
}

function fail(message: string): void {
  const error = new Error(message || 'Indicator fallback worker error');
  for (const { reject } of pendingCompute.values()) reject(error);
  pendingCompute.clear();
  for (const callback of pendingTick.values())
    callback({ marketRevision: 0, requiresResync: false, points: [] });
  pendingTick.clear();
  worker?.terminate();
  worker = null;
}

function getWorker(): Worker | null {
  if (worker) return worker;
  if (!workersAvailable()) return null;
  const created = new Worker(new URL('./indicatorFallbackWorker.ts', import.meta.url), {
    type: 'module',
    name: 'indicatorFallbackWorker',
  });
  created.onmessage = (event: MessageEvent<FromWorker>) => {
    const msg = event.data;
    if (msg.type === 'COMPUTED') {
      pendingCompute.get(msg.reqId)?.resolve(msg.buffer);
      pendingCompute.delete(msg.reqId);
    } else if (msg.type === 'TICK_RESULT') {
      const { marketRevision, requiresResync, points } = msg;
      pendingTick.get(msg.reqId)?.({ marketRevision, requiresResync, points });
      pendingTick.delete(msg.reqId);
    }
  };
  created.onerror = (event: ErrorEvent) => {
    event.preventDefault();
    fail(event.message);
  };
  created.onmessageerror = () => fail('');
  worker = created;
  return worker;
}

function post(msg: ToWorker): void {
  getWorker()?.postMessage(msg);
}

export function workerSetBars(sessionKey: string, symbolId: string, bars: ColumnarBars): void {
  const market = symbolId.split(':')[0] || 'CRYPTO';
  post({ type: 'SET_BARS', sessionKey, symbolId, market, bars });
}

/** Whole columns as a KXI1 buffer, or null when the browser has no workers. */
export function workerCompute(
  sessionKey: string,
  specs: IndicatorSpecRequest[],
): Promise<ArrayBuffer> | null {
  const w = getWorker();
  if (!w) return null;
  const reqId = nextReqId++;
  return new Promise((resolve, reject) => {
    pendingCompute.set(reqId, { resolve, reject });
    w.postMessage({ type: 'COMPUTE', sessionKey, reqId, specs } satisfies ToWorker);
  });
}

/** One live bar through the worker, or null when the browser has no workers. */
export function workerTick(
  sessionKey: string,
  bar: WorkerBar,
  isClosed: boolean,
): Promise<TickAnswer> | null {
  const w = getWorker();
  if (!w) return null;
  const reqId = nextReqId++;
  return new Promise((resolve) => {
    pendingTick.set(reqId, resolve);
    w.postMessage({ type: 'TICK', sessionKey, reqId, bar, isClosed } satisfies ToWorker);
  });
}

export function workerClose(sessionKey: string): void {
  if (worker) worker.postMessage({ type: 'CLOSE', sessionKey } satisfies ToWorker);
}
