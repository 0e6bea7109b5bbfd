// Places the drawings on screen for one frame: which are shown, their anchors in pixels, the
// primitives of their painter, their handles and bounds. Hit tests read the same placement,
// so the pointer finds what was drawn.

import type { Frame } from './frame';
import { growBy, takePoint, type Box, type Prim, type Pt } from './geometry';
import { handlesOf } from './handles';
import type { Placed } from './hit';
import { KINDS, kindSpec } from './kinds';
import type { DrawingObject } from './model';
import { plotAnchorPoint } from './painters/notes';
import { PAINTERS } from './painters';
import type { PaintScratch } from './scratch';
import { visibleOnTimeframe } from './visibility';

export interface PlaceOptions {
  timeframe: string;
  hideAll: boolean;
  selectedId: string | null;
  hoveredId: string | null;
  draftId: string | null;
}

/** Whether a drawing is drawn (and may be hit) on this pane now. */
export function isShown(d: DrawingObject, o: PlaceOptions): boolean {
  return !o.hideAll && !d.hidden && visibleOnTimeframe(d, o.timeframe);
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

/** The box around the anchors and every primitive, in `out`. */
export function boundsOf(prims: readonly Prim[], pts: readonly Pt[], out: Box): Box {
  out.left = out.top = Infinity;
  out.right = out.bottom = -Infinity;
  for (const p of pts) takePoint(out, p);
  for (const p of prims) growBy(out, p);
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
  for (const a of shown.anchors) {
    const y = f.y(a.price);
    if (!(y < f.plot.top - LEVEL_MARGIN || y > f.plot.bottom + LEVEL_MARGIN)) return false;
  }
  return true;
}

/**
 * Whether a drawing may show on the plot, judged by its anchors' bars alone (cheap). Bars are
 * evenly spaced on screen: `x0` is the x of bar 0 (taken once for all the drawings of a frame).
 */
export function mayShow(
  d: DrawingObject,
  f: Frame,
  x0 = f.xOfIndex(0),
  idx?: ArrayLike<number>,
): boolean {
  if (UNBOUNDED.has(d.kind) || d.anchors.length === 0) return true;
  if (d.kind === 'Fib' && d.style.fib?.extend && d.style.fib.extend !== 'none') return true;
  if (d.kind === 'Rect' && d.style.rectangle?.extend && d.style.rectangle.extend !== 'none')
    return true;
  let lo = Infinity;
  let hi = -Infinity;
  for (let k = 0; k < d.anchors.length; k++) {
    const x = x0 + (idx ? idx[k] : f.index(d.anchors[k].utcMs)) * f.barSpacing;
    if (!Number.isFinite(x)) return true;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  const reach = hi - lo + LABEL_MARGIN;
  if (TIME_ZONES.has(d.kind)) {
    // the levels' lines reach as far as their bars, and no further
    const i0 = idx ? idx[0] : f.index(d.anchors[0].utcMs);
    const i1 = d.anchors.length < 2 ? i0 : idx ? idx[1] : f.index(d.anchors[1].utcMs);
    const third = d.kind === 'FibTrendTime' && d.anchors.length > 2;
    const base = !third ? i0 : idx ? idx[2] : f.index(d.anchors[2].utcMs);
    for (const l of d.style.fib?.levels ?? KINDS[d.kind].levels ?? []) {
      if (!l.enabled) continue;
      const x = x0 + (base + (i1 - i0) * l.ratio) * f.barSpacing;
      if (!Number.isFinite(x)) return true;
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    return hi + LABEL_MARGIN >= f.plot.left && lo - LABEL_MARGIN <= f.plot.right;
  }
  if (RIGHTWARD.has(d.kind)) return lo - reach <= f.plot.right;
  return hi + reach >= f.plot.left && lo - reach <= f.plot.right;
}
