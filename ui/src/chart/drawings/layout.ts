// Places the drawings on screen for one frame: which are shown, their anchors in pixels, the
// primitives of their painter, their handles and bounds. Hit tests read the same placement,
// so the pointer finds what was drawn.

import type { Frame } from './frame';
import { boundsOf, type Box, type Pt } from './geometry';
import { handlesOf } from './handles';
import type { Placed } from './hit';
import { KINDS, kindSpec } from './kinds';
import type { DrawingObject } from './model';
import { plotAnchorPoint } from './painters/notes';
import { PAINTERS } from './painters';
import type { PaintScratch } from './scratch';

export interface PlaceOptions {
  timeframe: string;
  hideAll: boolean;
  selectedId: string | null;
  hoveredId: string | null;
  draftId: string | null;
}

/**
 * The anchors of a drawing (shown prices) on screen; with `idx`, the anchors' bar indices
 * already known, and `into`, points to write instead of new ones (as many as anchors).
 */
export function screenPoints(
  d: DrawingObject,
  f: Frame,
  idx?: ArrayLike<number>,
  into?: Pt[],
): Pt[] {
  if (kindSpec(d.kind).plotAnchored) {
    const at = plotAnchorPoint(d, f);
    if (!into) return [at];
    into[0].x = at.x;
    into[0].y = at.y;
    return into;
  }
  const out: Pt[] = into ?? new Array(d.anchors.length);
  for (let k = 0; k < d.anchors.length; k++) {
    const x = f.xOfIndex(idx ? idx[k] : f.index(d.anchors[k].utcMs));
    const y = f.y(d.anchors[k].price);
    if (into) {
      out[k].x = x;
      out[k].y = y;
    } else out[k] = { x, y };
  }
  return out;
}

/** One drawing placed; `shown` has its prices already projected. */
export function placeOne(
  shown: DrawingObject,
  f: Frame,
  o: PlaceOptions,
  scratch?: PaintScratch,
): Placed {
  return layOut(shown, screenPoints(shown, f), f, o, scratch, null);
}

/**
 * One drawing laid out with its anchors at `pts`. `into`, a record of the same drawing laid
 * out before over the same points, is filled again instead of a new one.
 */
export function layOut(
  shown: DrawingObject,
  pts: Pt[],
  f: Frame,
  o: PlaceOptions,
  scratch: PaintScratch | undefined,
  into: Placed | null,
): Placed {
  const active = shown.id === o.selectedId || shown.id === o.hoveredId || shown.id === o.draftId;
  const prims = allFinite(pts)
    ? PAINTERS[kindSpec(shown.kind).painter]({
        d: shown,
        pts,
        f,
        active,
        selected: shown.id === o.selectedId,
        draft: shown.id === o.draftId,
        scratch,
      })
    : [];
  if (!into)
    return {
      d: shown,
      prims,
      handles: handlesOf(shown, pts),
      bounds: boundsOf(prims, pts, { left: 0, top: 0, right: 0, bottom: 0 }),
    };
  into.d = shown;
  into.prims = prims;
  // a Rect's other handles are points of their own; the others stand on the anchors
  if (shown.kind === 'Rect') into.handles = handlesOf(shown, pts);
  boundsOf(prims, pts, into.bounds);
  return into;
}

function allFinite(pts: readonly Pt[]): boolean {
  for (let k = 0; k < pts.length; k++)
    if (!Number.isFinite(pts[k].x) || !Number.isFinite(pts[k].y)) return false;
  return true;
}

/** Kinds that may reach anywhere on the plot whatever their anchors. */
const UNBOUNDED = new Set<string>([
  'HLine',
  'CrossLine',
  'ExtendedLine',
  'CyclicLines',
  'SineLine',
  'FibSpiral',
  'AnchoredText',
  'AnchoredNote',
]);
/** Kinds that reach to the right edge of the plot from their anchors. */
const RIGHTWARD = new Set<string>([
  'Ray',
  'HRay',
  'Pitchfork',
  'Schiff',
  'ModifiedSchiff',
  'InsideFork',
  'FibExtension',
  'GannFan',
  'FibSpeedFan',
  'Pitchfan',
  'TimeCycles',
  'AnchoredVWAP',
  'AnchoredVP',
  'GhostFeed',
]);
const LABEL_MARGIN = 300;
/** Kinds drawn at their first anchor's price only (the line and its price badge). */
const LEVEL_ONLY = new Set<string>(['HLine', 'HRay']);
/** Kinds of vertical lines at their levels' bars (from the first two anchors' bars). */
const TIME_ZONES = new Set<string>(['FibTimeZone', 'FibTrendTime']);
/** Beyond the hit test's reach and any stroke's width. */
const LEVEL_MARGIN = 12;

/**
 * Whether a drawing is surely off the plot above or below, from its shown prices alone: then
 * nothing of it is drawn or hit, and it need not be placed. A level is drawn at its first
 * anchor's price; any other anchor has only its handle.
 */
