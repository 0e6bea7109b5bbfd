import { afterEach, describe, expect, it } from 'vitest';

// A stand-in for the browser's Worker that records messages and can fail.
class FakeWorker {
  static created: FakeWorker[] = [];
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  posted: Array<{ type: string; reqId?: number }> = [];
  terminated = false;
  constructor() {
    FakeWorker.created.push(this);
  }
  postMessage(msg: { type: string; reqId?: number }) {
    this.posted.push(msg);
  }
  terminate() {
    this.terminated = true;
  }
  fail(message: string) {
    this.onerror?.({ message, preventDefault() {} } as ErrorEvent);
  }
}

afterEach(() => {
  Object.defineProperty(globalThis, 'Worker', { value: undefined, configurable: true });
  FakeWorker.created = [];
});

describe('fallback worker client', () => {
  it('fails pending computations, answers pending ticks with no points and starts afresh', async () => {
    Object.defineProperty(globalThis, 'Worker', { value: FakeWorker, configurable: true });
    const client = await import('../src/worker/client');
    const compute = client.workerCompute('s', [{ kind: 'SMA', params: {} }])!;
    const tick = client.workerTick(
      's',
      { time: 1, open: 1, high: 1, low: 1, close: 1, volume: 1 },
      false,
    )!;
    const [first] = FakeWorker.created;
    expect(first.posted.map((m) => m.type)).toEqual(['COMPUTE', 'TICK']);
    first.fail('boom');
    await expect(compute).rejects.toThrow('boom');
    expect(await tick).toEqual({ marketRevision: 0, requiresResync: false, points: [] });
    expect(first.terminated).toBe(true);
    expect(client.fallbackWorkerExists()).toBe(false);

    const again = client.workerCompute('s', []);
    expect(FakeWorker.created).toHaveLength(2);
    FakeWorker.created[1].fail('');
    await expect(again).rejects.toThrow('Indicator fallback worker error');
  });

  it('settles each request by its reqId', async () => {
    Object.defineProperty(globalThis, 'Worker', { value: FakeWorker, configurable: true });
    const client = await import('../src/worker/client');
    const a = client.workerCompute('s', [])!;
    const b = client.workerCompute('s', [])!;
    const worker = FakeWorker.created.at(-1)!;
    const [ra, rb] = worker.posted.map((m) => m.reqId!);
    const bufA = new ArrayBuffer(8);
    const bufB = new ArrayBuffer(16);
    worker.onmessage!({ data: { type: 'COMPUTED', reqId: rb, buffer: bufB } } as MessageEvent);
    worker.onmessage!({ data: { type: 'COMPUTED', reqId: ra, buffer: bufA } } as MessageEvent);
    expect(await a).toBe(bufA);
    expect(await b).toBe(bufB);
  });
});
