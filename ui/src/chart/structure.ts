// The two structure overlays, computed from a pane's bars: fair-value gaps (three-bar gaps
// until price mitigates them) and smart-money structure (swings, BOS / CHoCH breaks and order
// blocks). Neither makes anything per bar: the gaps are found from the newest bar back, ending
// once all that can be shown are found; the swings by comparisons that no branch waits on, the
// breaks by one close a bar against the armed levels, and the order blocks from the newest break
// back. The structure is kept as columns, which the chart draws from.

export interface StructureBars {
  length: number;
  highs: ArrayLike<number>;
  lows: ArrayLike<number>;
  closes: ArrayLike<number>;
}

export type FvgMitigation = 'fill' | 'close' | 'touch';

export interface FvgOptions {
  /** The smallest gap drawn, in percent of its midpoint. */
  minGapPct: number;
  mitigation: FvgMitigation;
  showMitigated: boolean;
  maxZones: number;
}

export interface FvgZone {
  bull: boolean;
  top: number;
  bottom: number;
  /** The middle bar of the three. */
  start: number;
  /** The bar that mitigated it; -1 while open (open zones reach the right edge). */
  end: number;
}

const fin = (v: number) => v - v === 0;

/**
 * The gaps to draw: the newest open ones and, when asked, the newest mitigated ones before them.
 * A gap made at bar i is mitigated by the first later bar that reaches its key, so it is still
 * open when no bar from i + 1 on did. One pass from the newest bar back keeps the lowest price
 * that could mitigate a bullish gap and the highest for a bearish one, and ends once it holds
 * all the gaps it can show.
 */
export function computeFvg(bars: StructureBars, opt: FvgOptions): FvgZone[] {
  const { highs: H, lows: L, closes: C } = bars;
  const n = bars.length;
  const byClose = opt.mitigation === 'close';
  const touch = opt.mitigation === 'touch';
  const minGap = opt.minGapPct;
  const showMitigated = opt.showMitigated;
  const max = Math.max(1, Math.floor(opt.maxZones));
  // The newest open and mitigated gaps, newest first, by the bar that made them (negative:
  // bearish); a list stops growing at `max`.
  const open: number[] = [];
  const done: number[] = [];
  // The lowest and highest reach of the bars after i.
  let down = Infinity;
  let up = -Infinity;
  for (let i = n - 1; i >= 0; i -= 1) {
    const h = H[i];
    const l = L[i];
    const c = C[i];
    if (i >= 2) {
      const h2 = H[i - 2];
      const l2 = L[i - 2];
      let tag = 0;
      let mitigated = false;
      // A gap below the minimum size is skipped (one whose size is not a number is kept).
      if (l > h2) {
        if (fin(h) && fin(c) && fin(l2) && fin(C[i - 2]) && !(gapPct(h2, l) < minGap)) {
          tag = i + 1;
          mitigated = !(down > (touch ? l : h2));
        }
      } else if (h < l2) {
        if (fin(l) && fin(c) && fin(h2) && fin(C[i - 2]) && !(gapPct(h, l2) < minGap)) {
          tag = -(i + 1);
          mitigated = !(up < (touch ? h : l2));
        }
      }
      if (tag !== 0) {
        if (!mitigated) {
          if (open.length < max) open.push(tag);
        } else if (showMitigated && done.length < max) done.push(tag);
        if (open.length === max && (!showMitigated || done.length === max)) break;
      }
    }
    // Bars without finite prices mitigate nothing.
    if (h - h + (l - l) + (c - c) === 0) {
      const d = byClose ? c : l;
      const u = byClose ? c : h;
      if (d < down) down = d;
      if (u > up) up = u;
    }
  }
  const zones: FvgZone[] = [];
  for (let k = done.length - 1; k >= 0; k -= 1)
    zones.push(gapZone(bars, done[k], mitigatedAt(bars, done[k], opt.mitigation)));
  for (let k = open.length - 1; k >= 0; k -= 1) zones.push(gapZone(bars, open[k], -1));
  return zones;
}

// Kept apart from computeFvg, so that its loop sees no captured variables.

/** A gap's size in percent of its midpoint. */
const gapPct = (bottom: number, top: number) => ((top - bottom) / ((bottom + top) / 2)) * 100;

/** The zone of the gap made at bar |tag| - 1 (bearish for a negative tag). */
function gapZone(bars: StructureBars, tag: number, end: number): FvgZone {
  const i = Math.abs(tag) - 1;
  return tag > 0
    ? { bull: true, top: bars.lows[i], bottom: bars.highs[i - 2], start: i - 1, end }
    : { bull: false, top: bars.lows[i - 2], bottom: bars.highs[i], start: i - 1, end };
}

