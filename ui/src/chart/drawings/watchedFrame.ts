// A frame that notes whether a painter read the view itself (the plot's edges, the bars in
// view, prices at rows, one-minute bars or images): such a layout holds only for the view it
// was made for, and cannot be moved to the next one. Lines lengthened to the plot's edges are
// noted instead, to be lengthened again in the next view.

import type { ChartText } from '../chartText';
import type { BarSource, Frame } from './frame';
import { extendInto, MovingPoint, type Box, type Pt } from './geometry';

/** A line lengthened to the plot's edges: how, and its drawn ends. */
export interface Extension {
  back: boolean;
  forward: boolean;
  outA: Pt;
  outB: Pt;
}

export class WatchedFrame implements Frame {
  private f!: Frame;
  /** Whether the layout read the view since `over`. */
  readView = false;
  /** Whether the layout read the bars since `over`. */
  readBars = false;
  /** The lines lengthened to the plot's edges since `over`, and their points as laid out. */
  readonly extensions: Extension[] = [];
  ends: number[] = [];

  /** Watches reads of `f` from now on. */
  over(f: Frame): this {
    this.f = f;
    this.readView = false;
    this.readBars = false;
    this.extensions.length = 0;
    this.ends.length = 0;
    return this;
  }

  extend(a: Pt, b: Pt, back: boolean, forward: boolean): [Pt, Pt] {
    const e: Extension = { back, forward, outA: new MovingPoint(), outB: new MovingPoint() };
    const at = this.ends.length;
    this.ends.push(a.x, a.y, b.x, b.y);
    extendInto(this.ends, at, this.f.plot, back, forward, e.outA, e.outB);
    this.extensions.push(e);
    return [e.outA, e.outB];
  }

  x(ms: number): number {
    return this.f.x(ms);
  }
  y(price: number): number {
    return this.f.y(price);
  }
  index(ms: number): number {
    return this.f.index(ms);
  }
  xOfIndex(i: number): number {
    return this.f.xOfIndex(i);
  }
  timeOfIndex(i: number): number {
    return this.f.timeOfIndex(i);
  }
  formatPrice(p: number): string {
    return this.f.formatPrice(p);
  }
  get text(): ChartText {
    return this.f.text;
  }
  get formatTime(): ((ms: number) => string) | undefined {
    return this.f.formatTime;
  }
  get barSpacing(): number {
    return this.f.barSpacing;
  }
  get precision(): number {
    return this.f.precision;
  }
  get log(): boolean {
    return this.f.log;
  }
  get bars(): BarSource {
    this.readBars = true;
    return this.f.bars;
  }

  get plot(): Box {
    this.readView = true;
    return this.f.plot;
  }
  get full(): Box {
    this.readView = true;
    return this.f.full;
  }
  get minuteBars(): BarSource | null | undefined {
    this.readView = true;
    return this.f.minuteBars;
  }
  priceAt(y: number): number {
    this.readView = true;
    return this.f.priceAt(y);
  }
  xToIndexApprox(x: number): number {
    this.readView = true;
    return this.f.xToIndexApprox(x);
  }
  image(key: string): CanvasImageSource | null {
    this.readView = true;
    return this.f.image(key);
  }
}
