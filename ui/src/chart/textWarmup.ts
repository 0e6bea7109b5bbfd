// The first text a page draws on a chart's canvas in each of the chart's typefaces costs a few
// milliseconds a typeface (the face is found and its glyphs are made for that kind of canvas),
// some 25 ms for the axes, their corner and the watermark together. Paid in the first frame
// with bars, that frame is late by as much; paid once while the first chart waits for its bars,
// it is off that frame. Every canvas of the page shares what the first one made.

import { CORNER_FONT, MAJOR_TIME_FONT, PRICE_FONT, TIME_FONT } from './layerAxes';
import { WATERMARK_FONT } from './layerGrid';

const FONTS = [PRICE_FONT, TIME_FONT, MAJOR_TIME_FONT, CORNER_FONT, WATERMARK_FONT];
/** The figures and signs of prices and times (the words of the chart's language are its own). */
const SAMPLE = '0123456789.,:-+%/·';

let warmed = false;

/**
 * Writes a sample in every chart typeface onto `ctx` and clears the canvas again in the same
 * task, so no frame shows it; only the page's first call does anything.
 */
export function warmChartText(ctx: CanvasRenderingContext2D): void {
  if (warmed) return;
  warmed = true;
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.textBaseline = 'top';
  for (const font of FONTS) {
    ctx.font = font;
    ctx.fillText(SAMPLE, 0, 0);
  }
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.restore();
}