/** The first bar after the gap's that reached its key. */
function mitigatedAt(bars: StructureBars, tag: number, mode: FvgMitigation): number {
  const { highs: H, lows: L, closes: C } = bars;
  const z = gapZone(bars, tag, -1);
  const byClose = mode === 'close';
  const key = z.bull ? (mode === 'touch' ? z.top : z.bottom) : mode === 'touch' ? z.bottom : z.top;
  let j = z.start + 2;
  for (; j < bars.length; j += 1) {
    const h = H[j];
    const l = L[j];
    const c = C[j];
    if (!(fin(h) && fin(l) && fin(c))) continue;
    if (z.bull ? (byClose ? c : l) <= key : (byClose ? c : h) >= key) break;
  }
  return j;
}

export type SwingLabel = 'SH' | 'HH' | 'LH' | 'SL' | 'LL' | 'HL';

export interface Swing {
  index: number;
  price: number;
  high: boolean;
  label: SwingLabel;
}

export interface StructureBreak {
  bull: boolean;
  kind: 'BOS' | 'CHoCH';
  /** The swing's bar and the breaking bar, at the swing's price. */
  from: number;
  to: number;
  price: number;
}

export interface OrderBlock {
  bull: boolean;
  index: number;
  top: number;
  bottom: number;
}

export interface SmcOptions {
  swingLength: number;
  orderBlocks: boolean;
  obMitigation: 'wick' | 'close';
  maxOrderBlocks: number;
}

/**
 * The structure as columns in bar order, which the chart draws from: the swings (their bar,
 * price and label, an index into SWING_LABELS) and the breaks (the swing's bar, the breaking
 * bar, the swing's price and the kind: bit 0 bullish, bit 1 CHoCH).
 */
export interface SmcColumns<I = readonly number[], F = readonly number[]> {
  swingCount: number;
  swingBar: I;
  swingPrice: F;
  swingLabel: I;
  breakCount: number;
  breakFrom: I;
  breakTo: I;
  breakPrice: F;
  breakKind: I;
}

/** Highs first (bar-to-bar labels 0 to 2), then lows (3 to 5). */
export const SWING_LABELS: readonly SwingLabel[] = ['SH', 'HH', 'LH', 'SL', 'LL', 'HL'];
export const BREAK_BULL = 1;
export const BREAK_CHOCH = 2;

/**
 * The structure: the order blocks left, and the swings and breaks as records, made from the
 * columns when first read (the chart reads `columns`, which is not enumerable).
 */
export interface SmcResult {
  readonly swings: Swing[];
  readonly breaks: StructureBreak[];
  blocks: OrderBlock[];
  readonly columns: SmcColumns;
}

function smcResult(columns: SmcColumns, blocks: OrderBlock[]): SmcResult {
  let swings: Swing[] | null = null;
  let breaks: StructureBreak[] | null = null;
  return Object.defineProperties({ blocks } as SmcResult, {
    swings: { enumerable: true, get: () => (swings ??= swingRecords(columns)) },
    breaks: { enumerable: true, get: () => (breaks ??= breakRecords(columns)) },
    columns: { value: columns },
  });
}

function swingRecords(c: SmcColumns): Swing[] {
  const out: Swing[] = [];
  for (let k = 0; k < c.swingCount; k += 1) {
    const label = c.swingLabel[k];
    out.push({
      index: c.swingBar[k],
      price: c.swingPrice[k],
      high: label < 3,
      label: SWING_LABELS[label],
    });
  }
  return out;
}

function breakRecords(c: SmcColumns): StructureBreak[] {
  const out: StructureBreak[] = [];
  for (let k = 0; k < c.breakCount; k += 1) {
    const kind = c.breakKind[k];
    out.push({
      bull: (kind & BREAK_BULL) !== 0,
      kind: kind & BREAK_CHOCH ? 'CHoCH' : 'BOS',
      from: c.breakFrom[k],
      to: c.breakTo[k],
      price: c.breakPrice[k],
    });
  }
  return out;
}

// Scratch of computeSmc, reused by every computation (one thread computes at a time): the bars
// that may be swings and then those that are, each as bar * 2 (+ 1 for a low) in bar order
// (two bars that may be swing highs, or lows, never stand side by side, so at most n + 2); and
// the columns as the walk writes them.
let swingScratch = new Int32Array(0);
let scratch = scratchColumns(0);

function scratchColumns(size: number): SmcColumns<Int32Array, Float64Array> {
  const prices = new Float64Array(2 * size);
  const ints = new Int32Array(5 * size);
  return {
    swingCount: 0,
    swingBar: ints.subarray(0, size),
    swingPrice: prices.subarray(0, size),
    swingLabel: ints.subarray(size, 2 * size),
    breakCount: 0,
    breakFrom: ints.subarray(2 * size, 3 * size),
    breakTo: ints.subarray(3 * size, 4 * size),
    breakPrice: prices.subarray(size),
    breakKind: ints.subarray(4 * size),
  };
}

