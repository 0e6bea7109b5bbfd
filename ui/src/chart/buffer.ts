// The bars of one chart in six parallel 64-bit float columns, grown by doubling.

import type { BarRecord, ColumnarBars } from '../packets/packets';

export type BufferBar = BarRecord;

export interface UpsertResult {
  applied: boolean;
  added: boolean;
  index: number;
}

const MIN_CAPACITY = 64;

export class ChartBarBuffer {
  capacity: number;
  length = 0;
  revision = 0;
  historyRevision = 0;
  timestamps: Float64Array;
  opens: Float64Array;
  highs: Float64Array;
  lows: Float64Array;
  closes: Float64Array;
  volumes: Float64Array;
  /** The volume the source reported, by bar time, where it differs from the displayed one. */
  readonly reportedVolumes = new Map<number, number>();
  private scratch = new Float64Array(256);
  private volumeCache = { from: -1, to: -1, revision: -1, peak: 0, knee: 0 };

  constructor(capacity = 4096) {
    this.capacity = Math.max(MIN_CAPACITY, capacity);
    this.timestamps = new Float64Array(this.capacity);
    this.opens = new Float64Array(this.capacity);
    this.highs = new Float64Array(this.capacity);
    this.lows = new Float64Array(this.capacity);
    this.closes = new Float64Array(this.capacity);
    this.volumes = new Float64Array(this.capacity);
  }

  /** Grows to hold at least `need` bars, doubling and keeping the contents. */
  ensure(need: number): void {
    if (need <= this.capacity) return;
    let cap = this.capacity;
    while (cap < need) cap *= 2;
    const grow = (a: Float64Array) => {
      const b = new Float64Array(cap);
      b.set(a.subarray(0, this.length));
      return b;
    };
    this.timestamps = grow(this.timestamps);
    this.opens = grow(this.opens);
    this.highs = grow(this.highs);
    this.lows = grow(this.lows);
    this.closes = grow(this.closes);
    this.volumes = grow(this.volumes);
    this.capacity = cap;
  }

  private touch(history: boolean): void {
    this.revision += 1;
    if (history) this.historyRevision += 1;
  }

  clear(): void {
    this.length = 0;
    this.reportedVolumes.clear();
    this.touch(true);
  }

  setBars(bars: ColumnarBars): void {
    this.length = 0;
    this.ensure(bars.count);
    this.copyIn(bars, 0);
    this.length = bars.count;
    this.touch(true);
  }

  /** Puts older bars in front; returns how many were added. */
  prepend(bars: ColumnarBars): number {
    const n = bars.count;
    if (n === 0) return 0;
    this.ensure(this.length + n);
    for (const col of this.columns()) col.copyWithin(n, 0, this.length);
    this.copyIn(bars, 0);
    this.length += n;
    this.touch(true);
    return n;
  }

  private columns(): Float64Array[] {
    return [this.timestamps, this.opens, this.highs, this.lows, this.closes, this.volumes];
  }

  private copyIn(bars: ColumnarBars, at: number): void {
    const n = bars.count;
    this.timestamps.set(bars.timestamps.subarray(0, n), at);
    this.opens.set(bars.opens.subarray(0, n), at);
    this.highs.set(bars.highs.subarray(0, n), at);
    this.lows.set(bars.lows.subarray(0, n), at);
    this.closes.set(bars.closes.subarray(0, n), at);
    this.volumes.set(bars.volumes.subarray(0, n), at);
  }

  private write(i: number, bar: BufferBar): void {
    this.timestamps[i] = bar.time;
    this.opens[i] = bar.open;
    this.highs[i] = bar.high;
    this.lows[i] = bar.low;
    this.closes[i] = bar.close;
    this.volumes[i] = bar.volume;
  }

