// Moving the geometry of a drawing laid out for one view onto another view of the same bars
// and bar spacing: a pan shifts every x, a price refit maps every y through one multiply-add.
// The coordinates as laid out are kept, so moves never add up rounding errors.

import { boundsOf, extendInto, MovingPoint, type Box, type Prim, type Pt } from './geometry';
import type { Placed } from './hit';
import type { Extension } from './watchedFrame';

/** Where the view puts bars and prices: x = x0 + bar × dx, y = ya × price + yb. */
export interface ViewMap {
  x0: number;
  /** The bar spacing (the same in every view a layout is moved to). */
  dx: number;
  ya: number;
  yb: number;
}

/** The coordinates of one laid-out drawing, as laid out, and where to write them back. */
export class LaidOut {
  private pts: Pt[] = [];
  /** Rectangles and images: x, y, w, h each. */
  private boxes: Array<{ x: number; y: number; w: number; h: number }> = [];
  private ellipses: Array<{ ry: number }> = [];
  /** Flat x, y lists (segments) and x, y, w, h lists (rectangles). */
  private segs: number[][] = [];
  private rects: number[][] = [];
  private base: Float64Array = new Float64Array(0);
  private seen = new Set<object>();
  private bounds: Box | null = null;
  private extensions: Extension[] = [];
  /** The extended lines' points as laid out, and as moved: ax, ay, bx, by each. */
  private ends: Float64Array = new Float64Array(0);
  private moved: Float64Array = new Float64Array(0);
  private plot: Box = { left: 0, top: 0, right: 0, bottom: 0 };
  private placed: Placed | null = null;
  private anchors: readonly Pt[] = [];
  private pending = false;
  view: ViewMap = { x0: 0, dx: 0, ya: 1, yb: 0 };

  /**
   * Notes the geometry of `placed` as laid out for `view`, with the lines it lengthened to the
   * edges of `plot` (the plot stays the same in every view the geometry is moved to). Its
   * coordinates are taken at the first move (a zoom lays everything out again on every frame).
   */
  note(
    placed: Placed,
    anchors: readonly Pt[],
    view: ViewMap,
    extensions: readonly Extension[],
    ends: readonly number[],
    plot: Box,
  ): void {
    this.placed = placed;
    this.anchors = anchors;
    this.extensions.length = 0;
    this.extensions.push(...extensions);
    if (this.ends.length < ends.length) {
      this.ends = new Float64Array(ends.length);
      this.moved = new Float64Array(ends.length);
    }
    this.ends.set(ends);
    this.plot.left = plot.left;
    this.plot.top = plot.top;
    this.plot.right = plot.right;
    this.plot.bottom = plot.bottom;
    this.view.x0 = view.x0;
    this.view.dx = view.dx;
    this.view.ya = view.ya;
    this.view.yb = view.yb;
    this.pending = true;
  }

  /** Takes the coordinates as laid out, when not taken yet. */
  ready(): this {
    if (!this.pending) return this;
    this.pending = false;
    const placed = this.placed as Placed;
    const { prims, handles } = placed;
    this.round = prims.some((p) => p.t === 'ellipse' || p.t === 'arc');
    this.texts = prims.some((p) => p.t === 'text');
    // the bounds of all but the lengthened lines' ends, which are taken in again after a move
    const bounds = this.extensions.length ? this.boundsBeside(placed, this.anchors) : placed.bounds;
    this.bounds = placed.bounds;
    this.pts.length = this.boxes.length = this.ellipses.length = 0;
    this.segs.length = this.rects.length = 0;
    this.seen.clear();
    for (const p of prims) this.takePrim(p);
    for (const h of handles) this.point(h.pt);
    this.seen.clear();
    let n = this.pts.length * 2 + this.boxes.length * 4 + this.ellipses.length + 4;
    for (const s of this.segs) n += s.length;
    for (const r of this.rects) n += r.length;
    if (this.base.length < n) this.base = new Float64Array(n);
    const b = this.base;
    let k = 0;
    for (const p of this.pts) {
      b[k++] = p.x;
      b[k++] = p.y;
    }
    for (const r of this.boxes) {
      b[k++] = r.x;
      b[k++] = r.y;
      b[k++] = r.w;
      b[k++] = r.h;
    }
    for (const e of this.ellipses) b[k++] = e.ry;
    for (const s of this.segs) for (let j = 0; j < s.length; j++) b[k++] = s[j];
    for (const r of this.rects) for (let j = 0; j < r.length; j++) b[k++] = r[j];
    this.boundsAt = k;
    b[k++] = bounds.left;
    b[k++] = bounds.top;
    b[k++] = bounds.right;
    b[k] = bounds.bottom;
    return this;
  }

