// Screen geometry of drawings, free of the canvas: the primitives the family painters build,
// distances from a point to each, and how lines extend to the plot's edges.

export interface Pt {
  x: number;
  y: number;
}

/**
 * A point written again on every frame: the engine keeps its coordinates as numbers in place
 * (points made as object literals may share a shape whose members hold anything).
 */
export class MovingPoint implements Pt {
  x = NaN;
  y = NaN;
}

/** What a painter draws; the renderer strokes and fills them, the hit test measures them. */
export type Prim =
  | { t: 'line'; a: Pt; b: Pt; style?: PrimStyle }
  | { t: 'poly'; pts: Pt[]; closed: boolean; style?: PrimStyle }
  | { t: 'ellipse'; c: Pt; rx: number; ry: number; rot?: number; style?: PrimStyle }
  | { t: 'arc'; c: Pt; r: number; a0: number; a1: number; style?: PrimStyle }
  | { t: 'rect'; x: number; y: number; w: number; h: number; style?: PrimStyle }
  /** Many rectangles of one style: x, y, w, h of each in turn. */
  | { t: 'rects'; rs: number[]; style?: PrimStyle }
  /** Many line segments of one style: x0, y0, x1, y1 of each in turn. */
  | { t: 'segs'; xy: number[]; style?: PrimStyle }
  | { t: 'text'; at: Pt; text: string; style?: TextStyle }
  | { t: 'image'; x: number; y: number; w: number; h: number; key: string; style?: PrimStyle };

export interface PrimStyle {
  color?: string;
  width?: number;
  dash?: number[];
  fill?: string;
  /** 0..1 over the drawing's alpha. */
  alpha?: number;
  /** Not hit (labels' backgrounds, zone fills outside the body). */
  noHit?: boolean;
  /** Fill only, no stroke. */
  fillOnly?: boolean;
}

export interface TextStyle {
  color?: string;
  background?: string;
  size?: number;
  bold?: boolean;
  italic?: boolean;
  align?: 'left' | 'center' | 'right';
  baseline?: 'top' | 'middle' | 'bottom';
  noHit?: boolean;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const dist = (a: Pt, b: Pt): number => Math.hypot(a.x - b.x, a.y - b.y);

/** Distance from p to the segment ab. */
export function distToSegment(p: Pt, a: Pt, b: Pt): number {
  return segmentDist(p.x, p.y, a.x, a.y, b.x, b.y);
}

/**
 * Distance to the segments of a flat x0, y0, x1, y1 list; segments farther than `near` on
 * either axis are skipped cheaply.
 */
function segmentsDist(p: Pt, xy: readonly number[], near: number): number {
  let best = Infinity;
  for (let k = 0; k + 3 < xy.length; k += 4) {
    const lim = Math.min(near, best);
    const ax = xy[k];
    const ay = xy[k + 1];
    const bx = xy[k + 2];
    const by = xy[k + 3];
    if (
      (p.x < ax - lim && p.x < bx - lim) ||
      (p.x > ax + lim && p.x > bx + lim) ||
      (p.y < ay - lim && p.y < by - lim) ||
      (p.y > ay + lim && p.y > by + lim)
    )
      continue;
    best = Math.min(best, segmentDist(p.x, p.y, ax, ay, bx, by));
  }
  return best;
}

function segmentDist(px: number, py: number, ax: number, ay: number, bx: number, by: number) {
  const dx = bx - ax;
  const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return Math.hypot(ax - px, ay - py);
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len2));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

/** Distance to a polyline; segments farther than `near` on either axis are skipped cheaply. */
export function distToPolyline(
  p: Pt,
  pts: readonly Pt[],
  closed: boolean,
  near = Infinity,
): number {
  if (pts.length === 1) return dist(p, pts[0]);
  let best = Infinity;
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1];
    const b = pts[i];
    const lim = Math.min(near, best);
    if (
      (p.x < a.x - lim && p.x < b.x - lim) ||
      (p.x > a.x + lim && p.x > b.x + lim) ||
      (p.y < a.y - lim && p.y < b.y - lim) ||
      (p.y > a.y + lim && p.y > b.y + lim)
    )
      continue;
    best = Math.min(best, distToSegment(p, a, b));
  }
  if (closed && pts.length > 2)
    best = Math.min(best, distToSegment(p, pts[pts.length - 1], pts[0]));
  return best;
}

