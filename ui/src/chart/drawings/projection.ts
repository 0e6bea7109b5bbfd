// Anchor prices between a drawing's stored price basis and the adjustment shown on screen.
// With the core's dated scale (native for A-shares, built from corporate actions for other
// equities) each anchor goes through its back-adjusted price; with a plain factor the price is
// scaled by the current adjustment over the drawing's own.

import type {
  DatedDrawingBasis,
  DrawingAdjustment,
  DrawingObject,
  DrawingPriceBasis,
  ForwardQuoteDay,
  LogicalAnchor,
  NativeDrawingScale,
} from './model';

const LAST_MS_OF_DAY = 86399999;

/** Whether v lies on the grid (grid = 10^precision), to within v × grid's rounding error. */
export function onGrid(v: number, grid: number): boolean {
  const h = v * grid;
  return Math.abs(h - Math.round(h)) <= Math.max(Math.abs(h), 1) * 2 ** -49;
}

/** The nearest grid point, halves upwards. */
export const snapToGrid = (w: number, grid: number): number => Math.floor(w * grid + 0.5) / grid;

const invertible = (b: DrawingPriceBasis) =>
  Number.isFinite(b.scale) && b.scale !== 0 && Number.isFinite(b.offset);
const sameBasis = (a: DrawingPriceBasis, b: DrawingPriceBasis) =>
  a.scale === b.scale && a.offset === b.offset;

/** The raw basis in force at t: the last one from at or before it, else the first. */
export function rawBasisAt(raw: readonly DatedDrawingBasis[], t: number): DrawingPriceBasis {
  let lo = 0;
  let hi = raw.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (t < raw[mid].from) hi = mid;
    else lo = mid + 1;
  }
  const b = raw[lo === 0 ? 0 : lo - 1];
  return { scale: b.scale, offset: b.offset };
}

/** The forward quotes of the day holding t, if any. */
function quotesAt(days: readonly ForwardQuoteDay[], t: number): Array<[number, number]> | null {
  let lo = 0;
  let hi = days.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (t < days[mid][0]) hi = mid;
    else lo = mid + 1;
  }
  if (lo === 0) return null;
  const day = days[lo - 1];
  return t - day[0] <= LAST_MS_OF_DAY ? day[1] : null;
}

function stableFrom(p: number, basis: DrawingPriceBasis, grid: number): number {
  const j = invertible(basis) ? (p - basis.offset) / basis.scale : p;
  return onGrid(p, grid) ? snapToGrid(j, grid) : j;
}

/**
 * The basis a drawing's prices are given in under a dated scale. A drawing placed on a chart
 * that answered a plain factor carries that factor (adjBaseline) beside the identity basis: its
 * prices are the back-adjusted ones times the factor, except under a factor of 1, an unadjusted
 * chart, whose prices are each bar's own (no basis: the raw one in force at the anchor).
 */
export function storedBasis(
  d: Pick<DrawingObject, 'adjBaseline' | 'nativeBasis'>,
): DrawingPriceBasis | undefined {
  const b = d.adjBaseline;
  if (b === undefined || b === null) return d.nativeBasis;
  if (!Number.isFinite(b) || b <= 0 || Math.abs(b - 1) < 1e-12) return undefined;
  return { scale: b, offset: 0 };
}

export const isNativeScale = (a: DrawingAdjustment | null | undefined): a is NativeDrawingScale =>
  typeof a === 'object' && a !== null && Array.isArray(a.raw) && a.raw.length > 0;

/** The back-adjusted price of an anchor under a native scale. */
export function stablePrice(
  d: Pick<DrawingObject, 'adjBaseline' | 'nativeBasis'>,
  a: LogicalAnchor,
  s: NativeDrawingScale,
): number {
  if (a.hfqPrice !== undefined && a.hfqPrice !== null) return a.hfqPrice;
  const grid = 10 ** s.precision;
  const raw = rawBasisAt(s.raw, a.utcMs);
  const native = storedBasis(d);
  if (!native || sameBasis(native, { scale: 1, offset: 0 }))
    return native ? a.price : stableFrom(a.price, raw, grid);
  // a price the provider quoted that day keeps the quote's exact back-adjusted value
  const eps = 1e-7 / grid;
  const tol = ((native.scale + 1) * 0.5) / grid + 1e-8;
  for (const [fwd, hfq] of quotesAt(s.forwardQuotes, a.utcMs) ?? [])
    if (Math.abs(fwd - a.price) < eps && Math.abs(native.scale * hfq + native.offset - fwd) <= tol)
      return hfq;
  return stableFrom(a.price, native, grid);
}

