// The time scale (bar spacing and right offset) and the price scales of a chart.

export const DEFAULT_BAR_SPACING = 9.5;
export const MIN_BAR_SPACING = 0.5;
export const MAX_BAR_SPACING = 80;
export const DEFAULT_RIGHT_OFFSET = 8;

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export class TimeScale {
  barSpacing = DEFAULT_BAR_SPACING;
  rightOffset = DEFAULT_RIGHT_OFFSET;
  width = 0;
  count = 0;
  /** When set, panning towards older bars stops with the first bar at the left edge. */
  constrainToHistory = false;

  indexToX(index: number): number {
    return this.width - (this.count - 1 + this.rightOffset - index) * this.barSpacing;
  }

  xToIndex(x: number): number {
    return this.count - 1 + this.rightOffset - (this.width - x) / this.barSpacing;
  }

  barsInView(): number {
    return this.width / this.barSpacing;
  }

  offsetBounds(): [number, number] {
    const fit = this.barsInView();
    const max = Math.max(8, 0.85 * fit);
    let min = -(this.count - 1) + Math.min(3, 0.15 * fit);
    if (this.constrainToHistory) min = Math.max(min, Math.min(max, fit - (this.count - 1)));
    return [min, max];
  }

  clampOffset(): void {
    const [lo, hi] = this.offsetBounds();
    this.rightOffset = clamp(this.rightOffset, lo, hi);
  }

  /** Float indices at the left and right edges. */
  visibleRange(): { left: number; right: number; from: number; to: number } {
    const left = this.xToIndex(0);
    const right = this.xToIndex(this.width);
    const from = clamp(Math.floor(left) - 1, 0, Math.max(0, this.count - 1));
    const to = clamp(Math.ceil(right) + 1, 0, Math.max(0, this.count - 1));
    return { left, right, from, to };
  }

  /** Zooms by `factor` keeping the bar under `x` in place. */
  zoomAt(x: number, factor: number): void {
    const index = this.xToIndex(x);
    this.barSpacing = clamp(this.barSpacing * factor, MIN_BAR_SPACING, MAX_BAR_SPACING);
    this.rightOffset = index - (this.count - 1) + (this.width - x) / this.barSpacing;
    this.clampOffset();
  }

  /** Moves the bars right by `dx` pixels (positive shows older bars). */
  pan(dx: number): void {
    this.rightOffset -= dx / this.barSpacing;
    this.clampOffset();
  }

  fitContent(): void {
    this.barSpacing = clamp(
      this.width / Math.max(10, this.count + 6),
      MIN_BAR_SPACING,
      MAX_BAR_SPACING,
    );
    this.rightOffset = 3;
    this.clampOffset();
  }

  reset(): void {
    this.barSpacing = DEFAULT_BAR_SPACING;
    this.rightOffset = DEFAULT_RIGHT_OFFSET;
    this.clampOffset();
  }
}

export type ScaleMode = 'LINEAR' | 'LOG' | 'PERCENTAGE';

const LOG_MIN = -28;
const LOG_MAX = 40;
const BOUND = 1e15;

/** A price→y map as one line: y = (price − origin) × slope. */
export interface StraightY {
  origin: number;
  slope: number;
}

/** Whether `a` and `b` agree to nine digits (absolutely, below one). */
const near = (a: number, b: number) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a));

export interface Margins {
  top: number;
  bottom: number;
}

/** A vertical price scale; its range is kept in internal values of the mode. */
export class ChartPriceScale {
  mode: ScaleMode = 'LINEAR';
  auto = true;
  /** Internal values at the top and bottom edge of the pane (margins included). */
  top = 1;
  bottom = 0;
  height = 100;
  margins: Margins = { top: 0.08, bottom: 0.08 };
  base = 1;
  private anim: { from: [number, number]; started: number } | null = null;

  toInternal(price: number): number {
    if (this.mode === 'LOG') return Math.log(Math.max(price, 1e-12));
    if (this.mode === 'PERCENTAGE') return ((price - this.base) / this.base) * 100;
    return price;
  }

  fromInternal(v: number): number {
    if (this.mode === 'LOG') return Math.exp(v);
    if (this.mode === 'PERCENTAGE') return this.base + (v * this.base) / 100;
    return v;
  }

  priceToY(price: number): number {
    return ((this.top - this.toInternal(price)) / (this.top - this.bottom)) * this.height;
  }

  /**
   * Fills `out` with `priceToY` as a line in the price and returns true when it is one: in the
   * LINEAR and PERCENTAGE modes, checked against `priceToY` at the edges and the middle. False
   * on a LOG scale or a range that is not finite, where callers map each price by `priceToY`.
   */
  straightY(out: StraightY): boolean {
    if (this.mode === 'LOG') return false;
    const perPrice = this.mode === 'PERCENTAGE' ? 100 / this.base : 1;
    out.slope = (-this.height / (this.top - this.bottom)) * perPrice;
    out.origin = this.fromInternal(this.top);
    if (!Number.isFinite(out.slope) || !Number.isFinite(out.origin) || out.slope === 0)
      return false;
    const bottom = this.fromInternal(this.bottom);
    const middle = (out.origin + bottom) / 2;
    return (
      near(this.priceToY(out.origin), 0) &&
      near(this.priceToY(middle), (middle - out.origin) * out.slope) &&
      near(this.priceToY(bottom), (bottom - out.origin) * out.slope)
    );
  }

  yToPrice(y: number): number {
    return this.fromInternal(this.top - (y / this.height) * (this.top - this.bottom));
  }

  setBase(firstClose: number): void {
    this.base = firstClose === 0 || !Number.isFinite(firstClose) ? 1 : firstClose;
  }

