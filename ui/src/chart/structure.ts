// The two structure overlays, computed from a pane's bars: fair-value gaps (three-bar gaps
// until price mitigates them) and smart-money structure (swings, BOS / CHoCH breaks and order
// blocks). Neither makes anything per bar: the gaps are found from the newest bar back, ending
// once all that can be shown are found; the swings by a scan of each side that skips the bars
// that cannot be one, each side's breaks by the closes from a swing's confirmation until one
// passes it, and the order blocks from the newest break back. The structure is kept as
// columns, which the chart draws from; a recomputation writes into the columns of the result it
// replaces.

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

// Scratch of computeSmc, reused by every computation (one thread computes at a time): by side,
// the bars of the swings in bar order (two swings of a side stand more than `len` bars apart, so
// at most n / 2 + 1) and the swing and breaking bars of its breaks (at most one a swing); and the
// columns as they are written when no spent result lends its own.
let sideScratch = sideColumns(0);
let scratch = typedColumns(0);

interface SideColumns {
  highs: Int32Array;
  lows: Int32Array;
  highFrom: Int32Array;
  highTo: Int32Array;
  lowFrom: Int32Array;
  lowTo: Int32Array;
}

function sideColumns(size: number): SideColumns {
  const ints = new Int32Array(6 * size);
  const part = (k: number) => ints.subarray(k * size, (k + 1) * size);
  return {
    highs: part(0),
    lows: part(1),
    highFrom: part(2),
    highTo: part(3),
    lowFrom: part(4),
    lowTo: part(5),
  };
}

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
 * The columns the structure is written into: those of the spent result when they are typed and
 * have room; new typed ones with room to spare when there is a spent result (the chart's, which
 * lends them on); else the scratch, copied out afterwards.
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
 * The swing highs into `out`, in bar order; their count. A swing high is a price at least each of the `len` highs before it and
 * above each of the `len` after it (a neighbour that is not a number lets none stand beside it).
 * The scan skips the bars that cannot be one: it first moves on to a bar above the next one; when
 * the high k bars after p is not under p's, none of the bars between is above it (each is under
 * p's); and when all `len` after p are under it, none of them is at least p's high, which stands
 * before each. So most bars cost one comparison. The lows are found alike, below for above
 * (swingLows): each side has its own function, as a sign multiplied into every price read
 * lengthens each comparison.
 */
function swingHighs(V: ArrayLike<number>, n: number, len: number, out: Int32Array): number {
  let count = 0;
  let p = len;
  const last = n - len;
  while (p < last) {
    let x = V[p];
    let next = V[p + 1];
    while (!(x > next)) {
      p += 1;
      if (p >= last) return count;
      x = next;
      next = V[p + 1];
    }
    let k = 2;
    while (k <= len && x > V[p + k]) k += 1;
    if (k <= len) {
      p += k;
      continue;
    }
    k = 1;
    while (k <= len && x >= V[p - k]) k += 1;
    if (k > len && x - x === 0) {
      out[count] = p;
      count += 1;
    }
    p += len + 1;
  }
  return count;
}

