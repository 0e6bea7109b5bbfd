// Volume profiles over a bar range: rows of buy and sell volume, the point of control and the
// value area. Profiles are cached per bar buffer (at most 32) and a range that ends at the
// live bar is extended bar by bar instead of being counted again.

import type { BarSource } from './frame';

export const DEFAULT_ROWS = 36;
export const PROFILE_CACHE_LIMIT = 32;

export interface VolumeProfile {
  lo: number;
  hi: number;
  rows: number;
  buy: Float64Array;
  sell: Float64Array;
  /** The row with the most volume. */
  poc: number;
  /** The value area's top and bottom rows (inclusive). */
  vah: number;
  val: number;
  total: number;
}

export const clampRows = (n: number | undefined): number =>
  Number.isFinite(n) ? Math.min(10000, Math.max(1, Math.round(n as number))) : DEFAULT_ROWS;

interface Bins {
  /** The finished profile of a range that ends before the live bar. */
  done?: VolumeProfile;
  from: number;
  /** Bars counted: [from, to). */
  to: number;
  lo: number;
  hi: number;
  buy: Float64Array;
  sell: Float64Array;
}

function addBar(b: Bins, bars: BarSource, i: number): void {
  const v = bars.volume(i);
  if (!Number.isFinite(v) || v <= 0) return;
  const rows = b.buy.length;
  const step = (b.hi - b.lo) / rows || 1;
  const low = bars.low(i);
  const high = bars.high(i);
  const r0 = Math.max(0, Math.min(rows - 1, Math.floor((low - b.lo) / step)));
  const r1 = Math.max(0, Math.min(rows - 1, Math.floor((high - b.lo) / step)));
  const share = v / (r1 - r0 + 1);
  const into = bars.close(i) >= bars.open(i) ? b.buy : b.sell;
  for (let r = r0; r <= r1; r++) into[r] += share;
}

function rangeOf(bars: BarSource, from: number, to: number): [number, number] {
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = from; i < to; i++) {
    const l = bars.low(i);
    const h = bars.high(i);
    if (Number.isFinite(l)) lo = Math.min(lo, l);
    if (Number.isFinite(h)) hi = Math.max(hi, h);
  }
  return [lo, hi];
}

function fresh(
  bars: BarSource,
  from: number,
  to: number,
  rows: number,
  lo: number,
  hi: number,
): Bins {
  const b: Bins = { from, to, lo, hi, buy: new Float64Array(rows), sell: new Float64Array(rows) };
  for (let i = from; i < to; i++) addBar(b, bars, i);
  return b;
}

function finish(b: Bins, valueArea: number): VolumeProfile {
  const rows = b.buy.length;
  const tot = (r: number) => b.buy[r] + b.sell[r];
  let poc = 0;
  let total = 0;
  for (let r = 0; r < rows; r++) {
    total += tot(r);
    if (tot(r) > tot(poc)) poc = r;
  }
  let vah = poc;
  let val = poc;
  let inArea = tot(poc);
  const want = total * Math.min(1, Math.max(0, valueArea));
  while (inArea < want && (vah < rows - 1 || val > 0)) {
    const up = vah < rows - 1 ? tot(vah + 1) : -1;
    const down = val > 0 ? tot(val - 1) : -1;
    if (up >= down) inArea += tot(++vah);
    else inArea += tot(--val);
  }
  return { lo: b.lo, hi: b.hi, rows, buy: b.buy, sell: b.sell, poc, vah, val, total };
}

/** The profiles of one bar buffer. */
export class ProfileCache {
  private readonly entries = new Map<string, Bins>();
  private history: number | undefined;
  constructor(readonly limit = PROFILE_CACHE_LIMIT) {}

  get size(): number {
    return this.entries.size;
  }

  /** The profile of bars [from, to] (inclusive); `live` when `to` is the buffer's live bar. */
  profile(
    bars: BarSource,
    from: number,
    to: number,
    rows: number,
    valueArea = 0.7,
  ): VolumeProfile | null {
    from = Math.max(0, Math.floor(from));
    to = Math.min(bars.length - 1, Math.floor(to));
    if (to < from) return null;
    rows = clampRows(rows);
    if (bars.history !== this.history) {
      this.entries.clear();
      this.history = bars.history;
    }
    const live = to === bars.length - 1;
    // closed bars are cached; the live bar is added on every call
    const key = live ? `${from}:live:${rows}:${valueArea}` : `${from}:${to}:${rows}:${valueArea}`;
    let b = this.entries.get(key);
    if (b?.done && bars.history !== undefined) {
      this.entries.delete(key);
      this.entries.set(key, b);
      return b.done;
    }
    const [lo, hi] = rangeOf(bars, from, to + 1);
    if (!Number.isFinite(lo) || !Number.isFinite(hi)) return null;
    if (b && (b.lo !== lo || b.hi !== hi || b.to > to)) b = undefined;
    if (!b) b = fresh(bars, from, to, rows, lo, hi);
    else for (let i = b.to; i < to; i++) addBar(b, bars, i);
    b.to = to;
    this.entries.delete(key);
    this.entries.set(key, b);
    while (this.entries.size > this.limit)
      this.entries.delete(this.entries.keys().next().value as string);
    const withLive: Bins = { ...b, buy: b.buy.slice(), sell: b.sell.slice() };
    addBar(withLive, bars, to);
    const out = finish(withLive, valueArea);
    if (!live) b.done = out;
    return out;
  }

  clear(): void {
    this.entries.clear();
  }
}

const caches = new WeakMap<object, ProfileCache>();
/** The cache of a bar buffer (dropped with the buffer). */
export function profileCacheOf(buffer: object): ProfileCache {
  let c = caches.get(buffer);
  if (!c) caches.set(buffer, (c = new ProfileCache()));
  return c;
}
