// The price ranges of a frame: the auto range of the main scale over the bars in view
// (widened by shared-scale indicators and compared symbols), each own-scale indicator's
// range, each sub-pane's range with its scale hint; then the price and time ticks.

import { floorIn } from './buffer';
import type { ChartModel } from './model';
import { linearTicks, logTicks } from './scales';
import type { CompareSeries, HeldSeries, Pane, ScaleHint } from './types';

/** Heikin-Ashi candles of the bars `from`..`to`, seeded 64 bars earlier. */
export function heikinAshi(m: ChartModel, from: number, to: number) {
  const b = m.buffer;
  const seed = Math.max(0, from - 64);
  const n = to - from + 1;
  const open = new Float64Array(n);
  const close = new Float64Array(n);
  const high = new Float64Array(n);
  const low = new Float64Array(n);
  let ho = (b.opens[seed] + b.closes[seed]) / 2;
  let hc = (b.opens[seed] + b.highs[seed] + b.lows[seed] + b.closes[seed]) / 4;
  for (let i = seed; i <= to; i += 1) {
    if (i > seed) {
      ho = (ho + hc) / 2;
      hc = (b.opens[i] + b.highs[i] + b.lows[i] + b.closes[i]) / 4;
    }
    if (i >= from) {
      const k = i - from;
      open[k] = ho;
      close[k] = hc;
      high[k] = Math.max(b.highs[i], ho, hc);
      low[k] = Math.min(b.lows[i], ho, hc);
    }
  }
  return { open, close, high, low };
}

/**
 * Calls back for each visible bar with the compared symbol's close at or before the bar's
 * time, mapped onto the main prices from the first close in view.
 */
export function eachCompare(
  m: ChartModel,
  c: CompareSeries,
  from: number,
  to: number,
  fn: (i: number, price: number) => void,
): void {
  const b = m.buffer;
  if (b.length === 0) return;
  const first = m.firstVisibleIndex(from);
  const base = b.closes[first];
  // The compared close at the first bar in view, or its first close when it starts later.
  const kf = floorIn(c.times, c.count, b.timestamps[first]);
  const c0 = c.closes[Math.max(0, kf)];
  if (!(c0 !== 0 && Number.isFinite(c0))) return;
  let k = floorIn(c.times, c.count, b.timestamps[from]);
  for (let i = from; i <= to; i += 1) {
    const t = b.timestamps[i];
    while (k + 1 < c.count && c.times[k + 1] <= t) k += 1;
    if (k < 0) continue;
    const v = c.closes[k];
    if (Number.isFinite(v)) fn(i, base * (v / c0));
  }
}

/** Widens `[lo, hi]` (in `r`) by the plotted values of `series` over `from`..`to`. */
function widen(r: Float64Array, series: readonly HeldSeries[], from: number, to: number) {
  for (let k = 0; k < series.length; k += 1) {
    const s = series[k];
    if (s.plot === 'HIDDEN') continue;
    const v = s.values;
    for (let i = from; i <= to; i += 1) {
      if (v[i] < r[0]) r[0] = v[i];
      if (v[i] > r[1]) r[1] = v[i];
    }
  }
}

/** Widens `r` by the lows and highs of bars `from`..`to`, bar `i` at `i - off`. */
function widenByBars(
  r: Float64Array,
  lows: Float64Array,
  highs: Float64Array,
  off: number,
  from: number,
  to: number,
) {
  for (let i = from - off; i <= to - off; i += 1) {
    if (lows[i] < r[0]) r[0] = lows[i];
    if (highs[i] > r[1]) r[1] = highs[i];
  }
}

/** A frame's price range being found, `[lo, hi]` (reused, as the frame's code mostly runs
 * unoptimised, where a new pair per range would be garbage). */
const range = new Float64Array(2);

function emptyRange(): Float64Array {
  range[0] = Infinity;
  range[1] = -Infinity;
  return range;
}

/**
 * Updates every auto range for the bars in view, then the ticks when a range, the view or
 * the grid changed. Returns whether the ticks were computed again (the grid, the data and
 * the overlay then have to be drawn again).
 */