/** Whether p lies inside a closed polygon (even-odd). */
export function insidePolygon(p: Pt, pts: readonly Pt[]): boolean {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const a = pts[i];
    const b = pts[j];
    if (a.y > p.y !== b.y > p.y && p.x < ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x)
      inside = !inside;
  }
  return inside;
}

/** Approximate distance from p to an ellipse's outline (exact for circles). */
export function distToEllipse(p: Pt, c: Pt, rx: number, ry: number, rot = 0): number {
  const cos = Math.cos(-rot);
  const sin = Math.sin(-rot);
  const dx = (p.x - c.x) * cos - (p.y - c.y) * sin;
  const dy = (p.x - c.x) * sin + (p.y - c.y) * cos;
  if (rx <= 0 || ry <= 0) return Math.hypot(dx, dy);
  const k = Math.hypot(dx / rx, dy / ry);
  if (k === 0) return Math.min(rx, ry);
  // the point on the ellipse along the same ray
  const ex = dx / k;
  const ey = dy / k;
  return Math.hypot(dx - ex, dy - ey);
}

export function insideEllipse(p: Pt, c: Pt, rx: number, ry: number, rot = 0): boolean {
  const cos = Math.cos(-rot);
  const sin = Math.sin(-rot);
  const dx = (p.x - c.x) * cos - (p.y - c.y) * sin;
  const dy = (p.x - c.x) * sin + (p.y - c.y) * cos;
  return rx > 0 && ry > 0 && (dx / rx) ** 2 + (dy / ry) ** 2 <= 1;
}

/** Distance from p to an arc of a circle (angles in radians, a0 to a1 counter-clockwise on screen). */
export function distToArc(p: Pt, c: Pt, r: number, a0: number, a1: number): number {
  const ang = Math.atan2(p.y - c.y, p.x - c.x);
  const norm = (a: number) => ((a % (2 * Math.PI)) + 2 * Math.PI) % (2 * Math.PI);
  const span = norm(a1 - a0) || 2 * Math.PI;
  if (norm(ang - a0) <= span) return Math.abs(Math.hypot(p.x - c.x, p.y - c.y) - r);
  const e0 = { x: c.x + r * Math.cos(a0), y: c.y + r * Math.sin(a0) };
  const e1 = { x: c.x + r * Math.cos(a1), y: c.y + r * Math.sin(a1) };
  return Math.min(dist(p, e0), dist(p, e1));
}

export function distToRect(p: Pt, x: number, y: number, w: number, h: number): number {
  const l = Math.min(x, x + w);
  const r = Math.max(x, x + w);
  const t = Math.min(y, y + h);
  const b = Math.max(y, y + h);
  const c = [
    { x: l, y: t },
    { x: r, y: t },
    { x: r, y: b },
    { x: l, y: b },
  ];
  return distToPolyline(p, c, true);
}

/**
 * The segment ab lengthened to the box's edges: beyond a when `back`, beyond b when `forward`.
 * A degenerate segment stays as it is.
 */
export function extendSegment(a: Pt, b: Pt, box: Box, back: boolean, forward: boolean): [Pt, Pt] {
  const q = SEGMENT;
  q[0] = a.x;
  q[1] = a.y;
  q[2] = b.x;
  q[3] = b.y;
  if (!extension(q, 0, box, back, forward)) return [a, b];
  const s = RANGE[0];
  const e = RANGE[1];
  return [
    { x: a.x + s * (b.x - a.x), y: a.y + s * (b.y - a.y) },
    { x: a.x + e * (b.x - a.x), y: a.y + e * (b.y - a.y) },
  ];
}

/**
 * `extendSegment` of the segment from (q[at], q[at + 1]) to (q[at + 2], q[at + 3]), its ends
 * written into `outA` and `outB` (the numbers come in a list: lines are lengthened again for
 * many drawings on every frame).
 */
