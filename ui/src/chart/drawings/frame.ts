// What a family painter sees of the chart: time and shown price to screen and back, the plot
// box, the bars (for the volume and study kinds) and the decoded images.

import { extendSegment, type Box, type Prim, type Pt } from './geometry';
import type { ChartText } from '../chartText';
import type { DrawingObject } from './model';
import type { PaintScratch } from './scratch';

/** The chart's bars as the painters read them. */
export interface BarSource {
  readonly length: number;
  /** What stays the same while the bars are the same buffer (caches key on it). */
  readonly key?: object;
  /** Changes whenever a bar changes. */
  readonly revision?: number;
  /** Changes when the bars are replaced or older ones come in front (indices move). */
  readonly history?: number;
  time(i: number): number;
  open(i: number): number;
  high(i: number): number;
  low(i: number): number;
  close(i: number): number;
  volume(i: number): number;
}

export interface Frame {
  x(ms: number): number;
  y(price: number): number;
  priceAt(y: number): number;
  /** The fractional bar index of a time (the core's placement rule). */
  index(ms: number): number;
  xOfIndex(i: number): number;
  /** The fractional bar index at an x. */
  xToIndexApprox(x: number): number;
  timeOfIndex(i: number): number;
  /** The main pane's plot. */
  plot: Box;
  /** Every pane's plot together (vertical lines cross them all). */
  full: Box;
  barSpacing: number;
  /** Price as the axis writes it. */
  formatPrice(p: number): string;
  /** Decimal places of the price scale. */
  precision: number;
  log: boolean;
  bars: BarSource;
  /** Bars of one minute for volume profiles with the "minute" source, when the pane has them. */
  minuteBars?: BarSource | null;
  /** A decoded image by key, null while it is not (yet) there. */
  image(key: string): CanvasImageSource | null;
  /** The interface's words: the labels painters write. */
  text: ChartText;
  /** Time zone aware duration and date text are the pane's; painters use these. */
  formatTime?(ms: number): string;
  /**
   * The segment ab lengthened to the plot's edges (as `extendSegment` over `plot`), when the
   * frame follows such lines from one view to the next; painters call `extendToPlot`.
   */
  extend?(a: Pt, b: Pt, back: boolean, forward: boolean): [Pt, Pt];
}

/** The segment ab lengthened to the plot's edges: beyond a when `back`, beyond b when `forward`. */
export const extendToPlot = (f: Frame, a: Pt, b: Pt, back: boolean, forward: boolean): [Pt, Pt] =>
  f.extend ? f.extend(a, b, back, forward) : extendSegment(a, b, f.plot, back, forward);

/** One drawing as its painter gets it: anchor prices already shown ones. */
export interface PaintInput {
  d: DrawingObject;
  /** The anchors on screen. */
  pts: Pt[];
  f: Frame;
  /** Selected, hovered or being placed: extra labels are drawn. */
  active: boolean;
  selected: boolean;
  draft: boolean;
  /** Lists the layout may reuse from the drawing's last layout. */
  scratch?: PaintScratch;
}

export type Painter = (input: PaintInput) => Prim[];

/** A rough text width for layout and hit boxes (no canvas here). */
export const textWidth = (text: string, size = 12): number => {
  let w = 0;
  for (const line of text.split('\n')) w = Math.max(w, [...line].length * size * 0.6);
  return w;
};