export function updateRanges(m: ChartModel, now: number, gridDirty: boolean): boolean {
  const buf = m.buffer;
  const n = buf.length;
  const { from, to } = m.time.visibleRange();
  let changed = false;
  const main = m.mainPane();
  const drawn = m.drawnList;
  if (n > 0) {
    const r = emptyRange();
    const ha = m.candleStyle === 'HEIKIN_ASHI' ? heikinAshi(m, from, to) : null;
    if (ha) widenByBars(r, ha.low, ha.high, from, from, to);
    else widenByBars(r, buf.lows, buf.highs, 0, from, to);
    main.scale.setBase(buf.closes[m.firstVisibleIndex(from)]);
    if (!m.scalePriceOnly) {
      for (let k = 0; k < drawn.length; k += 1) {
        const ind = drawn[k];
        if (!ind.visible || ind.paneId !== 'main' || (ind.scaleBinding ?? 'SHARED') !== 'SHARED')
          continue;
        widen(r, ind.series, from, to);
      }
    }
    for (let k = 0; k < m.compares.length; k += 1)
      eachCompare(m, m.compares[k], from, to, (_, v) => {
        if (v < r[0]) r[0] = v;
        if (v > r[1]) r[1] = v;
      });
    changed = main.scale.applyAuto(r[0], r[1], now) || changed;
    for (let k = 0; k < m.indicators.length; k += 1) {
      const ind = m.indicators[k];
      if (!ind.ownScale || !ind.visible) continue;
      const own = emptyRange();
      widen(own, ind.series, from, to);
      if (!Number.isFinite(own[0])) continue;
      changed = ind.ownScale.applyAuto(own[0], own[1], now) || changed;
    }
  }
  for (let k = 1; k < m.panes.length; k += 1) {
    const p = m.panes[k];
    const r = emptyRange();
    let hint: ScaleHint = {};
    for (let j = 0; j < drawn.length; j += 1) {
      const ind = drawn[j];
      if (ind.paneId !== p.id || !ind.visible) continue;
      hint = { ...hint, ...ind.scaleHint };
      widen(r, ind.series, from, to);
    }
    let lo = r[0];
    let hi = r[1];
    if (!Number.isFinite(lo)) {
      lo = hint.softMin ?? (hint.includeZero ? -1 : 0);
      hi = hint.softMax ?? 1;
    }
    if (hint.includeZero || hint.pinZero) {
      lo = Math.min(lo, 0);
      hi = Math.max(hi, 0);
    }
    if (hint.softMin !== undefined) lo = Math.min(lo, hint.softMin);
    if (hint.softMax !== undefined) hi = Math.max(hi, hint.softMax);
    changed = p.scale.applyAuto(lo, hi, now) || changed;
  }
  const moved = timeViewMoved(m);
  if (!changed && !gridDirty && !moved) return false;
  for (let k = 0; k < m.panes.length; k += 1) priceTicks(m, m.panes[k]);
  if (moved) m.timeTicks = m.labels.ticks(buf, m.time, from, to);
  return true;
}

/** Stores `v` at `a[i]`; returns 1 when it differs from the value held there, else 0. */
function put(a: Float64Array, i: number, v: number): number {
  const differs = a[i] !== v ? 1 : 0;
  a[i] = v;
  return differs;
}

/** Whether the time view or the bars moved since the time ticks were made; takes it. */
function timeViewMoved(m: ChartModel): boolean {
  const v = m.tickView;
  const t = m.time;
  const b = m.buffer;
  const moved =
    put(v, 0, t.barSpacing) |
    put(v, 1, t.rightOffset) |
    put(v, 2, b.length) |
    put(v, 3, b.historyRevision) |
    put(v, 4, m.width) |
    put(v, 5, m.height);
  return moved !== 0;
}

/** The price ticks each pane holds and the scale they were made for. */
interface TicksMade {
  ticks: number[];
  mode: string;
  /** The pane's height, the scale's height, top, bottom and base. */
  at: Float64Array;
}

const made = new WeakMap<Pane, TicksMade>();

/** Whether `p` holds the ticks made for its scale as it is; takes the scale. */
function ticksHeld(p: Pane, memo: TicksMade): boolean {
  const s = p.scale;
  const a = memo.at;
  const moved =
    put(a, 0, p.height) |
    put(a, 1, s.height) |
    put(a, 2, s.top) |
    put(a, 3, s.bottom) |
    put(a, 4, s.base);
  const held = moved === 0 && memo.mode === s.mode && memo.ticks === p.ticks;
  memo.mode = s.mode;
  return held;
}

function priceTicks(m: ChartModel, p: Pane): void {
  // A pane without bars (loading, or a failed load) shows no prices, not the last chart's.
  if (m.buffer.length === 0) {
    p.ticks = [];
    return;
  }
  let memo = made.get(p);
  if (!memo) {
    memo = { ticks: [], mode: '', at: new Float64Array(5) };
    made.set(p, memo);
  }
  if (ticksHeld(p, memo)) return;
  const main = p.id === 'main';
  const spacing = main
    ? Math.min(46, Math.max(32, p.height / 5))
    : Math.min(40, Math.max(24, p.height / 3.5));
  const rows = Math.max(2, p.height / spacing);
  const s = p.scale;
  const log = s.mode === 'LOG';
  const ticks = log
    ? logTicks(s.fromInternal(s.bottom), s.fromInternal(s.top), rows, p.height, spacing)
    : linearTicks(s.bottom, s.top, rows);
  // The new list is kept in place: prices of the internal values, those too near an edge left out.
  let kept = 0;
  for (let i = 0; i < ticks.length; i += 1) {
    const t = log ? ticks[i] : s.fromInternal(ticks[i]);
    const y = s.priceToY(t);
    if (y >= 14 && y <= p.height - 14) ticks[kept++] = t;
  }
  ticks.length = kept;
  p.ticks = ticks;
  memo.ticks = ticks;
}