export function offPlotVertically(shown: DrawingObject, f: Frame): boolean {
  if (!LEVEL_ONLY.has(shown.kind) || shown.anchors.length === 0) return false;
  for (let k = 0; k < shown.anchors.length; k++) {
    const y = f.y(shown.anchors[k].price);
    if (!(y < f.plot.top - LEVEL_MARGIN || y > f.plot.bottom + LEVEL_MARGIN)) return false;
  }
  return true;
}

/** How far a drawing may reach from its anchors' bars: anywhere on the plot, */
const ANYWHERE = 0;
/** from its first bar to the right edge of the plot, */
const RIGHTWARD_OF_BARS = 1;
/** about its bars, as far again as they span (labels and arrows beside them), */
const ABOUT_BARS = 2;
/** or over its levels' bars and no further. */
const OVER_LEVEL_BARS = 3;

/** Where a drawing may show, by its bars alone: made once per drawing and state of the bars. */
export interface Span {
  reach: number;
  /** The least and greatest bar index it reaches (beside the reach). */
  lo: number;
  hi: number;
}

/** The span of a drawing whose anchors stand on the bar indices `idx`. */
export function spanOf(d: DrawingObject, idx: ArrayLike<number>, out: Span): Span {
  out.reach = ANYWHERE;
  out.lo = -Infinity;
  out.hi = Infinity;
  if (UNBOUNDED.has(d.kind) || d.anchors.length === 0) return out;
  if (d.kind === 'Fib' && d.style.fib?.extend && d.style.fib.extend !== 'none') return out;
  if (d.kind === 'Rect' && d.style.rectangle?.extend && d.style.rectangle.extend !== 'none')
    return out;
  let lo = Infinity;
  let hi = -Infinity;
  for (let k = 0; k < d.anchors.length; k++) {
    const i = idx[k];
    if (!Number.isFinite(i)) return out;
    if (i < lo) lo = i;
    if (i > hi) hi = i;
  }
  if (TIME_ZONES.has(d.kind)) {
    // the levels' lines reach as far as their bars, and no further
    const i0 = idx[0];
    const i1 = d.anchors.length < 2 ? i0 : idx[1];
    const base = d.kind === 'FibTrendTime' && d.anchors.length > 2 ? idx[2] : i0;
    for (const l of d.style.fib?.levels ?? KINDS[d.kind].levels ?? []) {
      if (!l.enabled) continue;
      const i = base + (i1 - i0) * l.ratio;
      if (!Number.isFinite(i)) return out;
      if (i < lo) lo = i;
      if (i > hi) hi = i;
    }
    out.reach = OVER_LEVEL_BARS;
  } else out.reach = RIGHTWARD.has(d.kind) ? RIGHTWARD_OF_BARS : ABOUT_BARS;
  out.lo = lo;
  out.hi = hi;
  return out;
}

/** A reach that marks a drawing not drawn at all (hidden, or not on this timeframe). */
const NOT_SHOWN = 255;

/**
 * The spans of a list of drawings by place, in typed arrays: a frame over the same list looks
 * at no drawing that cannot show (a few bytes each, side by side, instead of its records).
 */
export class Spans {
  private reach = new Uint8Array(0);
  private lo = new Float64Array(0);
  private hi = new Float64Array(0);

  get capacity(): number {
    return this.reach.length;
  }

  /** Room for `n` drawings. */
  size(n: number): void {
    if (this.reach.length >= n) return;
    const m = Math.max(n, 2 * this.reach.length);
    this.reach = new Uint8Array(m);
    this.lo = new Float64Array(m);
    this.hi = new Float64Array(m);
  }

  set(k: number, s: Span | null): void {
    this.reach[k] = s ? s.reach : NOT_SHOWN;
    this.lo[k] = s ? s.lo : 0;
    this.hi[k] = s ? s.hi : 0;
  }

  shown(k: number): boolean {
    return this.reach[k] !== NOT_SHOWN;
  }

  /**
   * Whether drawing `k` may show on the plot (cheap). Bars are evenly spaced on screen: bar 0
   * at `at.x0`, one every `at.dx` (taken once for all the drawings of a frame, and handed over
   * in an object: bare numbers would be boxed anew on every call).
   */
  mayShow(k: number, at: { readonly x0: number; readonly dx: number }, plot: Box): boolean {
    const reach = this.reach[k];
    if (reach === NOT_SHOWN) return false;
    if (reach === ANYWHERE) return true;
    const a = at.x0 + this.lo[k] * at.dx;
    const b = at.x0 + this.hi[k] * at.dx;
    if (!Number.isFinite(a) || !Number.isFinite(b)) return true;
    const lo = Math.min(a, b);
    const hi = Math.max(a, b);
    if (reach === OVER_LEVEL_BARS)
      return hi + LABEL_MARGIN >= plot.left && lo - LABEL_MARGIN <= plot.right;
    const far = hi - lo + LABEL_MARGIN;
    if (reach === RIGHTWARD_OF_BARS) return lo - far <= plot.right;
    return hi + far >= plot.left && lo - far <= plot.right;
  }
}