export function extendInto(
  q: ArrayLike<number>,
  at: number,
  box: Box,
  back: boolean,
  forward: boolean,
  outA: Pt,
  outB: Pt,
): void {
  const ax = q[at];
  const ay = q[at + 1];
  const bx = q[at + 2];
  const by = q[at + 3];
  if (!extension(q, at, box, back, forward)) {
    outA.x = ax;
    outA.y = ay;
    outB.x = bx;
    outB.y = by;
    return;
  }
  const s = RANGE[0];
  const e = RANGE[1];
  outA.x = ax + s * (bx - ax);
  outA.y = ay + s * (by - ay);
  outB.x = ax + e * (bx - ax);
  outB.y = ay + e * (by - ay);
}

const SEGMENT = new Float64Array(4);
/** The parameters of the lengthened segment's ends, as `extension` found them. */
const RANGE = new Float64Array(2);

/**
 * The parameters of the lengthened segment's ends (0 at a, 1 at b) into RANGE; false when the
 * segment stays as it is (degenerate, or its line misses the box).
 */
function extension(
  q: ArrayLike<number>,
  at: number,
  box: Box,
  back: boolean,
  forward: boolean,
): boolean {
  const ax = q[at];
  const ay = q[at + 1];
  const dx = q[at + 2] - ax;
  const dy = q[at + 3] - ay;
  if (dx === 0 && dy === 0) return false;
  // the parameter range of the line inside the box (Liang–Barsky), one edge after another
  // (no closure: lines are extended for every drawing on every frame)
  let t0 = -Infinity;
  let t1 = Infinity;
  for (let edge = 0; edge < 4; edge++) {
    const p = edge === 0 ? -dx : edge === 1 ? dx : edge === 2 ? -dy : dy;
    const r =
      edge === 0
        ? ax - box.left
        : edge === 1
          ? box.right - ax
          : edge === 2
            ? ay - box.top
            : box.bottom - ay;
    if (p === 0) {
      if (r >= 0) continue;
      return false;
    }
    if (p < 0) t0 = Math.max(t0, r / p);
    else t1 = Math.min(t1, r / p);
  }
  if (t0 > t1) return false;
  RANGE[0] = back ? Math.min(0, t0) : 0;
  RANGE[1] = forward ? Math.max(1, t1) : 1;
  return true;
}

/** Distance from p to a primitive's outline, or 0 inside a filled area that may be hit. */
export function distToPrim(p: Pt, prim: Prim, near = Infinity): number {
  const filled = prim.t !== 'text' && !!prim.style?.fill;
  switch (prim.t) {
    case 'line':
      return distToSegment(p, prim.a, prim.b);
    case 'poly':
      if (filled && prim.closed && insidePolygon(p, prim.pts)) return 0;
      return distToPolyline(p, prim.pts, prim.closed, near);
    case 'ellipse':
      if (filled && insideEllipse(p, prim.c, prim.rx, prim.ry, prim.rot)) return 0;
      return distToEllipse(p, prim.c, prim.rx, prim.ry, prim.rot);
    case 'arc':
      return distToArc(p, prim.c, prim.r, prim.a0, prim.a1);
    case 'rect': {
      const inside =
        p.x >= Math.min(prim.x, prim.x + prim.w) &&
        p.x <= Math.max(prim.x, prim.x + prim.w) &&
        p.y >= Math.min(prim.y, prim.y + prim.h) &&
        p.y <= Math.max(prim.y, prim.y + prim.h);
      if (inside && filled) return 0;
      return distToRect(p, prim.x, prim.y, prim.w, prim.h);
    }
    case 'rects': {
      let best = Infinity;
      for (let k = 0; k + 3 < prim.rs.length; k += 4) {
        const x = prim.rs[k];
        const y = prim.rs[k + 1];
        const l = Math.min(x, x + prim.rs[k + 2]);
        const r = Math.max(x, x + prim.rs[k + 2]);
        const t = Math.min(y, y + prim.rs[k + 3]);
        const b = Math.max(y, y + prim.rs[k + 3]);
        const lim = Math.min(near, best);
        if (p.x < l - lim || p.x > r + lim || p.y < t - lim || p.y > b + lim) continue;
        if (p.x >= l && p.x <= r && p.y >= t && p.y <= b) return 0;
        best = Math.min(best, distToRect(p, l, t, r - l, b - t));
      }
      return best;
    }
    case 'segs':
      return segmentsDist(p, prim.xy, near);
    case 'image': {
      const inside =
        p.x >= prim.x && p.x <= prim.x + prim.w && p.y >= prim.y && p.y <= prim.y + prim.h;
      return inside ? 0 : distToRect(p, prim.x, prim.y, prim.w, prim.h);
    }
    case 'text':
      return Infinity;
  }
}