/** The swing lows into `out`, in bar order, as swingHighs finds the highs, below for above. */
function swingLows(V: ArrayLike<number>, n: number, len: number, out: Int32Array): number {
  let count = 0;
  let p = len;
  const last = n - len;
  while (p < last) {
    let x = V[p];
    let next = V[p + 1];
    while (!(x < next)) {
      p += 1;
      if (p >= last) return count;
      x = next;
      next = V[p + 1];
    }
    let k = 2;
    while (k <= len && x < V[p + k]) k += 1;
    if (k <= len) {
      p += k;
      continue;
    }
    k = 1;
    while (k <= len && x <= V[p - k]) k += 1;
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
  if (sideScratch.highs.length < n + 4) {
    sideScratch = sideColumns(n + 4);
    scratch = typedColumns(n + 4);
  }
  const { highs: H, lows: L, closes: C } = bars;
  const side = sideScratch;
  const highs = swingHighs(H, n, len, side.highs);
  const lows = swingLows(L, n, len, side.lows);
  const swings = highs + lows;
  const into = columnsFor(spent, swings);
  joinSwings(H, L, highs, lows, into);
  const bulls = highBreaks(C, H, side.highs, highs, len, n, side.highFrom, side.highTo);
  const bears = lowBreaks(C, L, side.lows, lows, len, n, side.lowFrom, side.lowTo);
  const breaks = joinBreaks(H, L, bulls, bears, into);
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
 * The swings found (the first `highs` of the side scratch's highs and `lows` of its lows) into
 * the swing columns of `out` in bar order, a high before a low of the same bar, each labelled
 * against the one before it on its side.
 */
function joinSwings(
  H: ArrayLike<number>,
  L: ArrayLike<number>,
  highs: number,
  lows: number,
  out: TypedColumns,
): void {
  const { highs: highBars, lows: lowBars } = sideScratch;
  const { swingBar, swingPrice, swingLabel } = out;
  // Past each side's last swing stands a bar beyond every other, so that the merge takes the
  // other side's there without asking whether a side is done (the scratch has room for it).
  highBars[highs] = 0x7fffffff;
  lowBars[lows] = 0x7fffffff;
  let h = 0;
  let l = 0;
  let lastHigh = NaN;
  let lastLow = NaN;
  for (let s = 0; s < highs + lows; s += 1) {
    if (highBars[h] <= lowBars[l]) {
      const p = highBars[h];
      const v = H[p];
      swingBar[s] = p;
      swingPrice[s] = v;
      swingLabel[s] = h === 0 ? 0 : v > lastHigh ? 1 : 2;
      lastHigh = v;
      h += 1;
    } else {
      const p = lowBars[l];
      const v = L[p];
      swingBar[s] = p;
      swingPrice[s] = v;
      swingLabel[s] = l === 0 ? 3 : v < lastLow ? 4 : 5;
      lastLow = v;
      l += 1;
    }
  }
}

/**
 * The breaks of the swing highs, each by a close above it (lowBreaks: the lows', by a close
 * below), in bar order, as the swing's bar into `from` and the breaking bar into `to`; their
 * count. A swing is armed from the bar that confirms it until a close breaks it or the next
 * swing of its side is confirmed; a close that is not a number breaks nothing.
 */
function highBreaks(
  C: ArrayLike<number>,
  V: ArrayLike<number>,
  swingAt: Int32Array,
  count: number,
  len: number,
  n: number,
  from: Int32Array,
  to: Int32Array,
): number {
  let b = 0;
  for (let j = 0; j < count; j += 1) {
    const p = swingAt[j];
    const level = V[p];
    const end = j + 1 < count ? swingAt[j + 1] + len : n;
    let i = p + len;
    while (i < end && !(C[i] > level)) i += 1;
    from[b] = p;
    to[b] = i;
    b += +(i < end);
  }
  return b;
}

/** The breaks of the swing lows, as highBreaks finds those of the highs. */
function lowBreaks(
  C: ArrayLike<number>,
  V: ArrayLike<number>,
  swingAt: Int32Array,
  count: number,
  len: number,
  n: number,
  from: Int32Array,
  to: Int32Array,
): number {
  let b = 0;
  for (let j = 0; j < count; j += 1) {
    const p = swingAt[j];
    const level = V[p];
    const end = j + 1 < count ? swingAt[j + 1] + len : n;
    let i = p + len;
    while (i < end && !(C[i] < level)) i += 1;
    from[b] = p;
    to[b] = i;
    b += +(i < end);
  }
  return b;
}

/**
 * The breaks of both sides into the break columns of `out` in bar order, a bullish one before a
 * bearish one of the same bar; a break is a CHoCH when the one before it went the other way. The
 * number of breaks.
 */
function joinBreaks(
  H: ArrayLike<number>,
  L: ArrayLike<number>,
  bulls: number,
  bears: number,
  out: TypedColumns,
): number {
  const { highFrom, highTo, lowFrom, lowTo } = sideScratch;
  const { breakFrom, breakTo, breakPrice, breakKind } = out;
  // Past each side's last break, a breaking bar beyond every other (as in joinSwings).
  highTo[bulls] = 0x7fffffff;
  lowTo[bears] = 0x7fffffff;
  let u = 0;
  let d = 0;
  // The last break: bullish (1 0), bearish (0 1) or none yet (0 0).
  let lastBull = 0;
  let lastBear = 0;
  for (let k = 0; k < bulls + bears; k += 1) {
    if (highTo[u] <= lowTo[d]) {
      const p = highFrom[u];
      breakFrom[k] = p;
      breakTo[k] = highTo[u];
      breakPrice[k] = H[p];
      breakKind[k] = BREAK_BULL | (lastBear * BREAK_CHOCH);
      lastBull = 1;
      lastBear = 0;
      u += 1;
    } else {
      const p = lowFrom[d];
      breakFrom[k] = p;
      breakTo[k] = lowTo[d];
      breakPrice[k] = L[p];
      breakKind[k] = lastBull * BREAK_CHOCH;
      lastBear = 1;
      lastBull = 0;
      d += 1;
    }
  }
  return bulls + bears;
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
