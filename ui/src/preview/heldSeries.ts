// The simulated series of the preview, held per chart session.

import type { BarRecord } from '../packets/packets';

export interface HeldSeries {
  symbolId: string;
  timeframe: string;
  bars: BarRecord[];
}

export const heldSeries = new Map<string, HeldSeries>();
