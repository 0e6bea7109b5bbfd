// Painting helpers the layers share: device-pixel snapping and columns, the line path that
// breaks at missing values, the boxed axis label, and the batches of one-pixel columns that
// zoomed-out views are stroked with.

import type { ChartPriceScale, StraightY, TimeScale } from './scales';
import { SegmentBatch } from './segments';
import { MONO_FONT } from './theme';

export { NO_DASH } from './segments';

/** A CSS coordinate moved to the centre of its device pixel (crisp one-pixel lines). */
export function snap(v: number, ratio: number): number {
  return (Math.round(v * ratio) + 0.5) / ratio;
}

/** The CSS x of the centre of device column `col`. */
export function colX(col: number, ratio: number): number {
  return (col + 0.5) / ratio;
}

/**
 * A price scale's price→y for one frame: one multiply-add per price while the scale is a line
 * in the price, else the scale's own `priceToY`. Taken again each frame, before its first use.
 */
export class FramePriceY implements StraightY {
  origin = 0;
  slope = 0;
  private straight = false;
  private scale: ChartPriceScale | null = null;
  /** The scale's mode, top, bottom, height and base when the line was found. */
  private mode = '';
  private readonly takenAt = new Float64Array(4);

  take(s: ChartPriceScale): this {
    const k = this.takenAt;
    // Panes' indicators share their pane's scale: the line is found once per frame.
    if (
      s === this.scale &&
      s.mode === this.mode &&
      k[0] === s.top &&
      k[1] === s.bottom &&
      k[2] === s.height &&
      k[3] === s.base
    )
      return this;
    this.scale = s;
    this.mode = s.mode;
    k[0] = s.top;
    k[1] = s.bottom;
    k[2] = s.height;
    k[3] = s.base;
    this.straight = s.straightY(this);
    return this;
  }

  y(price: number): number {
    return this.straight ? (price - this.origin) * this.slope : this.scale!.priceToY(price);
  }
}

/** Calls back once per device-pixel column with the range of bars in it. */
export function forEachColumn(
  time: TimeScale,
  ratio: number,
  from: number,
  to: number,
  fn: (col: number, a: number, z: number) => void,
): void {
  let col = Math.floor(time.indexToX(from) * ratio);
  let start = from;
  for (let i = from + 1; i <= to + 1; i += 1) {
    const c = i <= to ? Math.floor(time.indexToX(i) * ratio) : Infinity;
    if (c !== col) {
      fn(col, start, i - 1);
      col = c;
      start = i;
    }
  }
}

/**
 * Adds a line through the values of bars `from`..`to` to `path` (bar `i`'s value at
 * `values[i - off]`), lifting the pen where a value is missing (and, on a log scale, where it
 * is not positive).
 */
export function gappedLine(
  path: Path2D | CanvasRenderingContext2D,
  values: Float64Array,
  off: number,
  from: number,
  to: number,
  time: TimeScale,
  py: FramePriceY,
  log: boolean,
): void {
  let pen = false;
  for (let i = from; i <= to; i += 1) {
    const v = values[i - off];
    if (!Number.isFinite(v) || (log && v <= 0)) {
      pen = false;
      continue;
    }
    if (pen) path.lineTo(time.indexToX(i), py.y(v));
    else path.moveTo(time.indexToX(i), py.y(v));
    pen = true;
  }
}

/** A 20 px high label box with `text` in the number font, left-aligned at or centred on `x`. */
export function drawLabel(
  ctx: CanvasRenderingContext2D,
  text: string,
  x: number,
  y: number,
  bg: string,
  fg: string,
  align: 'left' | 'center',
): void {
  ctx.font = `11px ${MONO_FONT}`;
  const w = ctx.measureText(text).width + 12;
  const left = align === 'left' ? x : x - w / 2;
  ctx.fillStyle = bg;
  ctx.fillRect(left, y - 10, w, 20);
  ctx.fillStyle = fg;
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, left + 6, y);
}

/** Up to four colours of one-pixel columns, collected per frame and stroked together. */
export class ColumnBatches {
  readonly segs = [new SegmentBatch(), new SegmentBatch(), new SegmentBatch(), new SegmentBatch()];

  stroke(ctx: CanvasRenderingContext2D, colors: readonly string[], ratio: number): void {
    colors.forEach((c, k) => this.segs[k].stroke(ctx, c, 1 / ratio));
  }
}