/**
 * The first `count` values of a scratch column as an array of their own (in the page, typed
 * arrays of their own for each computation cost more to make and to collect).
 */
function taken(column: ArrayLike<number>, count: number): number[] {
  const out = new Array<number>(count);
  for (let k = 0; k < count; k += 1) out[k] = column[k];
  return out;
}

/**
 * Whether bar p's high is a price at least each of the `len` before it and above each of the
 * `len` after it (a neighbour that is not a number lets none stand beside it); 1 or 0.
 */
function swingHigh(H: ArrayLike<number>, p: number, len: number): number {
  const x = H[p];
  let ok = +(x - x === 0);
  for (let k = 1; k <= len; k += 1) ok &= +(x >= H[p - k]) & +(x > H[p + k]);
  return ok;
}

/** The mirror of swingHigh for lows. */
function swingLow(L: ArrayLike<number>, p: number, len: number): number {
  const x = L[p];
  let ok = +(x - x === 0);
  for (let k = 1; k <= len; k += 1) ok &= +(x <= L[p - k]) & +(x < L[p + k]);
  return ok;
}

/**
 * The bars that may be swings into `swingScratch`; their count. A bar whose high is above the
 * next two and not under the two before (lows mirror this), from two comparisons a bar that
 * each serve two bars; the list is written by moving its end on by the test's outcome, so that
 * no branch waits on a price.
 */
function markCandidates(
  H: ArrayLike<number>,
  L: ArrayLike<number>,
  n: number,
  len: number,
): number {
  const out = swingScratch;
  const far = Math.min(len, 2);
  let count = 0;
  // For the highs: whether bar p - 1 is above p (h1); whether bar p - far is above p (h3);
  // whether bar p - 1 is above bar p - 1 + far (h2, the next bar's h3 when far is 2). A missing
  // price passes here and fails in keepSwings. The lows mirror this.
  let h1 = +(H[len - 1] > H[len]);
  let h2 = +(H[len - 1] > H[len - 1 + far]);
  let h3 = +(H[len - far] > H[len]);
  let l1 = +(L[len - 1] < L[len]);
  let l2 = +(L[len - 1] < L[len - 1 + far]);
  let l3 = +(L[len - far] < L[len]);
  for (let p = len; p + len < n; p += 1) {
    const hn = +(H[p] > H[p + 1]);
    const hf = +(H[p] > H[p + far]);
    const ln = +(L[p] < L[p + 1]);
    const lf = +(L[p] < L[p + far]);
    out[count] = 2 * p;
    count += hn & hf & ~(h1 | h3);
    out[count] = 2 * p + 1;
    count += ln & lf & ~(l1 | l3);
    h1 = hn;
    h3 = far === 1 ? hf : h2;
    h2 = hf;
    l1 = ln;
    l3 = far === 1 ? lf : l2;
    l2 = lf;
  }
  return count;
}

/**
 * Of the `count` bars marked, keeps in `swingScratch` those that stand over all `len` bars on
 * each side, as bar * 2 (+ 1 for a low) in bar order with a high before a low of the same bar;
 * their count.
 */
function keepSwings(
  H: ArrayLike<number>,
  L: ArrayLike<number>,
  count: number,
  len: number,
): number {
  const out = swingScratch;
  let kept = 0;
  for (let c = 0; c < count; c += 1) {
    const e = out[c];
    const p = e >> 1;
    out[kept] = e;
    kept += (e & 1) === 0 ? swingHigh(H, p, len) : swingLow(L, p, len);
  }
  return kept;
}

/** Swings with their labels, the breaks of the last swing on each side and the order blocks left. */
export function computeSmc(bars: StructureBars, opt: SmcOptions): SmcResult {
  const n = bars.length;
  const len = Math.max(1, Math.floor(opt.swingLength));
  if (swingScratch.length < n + 4) {
    swingScratch = new Int32Array(n + 4);
    scratch = scratchColumns(n + 4);
  }
  const { highs: H, lows: L } = bars;
  const swings = n < 2 * len + 1 ? 0 : keepSwings(H, L, markCandidates(H, L, n, len), len);
  const breaks = swings > 0 ? walkStructure(bars, len, swings, scratch) : 0;
  const s = scratch;
  const columns: SmcColumns = {
    swingCount: swings,
    swingBar: taken(s.swingBar, swings),
    swingPrice: taken(s.swingPrice, swings),
    swingLabel: taken(s.swingLabel, swings),
    breakCount: breaks,
    breakFrom: taken(s.breakFrom, breaks),
    breakTo: taken(s.breakTo, breaks),
    breakPrice: taken(s.breakPrice, breaks),
    breakKind: taken(s.breakKind, breaks),
  };
  const blocks = opt.orderBlocks
    ? standingBlocks(
        bars,
        columns,
        opt.obMitigation !== 'close',
        Math.max(1, Math.floor(opt.maxOrderBlocks)),
      )
    : [];
  return smcResult(columns, blocks);
}

