// Bar replay without the page: which bars of a pane show at a cut-off, the partial bar
// of a longer timeframe built from the driving pane's bars, and paper trading.

import type { ColumnarBars } from '../packets/packets';
import { floorIn, type BufferBar } from './buffer';

/** A pane's bars and indicator values as they were when replay started. */
export interface ReplayData {
  bars: ColumnarBars;
  indicators: Array<{ valueRef: string; values: Float64Array }>;
}

/** The first of the first `n` sorted times at or after `t` (`n` when none). */
export function lowerBound(times: ArrayLike<number>, n: number, t: number): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The smallest positive step between neighbouring bars (60 s when unknown). */
export function barStep(bars: ColumnarBars): number {
  let best = Infinity;
  for (let i = 1; i < Math.min(bars.count, 64); i += 1) {
    const d = bars.timestamps[i] - bars.timestamps[i - 1];
    if (d > 0 && d < best) best = d;
  }
  return Number.isFinite(best) ? best : 60_000;
}

/**
 * What a pane shows when the driving pane shows its bars up to `shown` (a count): the
 * number of whole bars, and a partial bar when the pane's last bar reaches past the
 * cut-off and the driving pane shows the same symbol (`sameSymbol`).
 */
export function replayCut(
  pane: ColumnarBars,
  driving: ColumnarBars,
  shown: number,
  sameSymbol: boolean,
): { count: number; partial: BufferBar | null } {
  if (shown <= 0) return { count: 0, partial: null };
  const cutStart = driving.timestamps[shown - 1];
  const cutEnd = cutStart + barStep(driving);
  const j = floorIn(pane.timestamps, pane.count, cutStart);
  if (j < 0) return { count: 0, partial: null };
  const end = j + 1 < pane.count ? pane.timestamps[j + 1] : pane.timestamps[j] + barStep(pane);
  if (end <= cutEnd) return { count: j + 1, partial: null };
  if (!sameSymbol) return { count: j, partial: null };
  const from = lowerBound(driving.timestamps, shown, pane.timestamps[j]);
  if (from >= shown) return { count: j, partial: null };
  let high = -Infinity;
  let low = Infinity;
  let volume = 0;
  for (let i = from; i < shown; i += 1) {
    high = Math.max(high, driving.highs[i]);
    low = Math.min(low, driving.lows[i]);
    if (Number.isFinite(driving.volumes[i])) volume += driving.volumes[i];
  }
  return {
    count: j,
    partial: {
      time: pane.timestamps[j],
      open: driving.opens[from],
      high,
      low,
      close: driving.closes[shown - 1],
      volume,
    },
  };
}

/** The first `count` bars of a columnar set (views, not copies). */
export function headOf(bars: ColumnarBars, count: number): ColumnarBars {
  const n = Math.max(0, Math.min(count, bars.count));
  return {
    count: n,
    timestamps: bars.timestamps.subarray(0, n),
    opens: bars.opens.subarray(0, n),
    highs: bars.highs.subarray(0, n),
    lows: bars.lows.subarray(0, n),
    closes: bars.closes.subarray(0, n),
    volumes: bars.volumes.subarray(0, n),
  };
}

export interface PaperTrades {
  position: { side: 1 | -1; entry: number } | null;
  /** Returns of closed trades in percent. */
  closed: number[];
}

export const NO_TRADES: PaperTrades = { position: null, closed: [] };

const returnPct = (side: 1 | -1, entry: number, price: number) =>
  entry > 0 ? ((price - entry) / entry) * 100 * side : 0;

/** Buys (side 1) or sells (side −1) at `price`; an opposite position is closed first. */
export function paperOpen(t: PaperTrades, side: 1 | -1, price: number): PaperTrades {
  if (!(price > 0)) return t;
  if (t.position?.side === side) return t;
  const closed = t.position
    ? [...t.closed, returnPct(t.position.side, t.position.entry, price)]
    : t.closed;
  return { position: { side, entry: price }, closed };
}

export function paperFlat(t: PaperTrades, price: number): PaperTrades {
  if (!t.position) return t;
  return {
    position: null,
    closed: [...t.closed, returnPct(t.position.side, t.position.entry, price)],
  };
}

/** Realised plus unrealised return in percent, and the win rate of closed trades. */
export function paperSummary(
  t: PaperTrades,
  price: number,
): { totalPct: number; winRate: number | null; trades: number } {
  const realised = t.closed.reduce((a, b) => a + b, 0);
  const open = t.position ? returnPct(t.position.side, t.position.entry, price) : 0;
  const wins = t.closed.filter((r) => r > 0).length;
  return {
    totalPct: realised + open,
    winRate: t.closed.length ? (wins / t.closed.length) * 100 : null,
    trades: t.closed.length,
  };
}