  upsert(bar: BufferBar): UpsertResult {
    const n = this.length;
    if (n === 0 || bar.time > this.timestamps[n - 1]) {
      this.ensure(n + 1);
      this.write(n, bar);
      this.length = n + 1;
      this.touch(n === 0);
      return { applied: true, added: true, index: n };
    }
    if (bar.time === this.timestamps[n - 1]) {
      this.write(n - 1, bar);
      this.touch(false);
      return { applied: true, added: false, index: n - 1 };
    }
    const i = this.exactIndex(bar.time);
    if (i < 0) return { applied: false, added: false, index: -1 };
    this.write(i, bar);
    this.touch(true);
    return { applied: true, added: false, index: i };
  }

  exactIndex(time: number): number {
    let lo = 0;
    let hi = this.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const t = this.timestamps[mid];
      if (t === time) return mid;
      if (t < time) lo = mid + 1;
      else hi = mid - 1;
    }
    return -1;
  }

  /** The bar nearest to `time`; the later one of two equally near bars. */
  nearestIndex(time: number): number {
    const n = this.length;
    if (n === 0) return -1;
    if (time <= this.timestamps[0]) return 0;
    if (time >= this.timestamps[n - 1]) return n - 1;
    let lo = 0;
    let hi = n - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (this.timestamps[mid] <= time) lo = mid;
      else hi = mid;
    }
    return time - this.timestamps[lo] < this.timestamps[hi] - time ? lo : hi;
  }

  /** The last bar whose time is not after `time`, or -1. */
  floorIndex(time: number): number {
    let lo = 0;
    let hi = this.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.timestamps[mid] <= time) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found;
  }

  /** Peak of the positive finite volumes in [from, to] and the knee, twice their median. */
  volumeScale(from: number, to: number): { peak: number; knee: number } {
    const c = this.volumeCache;
    if (c.from === from && c.to === to && c.revision === this.revision) return c;
    const span = Math.max(0, Math.min(to, this.length - 1) - Math.max(0, from) + 1);
    if (this.scratch.length < span) this.scratch = new Float64Array(span * 2);
    let m = 0;
    let peak = 0;
    for (let i = Math.max(0, from); i <= to && i < this.length; i += 1) {
      const v = this.volumes[i];
      // (not Number.isFinite: unoptimised frame code boxes the value for the call)
      if (v > 0 && v < Infinity) {
        this.scratch[m] = v;
        m += 1;
        if (v > peak) peak = v;
      }
    }
    const values = this.scratch;
    let median = 0;
    if (m > 0) {
      const hi = selectKth(values, m, m >> 1);
      median = m % 2 ? hi : (selectKth(values, m >> 1, (m >> 1) - 1) + hi) / 2;
    }
    c.from = from;
    c.to = to;
    c.revision = this.revision;
    c.peak = peak;
    c.knee = 2 * median;
    return c;
  }

  /** The smallest time difference among up to 16 bars from `start`. */
  barInterval(start = 0): number {
    let best = Infinity;
    const end = Math.min(this.length - 1, start + 16);
    for (let i = Math.max(1, start + 1); i <= end; i += 1) {
      const d = this.timestamps[i] - this.timestamps[i - 1];
      if (d > 0 && d < best) best = d;
    }
    return Number.isFinite(best) ? best : 60_000;
  }
}

/**
 * The k-th smallest of the first `n` values (0-based), found in linear time on average;
 * reorders them so that the `k` before it are not larger.
 */
export function selectKth(a: Float64Array, n: number, k: number): number {
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const pivot = a[(lo + hi) >> 1];
    let i = lo;
    let j = hi;
    while (i <= j) {
      while (a[i] < pivot) i += 1;
      while (a[j] > pivot) j -= 1;
      if (i <= j) {
        const t = a[i];
        a[i] = a[j];
        a[j] = t;
        i += 1;
        j -= 1;
      }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else return a[k];
  }
  return a[k];
}

/** The index of the last of the first `n` sorted times not after `t`; −1 when none. */
export function floorIn(times: Float64Array, n: number, t: number): number {
  let lo = 0;
  let hi = n - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] <= t) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}
