// Zoomed-out views draw one column per device pixel: thousands per frame. Collected here
// and stroked as one path of one-pixel vertical segments per colour, they cost a
// fraction of one canvas call per column and raster faster than many small rectangles.

/** The solid line dash (the canvas copies it, so one array serves every call). */
export const NO_DASH: readonly number[] = [];

export class SegmentBatch {
  private xy = new Float64Array(3 * 1024);
  private n = 0;

  get size(): number {
    return this.n;
  }

  /** A vertical segment at `x` from `y0` to `y1` (CSS pixels). */
  add(x: number, y0: number, y1: number): void {
    if (this.n * 3 + 3 > this.xy.length) {
      const next = new Float64Array(this.xy.length * 2);
      next.set(this.xy);
      this.xy = next;
    }
    const k = this.n * 3;
    this.xy[k] = x;
    this.xy[k + 1] = y0;
    this.xy[k + 2] = y1;
    this.n += 1;
  }

  /** Strokes the segments `width` wide in `color` and empties the batch. */
  stroke(ctx: CanvasRenderingContext2D, color: string, width: number): void {
    if (this.n === 0) return;
    const xy = this.xy;
    ctx.beginPath();
    for (let k = 0, end = this.n * 3; k < end; k += 3) {
      ctx.moveTo(xy[k], xy[k + 1]);
      ctx.lineTo(xy[k], xy[k + 2]);
    }
    ctx.strokeStyle = color;
    ctx.lineWidth = width;
    ctx.lineCap = 'butt';
    ctx.setLineDash(NO_DASH);
    ctx.stroke();
    this.n = 0;
  }
}
