// The two structure overlays, computed from a pane's bars: fair-value gaps (three-bar gaps
// until price mitigates them) and smart-money structure (swings, BOS / CHoCH breaks and order
// blocks). Both are one pass over the high, low and close columns; open gaps wait in heaps
// keyed by the price that mitigates them, so each gap is looked at when it is made and when
// it goes, never on every bar in between.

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

/** A binary heap of zone numbers ordered by a key: the largest first, or the smallest. */
class KeyHeap {
  private ids = new Int32Array(64);
  private keys = new Float64Array(64);
  size = 0;
  constructor(private readonly max: boolean) {}
  private before(a: number, b: number): boolean {
    return this.max ? a > b : a < b;
  }
  push(id: number, key: number): void {
    if (this.size === this.ids.length) {
      const ids = new Int32Array(this.size * 2);
      const keys = new Float64Array(this.size * 2);
      ids.set(this.ids);
      keys.set(this.keys);
      this.ids = ids;
      this.keys = keys;
    }
    let i = this.size++;
    while (i > 0) {
      const up = (i - 1) >> 1;
      if (!this.before(key, this.keys[up])) break;
      this.ids[i] = this.ids[up];
      this.keys[i] = this.keys[up];
      i = up;
    }
    this.ids[i] = id;
    this.keys[i] = key;
  }
  topKey(): number {
    return this.keys[0];
  }
  pop(): number {
    const top = this.ids[0];
    const n = --this.size;
    const id = this.ids[n];
    const key = this.keys[n];
    let i = 0;
    for (;;) {
      let c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && this.before(this.keys[c + 1], this.keys[c])) c += 1;
      if (!this.before(this.keys[c], key)) break;
      this.ids[i] = this.ids[c];
      this.keys[i] = this.keys[c];
      i = c;
    }
    this.ids[i] = id;
    this.keys[i] = key;
    return top;
  }
}

// Scratch columns reused by every computation (one thread computes at a time).
let downScratch = new Float64Array(0);
let upScratch = new Float64Array(0);

/**
 * The gaps to draw: the newest open ones and, when asked, the newest mitigated ones before them.
 * A gap made at bar i is mitigated by the first later bar that reaches its key, so it is still
 * open when no bar from i + 1 on did: one backward pass gives, for every bar, the lowest price
 * that could mitigate a bullish gap from there on and the highest for a bearish one.
 */
export function computeFvg(bars: StructureBars, opt: FvgOptions): FvgZone[] {
  const { highs: H, lows: L, closes: C } = bars;
  const n = bars.length;
  const byClose = opt.mitigation === 'close';
  const touch = opt.mitigation === 'touch';
  const minGap = opt.minGapPct;
  if (downScratch.length < n + 1) {
    downScratch = new Float64Array(n + 1);
    upScratch = new Float64Array(n + 1);
  }
  const downFrom = downScratch;
  const upFrom = upScratch;
  let down = Infinity;
  let up = -Infinity;
  downFrom[n] = down;
  upFrom[n] = up;
  for (let i = n - 1; i >= 0; i -= 1) {
    const h = H[i];
    const l = L[i];
    const c = C[i];
    // Bars without finite prices mitigate nothing.
    if (h - h === 0 && l - l === 0 && c - c === 0) {
      const d = byClose ? c : l;
      const u = byClose ? c : h;
      if (d < down) down = d;
      if (u > up) up = u;
    }
    downFrom[i] = down;
    upFrom[i] = up;
  }
  const max = Math.max(1, Math.floor(opt.maxZones));
  // The newest open and mitigated gaps, by the bar that made them (negative: bearish).
  const open: number[] = [];
  const done: number[] = [];
  for (let i = 2; i < n; i += 1) {
    const l = L[i];
    const h2 = H[i - 2];
    if (l > h2) {
      if (!(fin(H[i]) && fin(C[i]) && fin(L[i - 2]) && fin(C[i - 2]))) continue;
      if (((l - h2) / ((h2 + l) / 2)) * 100 < minGap) continue;
      const key = touch ? l : h2;
      if (downFrom[i + 1] > key) keep(open, i + 1, max);
      else if (opt.showMitigated) keep(done, i + 1, max);
      continue;
    }
    const h = H[i];
    const l2 = L[i - 2];
    if (h < l2) {
      if (!(fin(l) && fin(C[i]) && fin(h2) && fin(C[i - 2]))) continue;
      if (((l2 - h) / ((h + l2) / 2)) * 100 < minGap) continue;
      const key = touch ? h : l2;
      if (upFrom[i + 1] < key) keep(open, -(i + 1), max);
      else if (opt.showMitigated) keep(done, -(i + 1), max);
    }
  }
  return [
    ...done.slice(-max).map((t) => gapZone(bars, t, mitigatedAt(bars, t, opt.mitigation))),
    ...open.slice(-max).map((t) => gapZone(bars, t, -1)),
  ];
}

// Kept apart from computeFvg, so that its loops see no captured variables.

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

