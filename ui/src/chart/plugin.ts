// The seam for whatever is drawn on the drawings or overlay layer and may take the
// pointer: a plug-in gets a read-only view of the chart, draws on its layer, may claim a
// pointer-down with a gesture (or decline, and the engine pans), may set the cursor, and
// keys its picture so that an unchanged key and an unchanged view draw nothing again.

import type { ChartText } from './chartText';
import type { ChartTheme } from './theme';
import type { CrosshairState, Layer, PaneBox } from './types';

/** The chart as a plug-in sees it. Coordinates are CSS pixels of the chart's container. */
export interface ChartView {
  /** x of a time: between bars interpolated, outside the data extrapolated by the bar interval. */
  timeToX(ms: number): number;
  xToTime(x: number): number;
  /** The bar at or before a time (−1 before the first bar). */
  barAt(ms: number): number;
  indexToX(index: number): number;
  xToIndex(x: number): number;
  barCount(): number;
  barTime(index: number): number;
  /** y of a price in a pane (the main pane unless named). */
  priceToY(price: number, pane?: string): number;
  yToPrice(y: number, pane?: string): number;
  /** A price as the pane's axis writes it. */
  formatPrice(price: number, pane?: string): string;
  /** A price rounded to the digits the main scale shows for it. */
  roundPrice(price: number): number;
  panes(): readonly PaneBox[];
  plotWidth(): number;
  plotHeight(): number;
  pixelRatio(): number;
  theme(): ChartTheme;
  /** The interface's words and dates. */
  text(): ChartText;
  crosshair(): Readonly<CrosshairState>;
  invalidate(level: Layer): void;
}

/** A pointer drag a plug-in claimed: it gets the moves and the end. */
export interface Gesture {
  move(x: number, y: number, e: PointerEvent): void;
  /** `cancelled` when the pointer was lost rather than released. */
  end(x: number, y: number, e: PointerEvent, cancelled: boolean): void;
  /** Whether a drawing is being edited (in compact mode its layer gets a canvas of its own). */
  editing?(): boolean;
}

export interface ChartPlugin {
  /** DRAWINGS or OVERLAY. */
  readonly layer: Layer;
  attach(view: ChartView): void;
  detach(): void;
  draw(ctx: CanvasRenderingContext2D): void;
  /** A gesture for a pointer-down on the plot, or null to leave it to the engine. */
  pointerDown?(x: number, y: number, e: PointerEvent): Gesture | null;
  /** The cursor over a plot point, or null for the engine's. */
  cursor?(x: number, y: number): string | null;
  /**
   * What the plug-in's picture depends on besides the view; '' while it draws nothing.
   * The engine draws the layer again when a key or the view changed.
   */
  stateKey?(): string;
}
