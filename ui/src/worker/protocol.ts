// Messages between the interface and the indicator fallback worker.

import type { ColumnarBars } from '../packets/packets';
import type { IndicatorLivePoint, IndicatorSpecRequest } from '../core/types';
import type { WorkerBar } from './indicators';

export type ToWorker =
  | { type: 'SET_BARS'; sessionKey: string; symbolId: string; market: string; bars: ColumnarBars }
  | { type: 'COMPUTE'; sessionKey: string; reqId: number; specs: IndicatorSpecRequest[] }
  | { type: 'TICK'; sessionKey: string; reqId: number; bar: WorkerBar; isClosed: boolean }
  | { type: 'CLOSE'; sessionKey: string };

export type FromWorker =
  | { type: 'COMPUTED'; reqId: number; buffer: ArrayBuffer }
  | {
      type: 'TICK_RESULT';
      reqId: number;
      marketRevision: number;
      requiresResync: boolean;
      points: IndicatorLivePoint[];
    };