/** The primitive's rough bounding box (for culling and text hit boxes). */
export function primBounds(prim: Prim): Box {
  switch (prim.t) {
    case 'line':
      return box([prim.a, prim.b]);
    case 'poly':
      return box(prim.pts);
    case 'ellipse': {
      const r = Math.max(prim.rx, prim.ry);
      return { left: prim.c.x - r, right: prim.c.x + r, top: prim.c.y - r, bottom: prim.c.y + r };
    }
    case 'arc':
      return {
        left: prim.c.x - prim.r,
        right: prim.c.x + prim.r,
        top: prim.c.y - prim.r,
        bottom: prim.c.y + prim.r,
      };
    case 'rects': {
      const pts: Pt[] = [];
      for (let k = 0; k + 3 < prim.rs.length; k += 4)
        pts.push(
          { x: prim.rs[k], y: prim.rs[k + 1] },
          { x: prim.rs[k] + prim.rs[k + 2], y: prim.rs[k + 1] + prim.rs[k + 3] },
        );
      return pts.length ? box(pts) : { left: 0, top: 0, right: -1, bottom: -1 };
    }
    case 'segs': {
      const out = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
      const xy = prim.xy;
      const n = xy.length - (xy.length % 4);
      for (let k = 0; k < n; k += 2) {
        out.left = Math.min(out.left, xy[k]);
        out.right = Math.max(out.right, xy[k]);
        out.top = Math.min(out.top, xy[k + 1]);
        out.bottom = Math.max(out.bottom, xy[k + 1]);
      }
      return out;
    }
    case 'rect':
    case 'image':
      return box([
        { x: prim.x, y: prim.y },
        { x: prim.x + prim.w, y: prim.y + prim.h },
      ]);
    case 'text':
      return { left: prim.at.x, right: prim.at.x, top: prim.at.y, bottom: prim.at.y };
  }
}

/**
 * The box being grown: left, top, right, bottom. Numbers in a typed array are written in place,
 * never boxed, and boxes of any shape are read and written once.
 */
const acc = new Float64Array(4);

function load(b: Box): void {
  acc[0] = b.left;
  acc[1] = b.top;
  acc[2] = b.right;
  acc[3] = b.bottom;
}

function store(b: Box): void {
  b.left = acc[0];
  b.top = acc[1];
  b.right = acc[2];
  b.bottom = acc[3];
}

/** Empties the box being grown (inside out). */
function clear(): void {
  acc[0] = acc[1] = Infinity;
  acc[2] = acc[3] = -Infinity;
}

/** Whether the box grown so far meets `b` (as `boxesMeet`). */
function grownMeets(b: Box): boolean {
  return acc[0] <= b.right && acc[2] >= b.left && acc[1] <= b.bottom && acc[3] >= b.top;
}

/** Grows `b` to take in the primitive's bounding box (as `primBounds` gives it). */
export function growBy(b: Box, prim: Prim): void {
  load(b);
  grow(prim);
  store(b);
}

/** The box around `pts` and every primitive, in `out`. */
export function boundsOf(prims: readonly Prim[], pts: readonly Pt[], out: Box): Box {
  clear();
  for (let k = 0; k < pts.length; k++) take(pts[k].x, pts[k].y);
  for (let k = 0; k < prims.length; k++) grow(prims[k]);
  store(out);
  return out;
}