  /** Internal bounds with margins for a price range. */
  autoBounds(min: number, max: number): [number, number] | null {
    if (!Number.isFinite(min) || !Number.isFinite(max)) return null;
    let lo = this.toInternal(min);
    let hi = this.toInternal(max);
    if (hi - lo < 1e-12) {
      const pad = Math.max(1e-6, Math.abs(hi) * 0.01);
      lo -= pad;
      hi += pad;
    }
    const mt = Math.min(0.4, this.margins.top);
    const mb = Math.min(0.45, this.margins.bottom);
    const keep = Math.max(0.15, 1 - mt - mb);
    const full = (hi - lo) / keep;
    return [this.clampValue(lo - mb * full), this.clampValue(hi + mt * full)];
  }

  private clampValue(v: number): number {
    return this.mode === 'LOG' ? clamp(v, LOG_MIN, LOG_MAX) : clamp(v, -BOUND, BOUND);
  }

  /** Applies an auto range; returns whether the bounds changed. */
  applyAuto(min: number, max: number, now: number): boolean {
    if (!this.auto) return false;
    const b = this.autoBounds(min, max);
    if (!b) return false;
    let [lo, hi] = b;
    if (this.anim) {
      const t = Math.min(1, (now - this.anim.started) / 180);
      const e = 1 - (1 - t) ** 3;
      lo = this.anim.from[0] + (lo - this.anim.from[0]) * e;
      hi = this.anim.from[1] + (hi - this.anim.from[1]) * e;
      if (t >= 1) this.anim = null;
    }
    if (lo === this.bottom && hi === this.top) return false;
    this.bottom = lo;
    this.top = hi;
    return true;
  }

  get animating(): boolean {
    return this.anim !== null;
  }

  returnToAuto(now: number): void {
    if (this.auto) return;
    this.auto = true;
    this.anim = { from: [this.bottom, this.top], started: now };
  }

  /** Auto scale off: the range stays as it is now until zoomed or panned by hand. */
  holdRange(): void {
    this.auto = false;
    this.anim = null;
  }

  /** Manual zoom around the centre: the half-span grows by exp(pixels × 0.006). */
  zoom(pixels: number): void {
    this.auto = false;
    this.anim = null;
    const centre = (this.top + this.bottom) / 2;
    const cap = this.mode === 'LOG' ? 0.45 * 68 : 1e14;
    const half = Math.min(cap, ((this.top - this.bottom) / 2) * Math.exp(pixels * 0.006));
    this.top = this.clampValue(centre + half);
    this.bottom = this.clampValue(centre - half);
  }

  /** Manual pan by pixels (only with auto scale off). */
  pan(dy: number): void {
    if (this.auto) return;
    const d = (dy / this.height) * (this.top - this.bottom);
    this.top = this.clampValue(this.top + d);
    this.bottom = this.clampValue(this.bottom + d);
  }

  /** Changes the mode keeping the visible price range; LOG with a non-positive bound goes auto. */
  setMode(mode: ScaleMode): void {
    if (mode === this.mode) return;
    const hiP = this.fromInternal(this.top);
    const loP = this.fromInternal(this.bottom);
    this.mode = mode;
    this.anim = null;
    if (mode === 'LOG' && !(loP > 0 && hiP > 0)) {
      this.auto = true;
      return;
    }
    this.top = this.toInternal(hiP);
    this.bottom = this.toInternal(loP);
  }
}

export function pricePrecisionFor(value: number, precision: number): number {
  const p = clamp(Math.round(precision), 0, 10);
  const a = Math.abs(value);
  if (a > 0 && a < 0.001) return Math.min(10, Math.max(p, Math.ceil(-Math.log10(a)) + 3));
  return p;
}

export function formatCompact(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e12) return `${(v / 1e12).toFixed(2)}T`;
  if (a >= 1e9) return `${(v / 1e9).toFixed(2)}B`;
  if (a >= 1e6) return `${(v / 1e6).toFixed(2)}M`;
  if (a >= 1e3) return `${(v / 1e3).toFixed(2)}K`;
  return v.toFixed(2);
}

const STEPS = [1, 2, 2.5, 5, 10];

/** Linear ticks between lo and hi for `rows` rows. */
export function linearTicks(lo: number, hi: number, rows: number): number[] {
  const span = hi - lo;
  if (!(span > 0) || !Number.isFinite(span)) return [];
  const raw = span / Math.max(2, rows);
  const pow = 10 ** Math.floor(Math.log10(raw));
  const step = (STEPS.find((s) => s * pow >= raw) ?? 10) * pow;
  const out: number[] = [];
  for (let k = Math.ceil(lo / step); k * step <= hi && out.length < 200; k += 1) {
    const v = Number((k * step).toPrecision(12));
    out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
  }
  return out;
}

/** Price ticks of a LOG scale between two positive prices. */
export function logTicks(lo: number, hi: number, rows: number, height: number, spacing: number) {
  const decades = Math.log10(hi / lo);
  if (!(decades >= 0.35)) return linearTicks(lo, hi, rows);
  const mult = decades > 2 ? [1, 2, 5] : [1, 1.5, 2, 3, 4, 5, 6, 8];
  const out: number[] = [];
  let lastY = Infinity;
  const y = (p: number) => ((Math.log(hi) - Math.log(p)) / (Math.log(hi) - Math.log(lo))) * height;
  for (let e = Math.floor(Math.log10(lo)); e <= Math.ceil(Math.log10(hi)); e += 1) {
    for (const m of mult) {
      const p = m * 10 ** e;
      if (p < lo || p > hi) continue;
      const py = y(p);
      if (Math.abs(lastY - py) < 0.72 * spacing) continue;
      out.push(p);
      lastY = py;
      if (out.length >= 200) return out;
    }
  }
  return out;
}