  /** Where the bounds (without the lengthened lines' ends) stand in `base`. */
  private boundsAt = 0;
  private readonly probe = new Float64Array(4);
  private readonly probeA: Pt = new MovingPoint();
  private readonly probeB: Pt = new MovingPoint();

  /**
   * Whether the geometry, moved to `view`, would have bounds that meet `box`, told from its
   * bounds and lengthened lines alone (cheap: nothing is moved). Always true for round shapes,
   * whose bounds are measured again after a move.
   */
  reaches(view: ViewMap, box: Box): boolean {
    this.ready();
    if (this.round) return true;
    const dx = view.x0 - this.view.x0;
    const sy = view.ya / this.view.ya;
    const ty = view.yb - sy * this.view.yb;
    const b = this.base;
    const k = this.boundsAt;
    const y0 = sy * b[k + 1] + ty;
    const y1 = sy * b[k + 3] + ty;
    if (
      b[k] + dx <= box.right &&
      b[k + 2] + dx >= box.left &&
      Math.min(y0, y1) <= box.bottom &&
      Math.max(y0, y1) >= box.top
    )
      return true;
    const ends = this.ends;
    const q = this.probe;
    const outA = this.probeA;
    const outB = this.probeB;
    for (let i = 0; i < this.extensions.length; i++) {
      const e = this.extensions[i];
      const at = 4 * i;
      q[0] = ends[at] + dx;
      q[1] = sy * ends[at + 1] + ty;
      q[2] = ends[at + 2] + dx;
      q[3] = sy * ends[at + 3] + ty;
      extendInto(q, 0, this.plot, e.back, e.forward, outA, outB);
      if (
        Math.min(outA.x, outB.x) <= box.right &&
        Math.max(outA.x, outB.x) >= box.left &&
        Math.min(outA.y, outB.y) <= box.bottom &&
        Math.max(outA.y, outB.y) >= box.top
      )
        return true;
    }
    return false;
  }

  /**
   * After `reaches(view, box)` said no: the bar-0 positions `x0` between which a pan of `view`
   * (the same price map) keeps it so, as [lo, hi] into `out`, open at both ends. Each lengthened
   * line is taken as the whole line through its ends (it can reach no further), so the range
   * is never wider than the truth.
   */
  missesWhilePanned(view: ViewMap, box: Box, out: Float64Array): void {
    const s0 = view.x0 - this.view.x0;
    const sy = view.ya / this.view.ya;
    const ty = view.yb - sy * this.view.yb;
    let lo = -Infinity;
    let hi = Infinity;
    let inside = false;
    /** Takes in the pans [p, q] (relative to the noted view) at which something reaches `box`. */
    const hitWhen = (p: number, q: number) => {
      if (q < s0) lo = Math.max(lo, q);
      else if (p > s0) hi = Math.min(hi, p);
      else inside = true;
    };
    const b = this.base;
    const k = this.boundsAt;
    const y0 = sy * b[k + 1] + ty;
    const y1 = sy * b[k + 3] + ty;
    if (Math.min(y0, y1) <= box.bottom && Math.max(y0, y1) >= box.top)
      hitWhen(box.left - b[k + 2], box.right - b[k]);
    const ends = this.ends;
    for (let i = 0; i < this.extensions.length; i++) {
      const at = 4 * i;
      const ax = ends[at];
      const ay = sy * ends[at + 1] + ty;
      const dx = ends[at + 2] - ax;
      const dy = sy * ends[at + 3] + ty - ay;
      if (dy === 0) {
        // a level line reaches the box at any pan or at none; a point, as it passes
        if (ay >= box.top && ay <= box.bottom) {
          if (dx === 0) hitWhen(box.left - ax, box.right - ax);
          else inside = true;
        }
        continue;
      }
      // where the whole line crosses the box's rows, and the pans that bring that into it
      const xa = ax + ((box.top - ay) / dy) * dx;
      const xb = ax + ((box.bottom - ay) / dy) * dx;
      hitWhen(box.left - Math.max(xa, xb), box.right - Math.min(xa, xb));
    }
    if (inside || !(lo < hi)) {
      out[0] = out[1] = NaN;
      return;
    }
    out[0] = this.view.x0 + lo;
    out[1] = this.view.x0 + hi;
  }

  /** Whether it has lines lengthened to the plot's edges. */
  get lengthens(): boolean {
    return this.extensions.length > 0;
  }

  /**
   * Whether the bounds are to be measured again after a move: the boxes of ellipses and arcs
   * (as wide as they are tall) do not move with the view.
   */
  get reclips(): boolean {
    return this.round;
  }

  private beside: Box = { left: 0, top: 0, right: 0, bottom: 0 };