function grow(prim: Prim): void {
  switch (prim.t) {
    case 'line':
      take(prim.a.x, prim.a.y);
      take(prim.b.x, prim.b.y);
      return;
    case 'text':
      take(prim.at.x, prim.at.y);
      return;
    case 'poly': {
      // an empty outline's box is inside out, and taken as it is
      const pts = prim.pts;
      if (!pts.length) takeBox(primBounds(prim));
      // long lines (a VWAP over the bars in view): taken without a call per point
      for (let k = 0; k < pts.length; k++) {
        const x = pts[k].x;
        const y = pts[k].y;
        acc[0] = Math.min(acc[0], x);
        acc[2] = Math.max(acc[2], x);
        acc[1] = Math.min(acc[1], y);
        acc[3] = Math.max(acc[3], y);
      }
      return;
    }
    case 'ellipse': {
      const r = Math.max(prim.rx, prim.ry);
      take(prim.c.x - r, prim.c.y - r);
      take(prim.c.x + r, prim.c.y + r);
      return;
    }
    case 'arc':
      take(prim.c.x - prim.r, prim.c.y - prim.r);
      take(prim.c.x + prim.r, prim.c.y + prim.r);
      return;
    case 'rect':
    case 'image':
      take(prim.x, prim.y);
      take(prim.x + prim.w, prim.y + prim.h);
      return;
    case 'segs':
      // no segments: the inside out box of none, taken as it is (as for an empty outline)
      if (prim.xy.length < 4) takeBox(primBounds(prim));
      else takeSegmentEnds(prim.xy);
      return;
    default:
      takeBox(primBounds(prim));
  }
}

/** Takes both ends of every whole segment of a flat x0, y0, x1, y1 list. */
function takeSegmentEnds(xy: readonly number[]): void {
  const n = xy.length - (xy.length % 4);
  for (let k = 0; k < n; k += 2) {
    acc[0] = Math.min(acc[0], xy[k]);
    acc[2] = Math.max(acc[2], xy[k]);
    acc[1] = Math.min(acc[1], xy[k + 1]);
    acc[3] = Math.max(acc[3], xy[k + 1]);
  }
}

function takeBox(r: Box): void {
  take(r.left, r.top);
  take(r.right, r.bottom);
}

function take(x: number, y: number): void {
  acc[0] = Math.min(acc[0], x);
  acc[2] = Math.max(acc[2], x);
  acc[1] = Math.min(acc[1], y);
  acc[3] = Math.max(acc[3], y);
}

export function box(pts: readonly Pt[]): Box {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const p of pts) {
    left = Math.min(left, p.x);
    right = Math.max(right, p.x);
    top = Math.min(top, p.y);
    bottom = Math.max(bottom, p.y);
  }
  return { left, top, right, bottom };
}

export const boxesMeet = (a: Box, b: Box): boolean =>
  a.left <= b.right && a.right >= b.left && a.top <= b.bottom && a.bottom >= b.top;

const spanMeets = (a0: number, a1: number, lo: number, hi: number): boolean =>
  Math.min(a0, a1) <= hi && Math.max(a0, a1) >= lo;

/** Whether a primitive's bounding box meets `b` (as `boxesMeet(primBounds(prim), b)`, without building the box). */
export function primMeets(prim: Prim, b: Box): boolean {
  switch (prim.t) {
    case 'line':
      return (
        spanMeets(prim.a.x, prim.b.x, b.left, b.right) &&
        spanMeets(prim.a.y, prim.b.y, b.top, b.bottom)
      );
    case 'rect':
    case 'image':
      return (
        spanMeets(prim.x, prim.x + prim.w, b.left, b.right) &&
        spanMeets(prim.y, prim.y + prim.h, b.top, b.bottom)
      );
    case 'ellipse':
    case 'arc': {
      const r = prim.t === 'arc' ? prim.r : Math.max(prim.rx, prim.ry);
      const c = prim.c;
      return c.x - r <= b.right && c.x + r >= b.left && c.y - r <= b.bottom && c.y + r >= b.top;
    }
    case 'segs':
      clear();
      takeSegmentEnds(prim.xy);
      return grownMeets(b);
    case 'rects': {
      const rs = prim.rs;
      if (rs.length < 4) return boxesMeet(primBounds(prim), b);
      clear();
      for (let k = 0; k + 3 < rs.length; k += 4) {
        take(rs[k], rs[k + 1]);
        take(rs[k] + rs[k + 2], rs[k + 1] + rs[k + 3]);
      }
      return grownMeets(b);
    }
    default:
      return boxesMeet(primBounds(prim), b);
  }
}