/** Appends `tag`, keeping the newest `max` (trimmed now and then, and at the end). */
function keep(list: number[], tag: number, max: number): void {
  list.push(tag);
  if (list.length >= 2 * max + 16) list.splice(0, list.length - max);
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

export interface SmcResult {
  swings: Swing[];
  breaks: StructureBreak[];
  blocks: OrderBlock[];
}

/**
 * Whether bar p's value is at least each of the `len` values before it and above each of the
 * `len` after it (`sign` -1 mirrors this for lows). A value that is not finite is no swing and
 * lets none stand beside it. Most bars fail at their first neighbours.
 */
function isSwing(v: ArrayLike<number>, p: number, len: number, sign: 1 | -1): boolean {
  const x = v[p] * sign;
  if (!fin(x)) return false;
  for (let k = 1; k <= len; k += 1) if (!(x > v[p + k] * sign)) return false;
  for (let k = 1; k <= len; k += 1) if (!(x >= v[p - k] * sign)) return false;
  return true;
}

/** Swings with their labels, the breaks of the last swing on each side and the order blocks left. */
export function computeSmc(bars: StructureBars, opt: SmcOptions): SmcResult {
  const { highs: H, lows: L, closes: C } = bars;
  const n = bars.length;
  const len = Math.max(1, Math.floor(opt.swingLength));
  const out: SmcResult = { swings: [], breaks: [], blocks: [] };
  if (n < 2 * len + 1) return out;
  let lastHigh: Swing | null = null;
  let lastLow: Swing | null = null;
  let highArmed = false;
  let lowArmed = false;
  let lastBreakBull: boolean | null = null;
  // Every block made, whether it still stands, and the standing ones by the price that breaks
  // them: a bullish block falls when price goes under its bottom, a bearish one over its top.
  // A block joins after this bar's check, so its own confirming bar never breaks it.
  const blocks: OrderBlock[] = [];
  const broken: boolean[] = [];
  const bullBlocks = new KeyHeap(true);
  const bearBlocks = new KeyHeap(false);
  const wick = opt.obMitigation !== 'close';
  for (let i = 0; i < n; i += 1) {
    const c = C[i];
    if (fin(c)) {
      const lo = wick ? L[i] : c;
      const hi = wick ? H[i] : c;
      while (bullBlocks.size > 0 && lo < bullBlocks.topKey()) broken[bullBlocks.pop()] = true;
      while (bearBlocks.size > 0 && hi > bearBlocks.topKey()) broken[bearBlocks.pop()] = true;
    }
    if (i >= 2 * len) {
      const p = i - len;
      const hp = H[p];
      // Swing high: at least the highs before it, above those after it up to this bar.
      if (isSwing(H, p, len, 1)) {
        const label: SwingLabel = !lastHigh ? 'SH' : hp > lastHigh.price ? 'HH' : 'LH';
        lastHigh = { index: p, price: hp, high: true, label };
        out.swings.push(lastHigh);
        highArmed = true;
      }
      const lp = L[p];
      if (isSwing(L, p, len, -1)) {
        const label: SwingLabel = !lastLow ? 'SL' : lp < lastLow.price ? 'LL' : 'HL';
        lastLow = { index: p, price: lp, high: false, label };
        out.swings.push(lastLow);
        lowArmed = true;
      }
    }
    if (!fin(c)) continue;
    if (highArmed && lastHigh && c > lastHigh.price) {
      highArmed = false;
      out.breaks.push({
        bull: true,
        kind: lastBreakBull === false ? 'CHoCH' : 'BOS',
        from: lastHigh.index,
        to: i,
        price: lastHigh.price,
      });
      lastBreakBull = true;
      if (opt.orderBlocks) {
        let at = -1;
        for (let k = lastHigh.index; k <= i; k += 1)
          if (fin(L[k]) && (at < 0 || L[k] <= L[at])) at = k;
        if (at >= 0) {
          bullBlocks.push(blocks.length, L[at]);
          blocks.push({ bull: true, index: at, top: H[at], bottom: L[at] });
          broken.push(false);
        }
      }
    }
    if (lowArmed && lastLow && c < lastLow.price) {
      lowArmed = false;
      out.breaks.push({
        bull: false,
        kind: lastBreakBull === true ? 'CHoCH' : 'BOS',
        from: lastLow.index,
        to: i,
        price: lastLow.price,
      });
      lastBreakBull = false;
      if (opt.orderBlocks) {
        let at = -1;
        for (let k = lastLow.index; k <= i; k += 1)
          if (fin(H[k]) && (at < 0 || H[k] >= H[at])) at = k;
        if (at >= 0) {
          bearBlocks.push(blocks.length, H[at]);
          blocks.push({ bull: false, index: at, top: H[at], bottom: L[at] });
          broken.push(false);
        }
      }
    }
  }
  const max = Math.max(1, Math.floor(opt.maxOrderBlocks));
  for (let k = blocks.length - 1; k >= 0 && out.blocks.length < max; k -= 1)
    if (!broken[k]) out.blocks.push(blocks[k]);
  out.blocks.reverse();
  return out;
}