  /**
   * The bounds with each lengthened line's ends put at its first point: that point lies on the
   * line as drawn, so these bounds with the drawn ends taken in are the bounds.
   */
  private boundsBeside(placed: Placed, anchors: readonly Pt[]): Box {
    const saved: number[] = [];
    const ends = this.ends;
    this.extensions.forEach((e, i) => {
      saved.push(e.outA.x, e.outA.y, e.outB.x, e.outB.y);
      e.outA.x = e.outB.x = ends[4 * i];
      e.outA.y = e.outB.y = ends[4 * i + 1];
    });
    boundsOf(placed.prims, anchors, this.beside);
    this.extensions.forEach((e, i) => {
      e.outA.x = saved[4 * i];
      e.outA.y = saved[4 * i + 1];
      e.outB.x = saved[4 * i + 2];
      e.outB.y = saved[4 * i + 3];
    });
    return this.beside;
  }
  private round = false;
  /** Whether the layout holds texts (they keep their distance in pixels from their points). */
  texts = false;

  /** Writes the geometry as it falls in `view` (same bars and bar spacing). */
  moveTo(view: ViewMap): void {
    const dx = view.x0 - this.view.x0;
    const sy = view.ya / this.view.ya;
    const ty = view.yb - sy * this.view.yb;
    const b = this.base;
    let k = 0;
    const pts = this.pts;
    for (let i = 0; i < pts.length; i++) {
      const p = pts[i];
      p.x = b[k++] + dx;
      p.y = sy * b[k++] + ty;
    }
    const boxes = this.boxes;
    for (let i = 0; i < boxes.length; i++) {
      const r = boxes[i];
      r.x = b[k++] + dx;
      r.y = sy * b[k++] + ty;
      r.w = b[k++];
      r.h = sy * b[k++];
    }
    const ellipses = this.ellipses;
    for (let i = 0; i < ellipses.length; i++) ellipses[i].ry = sy * b[k++];
    const ends = this.ends;
    const moved = this.moved;
    const extensions = this.extensions;
    for (let i = 0; i < extensions.length; i++) {
      const e = extensions[i];
      const at = 4 * i;
      moved[at] = ends[at] + dx;
      moved[at + 1] = sy * ends[at + 1] + ty;
      moved[at + 2] = ends[at + 2] + dx;
      moved[at + 3] = sy * ends[at + 3] + ty;
      extendInto(moved, at, this.plot, e.back, e.forward, e.outA, e.outB);
    }
    const segs = this.segs;
    for (let i = 0; i < segs.length; i++) {
      const s = segs[i];
      for (let j = 0; j < s.length; j += 2) {
        s[j] = b[k++] + dx;
        s[j + 1] = sy * b[k++] + ty;
      }
    }
    const rects = this.rects;
    for (let i = 0; i < rects.length; i++) {
      const r = rects[i];
      for (let j = 0; j + 3 < r.length; j += 4) {
        r[j] = b[k++] + dx;
        r[j + 1] = sy * b[k++] + ty;
        r[j + 2] = b[k++];
        r[j + 3] = sy * b[k++];
      }
    }
    const o = this.bounds as Box;
    o.left = b[k++] + dx;
    o.top = sy * b[k++] + ty;
    o.right = b[k++] + dx;
    o.bottom = sy * b[k] + ty;
    for (let i = 0; i < extensions.length; i++) {
      const { outA, outB } = extensions[i];
      o.left = Math.min(o.left, outA.x, outB.x);
      o.right = Math.max(o.right, outA.x, outB.x);
      o.top = Math.min(o.top, outA.y, outB.y);
      o.bottom = Math.max(o.bottom, outA.y, outB.y);
    }
  }

  /** Whether `o` is met for the first time (points and lists may be shared). */
  private first(o: object): boolean {
    if (this.seen.has(o)) return false;
    this.seen.add(o);
    return true;
  }

  private point(p: Pt): void {
    if (this.first(p)) this.pts.push(p);
  }

  private list(into: number[][], xs: number[]): void {
    if (this.first(xs)) into.push(xs);
  }

  private takePrim(p: Prim): void {
    switch (p.t) {
      case 'line':
        this.point(p.a);
        this.point(p.b);
        return;
      case 'poly':
        for (const q of p.pts) this.point(q);
        return;
      case 'text':
        this.point(p.at);
        return;
      case 'ellipse':
        this.point(p.c);
        if (this.first(p)) this.ellipses.push(p);
        return;
      case 'arc':
        this.point(p.c);
        return;
      case 'rect':
      case 'image':
        if (this.first(p)) this.boxes.push(p);
        return;
      case 'segs':
        this.list(this.segs, p.xy);
        return;
      case 'rects':
        this.list(this.rects, p.rs);
        return;
    }
  }
}
