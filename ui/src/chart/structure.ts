// The two structure overlays, computed from a pane's bars: fair-value gaps (three-bar gaps
// until price mitigates them) and smart-money structure (swings, BOS / CHoCH breaks and order
// blocks). Neither makes anything per bar: the gaps are found from the newest bar back, ending
// once all that can be shown are found; the swings by a scan of each side that skips the bars
// that cannot be one, the breaks by one close a bar against the armed levels, and the order
// blocks from the newest break back. The structure is kept as columns, which the chart draws
// from; a recomputation writes into the columns of the result it replaces.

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
 * bar, the swing's price and the kind: bit 0 bullish, bit 1 CHoCH). Only the first swingCount
 * (breakCount) entries of a column hold the structure: columns lent on from a spent result are
 * typed and longer.
 */
export interface SmcColumns<I = ArrayLike<number>, F = ArrayLike<number>> {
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
// of the swing highs and of the swing lows, each list in bar order (two swings of a side stand
// more than `len` bars apart, so at most n / 2 + 1 each); and the columns as the walk writes them
// when no spent result lends its own (there are at most as many breaks as swings).
let highScratch = new Int32Array(0);
let lowScratch = new Int32Array(0);
let scratch = typedColumns(0);

type TypedColumns = SmcColumns<Int32Array, Float64Array>;

/** Typed columns with room for `size` swings and as many breaks. */
function typedColumns(size: number): TypedColumns {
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
 * The columns the walk writes: those of the spent result when they are typed and have room; new
 * typed ones with room to spare when there is a spent result (the chart's, which lends them on);
 * else the scratch, copied out afterwards.
 */
function columnsFor(spent: SmcResult | null | undefined, swings: number): TypedColumns {
  if (!spent) return scratch;
  const c = spent.columns;
  if (c.swingBar instanceof Int32Array && c.swingBar.length >= swings) return c as TypedColumns;
  return typedColumns(swings + (swings >> 3) + 16);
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
 * The swing highs (`sign` 1) or lows (-1, the highs of the negated prices) into `out`, in bar
 * order; their count. A swing high is a price at least each of the `len` highs before it and
 * above each of the `len` after it (a neighbour that is not a number lets none stand beside it).
 * The scan skips the bars that cannot be one: when the high k bars after p is not under p's, none
 * of the bars between is above it (each is under p's), and when all `len` after p are under it,
 * none of them is at least p's high, which stands before each. So most bars cost one comparison.
 */
function swingBars(
  V: ArrayLike<number>,
  sign: number,
  n: number,
  len: number,
  out: Int32Array,
): number {
  let count = 0;
  let p = len;
  while (p + len < n) {
    const x = sign * V[p];
    let k = 1;
    while (k <= len && x > sign * V[p + k]) k += 1;
    if (k <= len) {
      p += k;
      continue;
    }
    k = 1;
    while (k <= len && x >= sign * V[p - k]) k += 1;
    if (k > len && x - x === 0) {
      out[count] = p;
      count += 1;
    }
    p += len + 1;
  }
  return count;
}

/**
 * Swings with their labels, the breaks of the last swing on each side and the order blocks left.
 * A `spent` result, one its holder no longer reads (the chart's previous one of the same overlay),
 * lends its columns, which are overwritten; nothing may read it afterwards.
 */
export function computeSmc(
  bars: StructureBars,
  opt: SmcOptions,
  spent?: SmcResult | null,
): SmcResult {
  const n = bars.length;
  const len = Math.max(1, Math.floor(opt.swingLength));
  if (highScratch.length < n + 4) {
    highScratch = new Int32Array(n + 4);
    lowScratch = new Int32Array(n + 4);
    scratch = typedColumns(n + 4);
  }
  const highs = swingBars(bars.highs, 1, n, len, highScratch);
  const lows = swingBars(bars.lows, -1, n, len, lowScratch);
  const swings = highs + lows;
  const into = columnsFor(spent, swings);
  const breaks = swings > 0 ? walkStructure(bars, len, highs, lows, into) : 0;
  const columns: SmcColumns =
    into !== scratch
      ? { ...into, swingCount: swings, breakCount: breaks }
      : {
          swingCount: swings,
          swingBar: taken(into.swingBar, swings),
          swingPrice: taken(into.swingPrice, swings),
          swingLabel: taken(into.swingLabel, swings),
          breakCount: breaks,
          breakFrom: taken(into.breakFrom, breaks),
          breakTo: taken(into.breakTo, breaks),
          breakPrice: taken(into.breakPrice, breaks),
          breakKind: taken(into.breakKind, breaks),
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
 * Labels the swings found (the first `highs` of highScratch and `lows` of lowScratch), in bar
 * order with a high before a low of the same bar, at the bars that confirm them, and follows the
 * closes that break them, into the columns `out`; the number of breaks. Between two
 * confirmations a bar is one close against the two armed levels.
 */
function walkStructure(
  bars: StructureBars,
  len: number,
  highs: number,
  lows: number,
  out: TypedColumns,
): number {
  const { highs: H, lows: L, closes: C } = bars;
  const n = bars.length;
  const highBars = highScratch;
  const lowBars = lowScratch;
  const found = highs + lows;
  let h = 0;
  let l = 0;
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
    // The next swing in bar order, and the bar that confirms it.
    const side = e === found || (h < highs && (l === lows || highBars[h] <= lowBars[l])) ? 0 : 1;
    const p = e === found ? n : side === 0 ? highBars[h++] : lowBars[l++];
    const end = e < found ? p + len : n;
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