// The loops below are functions of their own that end in their loop: code after a long loop
// would be compiled before it first runs, and thrown away when it does.

/**
 * Labels the swings found, in bar order, at the bars that confirm them, and follows the closes
 * that break them, into the columns `out`; the number of breaks. Between two confirmations a
 * bar is one close against the two armed levels.
 */
function walkStructure(
  bars: StructureBars,
  len: number,
  found: number,
  out: SmcColumns<Int32Array, Float64Array>,
): number {
  const { highs: H, lows: L, closes: C } = bars;
  const n = bars.length;
  const events = swingScratch;
  const { swingBar, swingPrice, swingLabel, breakFrom, breakTo, breakPrice, breakKind } = out;
  let swings = 0;
  let breaks = 0;
  // By side (0 high, 1 low): the last swing's bar and price; and the level a close must pass to
  // break the last swing high (low): its price while it is armed, else one that no close passes.
  const at = [-1, -1];
  const price = [0, 0];
  let up = Infinity;
  let down = -Infinity;
  // The last break: bullish (1 0), bearish (0 1) or none yet (0 0).
  let lastBull = 0;
  let lastBear = 0;
  let i = 2 * len;
  for (let e = 0; e <= found; e += 1) {
    const end = e < found ? (events[e] >> 1) + len : n;
    for (; i < end; i += 1) {
      const c = C[i];
      if (!(c > up || c < down)) continue;
      if (c > up) {
        breakFrom[breaks] = at[0];
        breakTo[breaks] = i;
        breakPrice[breaks] = up;
        breakKind[breaks] = BREAK_BULL | (lastBear * BREAK_CHOCH);
        breaks += 1;
        up = Infinity;
        lastBull = 1;
        lastBear = 0;
      }
      if (c < down) {
        breakFrom[breaks] = at[1];
        breakTo[breaks] = i;
        breakPrice[breaks] = down;
        breakKind[breaks] = lastBull * BREAK_CHOCH;
        breaks += 1;
        down = -Infinity;
        lastBear = 1;
        lastBull = 0;
      }
    }
    if (e === found) break;
    // The swing confirmed at `end`, labelled against the last one of its side.
    const event = events[e];
    const side = event & 1;
    const p = event >> 1;
    const v = side === 0 ? H[p] : L[p];
    const sign = 1 - 2 * side;
    swingBar[swings] = p;
    swingPrice[swings] = v;
    swingLabel[swings] = 3 * side + (at[side] < 0 ? 0 : 2 - +(v * sign > price[side] * sign));
    swings += 1;
    at[side] = p;
    price[side] = v;
    if (side === 0) up = v;
    else down = v;
  }
  return breaks;
}

/**
 * The newest `max` order blocks still standing, oldest first. A break makes a block of the bar
 * with the lowest low between the swing and the break (the later one on ties; the highest high
 * for a bearish break), and a later bar with a close breaks it when its low, or close, goes
 * under the block's bottom (its high or close over the top). From the newest break back, with
 * the lowest and highest reach of the bars after it, until `max` are found.
 */
function standingBlocks(
  bars: StructureBars,
  c: SmcColumns,
  wick: boolean,
  max: number,
): OrderBlock[] {
  const { highs: H, lows: L, closes: C } = bars;
  const blocks: OrderBlock[] = [];
  let low = Infinity;
  let high = -Infinity;
  let j = bars.length - 1;
  for (let b = c.breakCount - 1; b >= 0 && blocks.length < max; b -= 1) {
    const from = c.breakFrom[b];
    const to = c.breakTo[b];
    for (; j > to; j -= 1) {
      const close = C[j];
      if (close - close !== 0) continue;
      const lo = wick ? L[j] : close;
      const hi = wick ? H[j] : close;
      if (lo < low) low = lo;
      if (hi > high) high = hi;
    }
    let k = -1;
    if (c.breakKind[b] & BREAK_BULL) {
      for (let x = from; x <= to; x += 1) if (fin(L[x]) && (k < 0 || L[x] <= L[k])) k = x;
      if (k >= 0 && !(low < L[k])) blocks.push({ bull: true, index: k, top: H[k], bottom: L[k] });
    } else {
      for (let x = from; x <= to; x += 1) if (fin(H[x]) && (k < 0 || H[x] >= H[k])) k = x;
      if (k >= 0 && !(high > H[k])) blocks.push({ bull: false, index: k, top: H[k], bottom: L[k] });
    }
  }
  return blocks.reverse();
}
