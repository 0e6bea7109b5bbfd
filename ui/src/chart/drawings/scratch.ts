// Points a painter keeps from one layout of a drawing to the next, so a long line over the
// bars (a VWAP) is laid out again without new objects on every frame.

import type { Pt } from './geometry';

/** A list of points filled in order; its points are reused by the next fill. */
export class PointList {
  private pool: Pt[] = [];
  readonly pts: Pt[] = [];
  private n = 0;

  /** Empties the list for a new fill. */
  reset(): this {
    this.n = 0;
    return this;
  }

  add(x: number, y: number): void {
    let p = this.pool[this.n];
    if (p) {
      p.x = x;
      p.y = y;
    } else this.pool.push((p = { x, y }));
    this.pts[this.n++] = p;
  }

  get length(): number {
    return this.n;
  }

  /** The points added since the reset (the same array on every fill). */
  done(): Pt[] {
    this.pts.length = this.n;
    return this.pts;
  }
}

/** The reusable lists of one drawing's layout, by slot. */
export class PaintScratch {
  private lists: PointList[] = [];
  private flat: number[][] = [];
  /** Anything else a painter keeps from one layout of the drawing to the next. */
  kept: unknown = undefined;

  /** List `slot`, emptied. */
  list(slot: number): PointList {
    return (this.lists[slot] ??= new PointList()).reset();
  }

  /** Number list `slot` holding `n` numbers (whatever was written last). */
  numbers(slot: number, n: number): number[] {
    const xs = (this.flat[slot] ??= []);
    xs.length = n;
    return xs;
  }
}

/** Number list `slot` of `scratch` holding `n` numbers, or a new one when the layout keeps none. */
export const numbersOf = (scratch: PaintScratch | undefined, slot: number, n: number): number[] =>
  scratch ? scratch.numbers(slot, n) : new Array<number>(n);

/** List `slot` of `scratch`, or a new list when the layout keeps none. */
export const pointList = (scratch: PaintScratch | undefined, slot: number): PointList =>
  scratch ? scratch.list(slot) : new PointList();