/** An anchor's price on a chart shown under a native scale. */
export function nativeDisplayPrice(
  d: Pick<DrawingObject, 'adjBaseline' | 'nativeBasis'>,
  a: LogicalAnchor,
  s: NativeDrawingScale,
): number {
  const grid = 10 ** s.precision;
  const stable = stablePrice(d, a, s);
  const target = s.basis ?? rawBasisAt(s.raw, a.utcMs);
  let price = stable;
  if (Number.isFinite(target.offset) && Number.isFinite(target.scale)) {
    price = target.offset + target.scale * stable;
    if (onGrid(stable, grid)) price = snapToGrid(price, grid);
  }
  if (s.basis && sameBasis(s.basis, s.forward)) {
    const eps = 1e-7 / grid;
    for (const [fwd, hfq] of quotesAt(s.forwardQuotes, a.utcMs) ?? [])
      if (Math.abs(hfq - stable) < eps) return fwd;
  }
  return price;
}

/** The factor from a drawing's prices to the shown ones under a plain adjustment factor. */
export function adjustmentRatio(d: Pick<DrawingObject, 'adjBaseline'>, current: number): number {
  const base = d.adjBaseline;
  const cur = Number.isFinite(current) && current > 0 ? current : 1;
  const b = base !== undefined && Number.isFinite(base) && base > 0 ? base : 1;
  return cur / b;
}

/** Maps anchors of drawings to shown prices and shown prices back, for one adjustment. */
export class Projector {
  constructor(readonly adjustment: DrawingAdjustment) {}

  /** The factor for levels (1 under a native scale, whose prices are already shown ones). */
  ratio(d: DrawingObject): number {
    return isNativeScale(this.adjustment) ? 1 : adjustmentRatio(d, this.adjustment as number);
  }

  price(d: DrawingObject, a: LogicalAnchor): number {
    const adj = this.adjustment;
    if (isNativeScale(adj)) return nativeDisplayPrice(d, a, adj);
    return a.price * adjustmentRatio(d, adj as number);
  }

  /** The drawing with every anchor price as shown. */
  shown(d: DrawingObject): DrawingObject {
    const adj = this.adjustment;
    if (!isNativeScale(adj) && adjustmentRatio(d, adj as number) === 1) return d;
    return { ...d, anchors: d.anchors.map((a) => ({ ...a, price: this.price(d, a) })) };
  }

  /** The stored anchor of a shown price at a time, in the drawing's basis. */
  anchor(d: DrawingObject, utcMs: number, shownPrice: number): LogicalAnchor {
    const adj = this.adjustment;
    if (!isNativeScale(adj))
      return { utcMs, price: shownPrice / adjustmentRatio(d, adj as number) };
    const target = adj.basis ?? rawBasisAt(adj.raw, utcMs);
    const stable = invertible(target) ? (shownPrice - target.offset) / target.scale : shownPrice;
    const source = storedBasis(d) ?? rawBasisAt(adj.raw, utcMs);
    const same = sameBasis(source, target);
    return {
      utcMs,
      price: same ? shownPrice : source.scale * stable + source.offset,
      hfqPrice: stable,
    };
  }

  /** The basis members of a new drawing placed now. */
  newDrawingBasis(): Pick<DrawingObject, 'adjBaseline' | 'nativeBasis'> {
    const adj = this.adjustment;
    if (isNativeScale(adj)) return adj.basis ? { nativeBasis: { ...adj.basis } } : {};
    const cur = Number.isFinite(adj) && (adj as number) > 0 ? (adj as number) : 1;
    return { adjBaseline: cur, nativeBasis: { scale: 1, offset: 0 } };
  }
}
