// The drawings layer's canvas state as last set: a style is handed to the canvas only when it
// differs (every setter costs, even with the same value), and lines of one drawing that share
// a stroke style go out as one path with one stroke.

const NO_DASH: readonly number[] = [];

export class Pen {
  private alphaSet = NaN;
  private strokeSet = '';
  private widthSet = NaN;
  private dashSet: readonly number[] | null = null;
  private fillSet = '';
  private fontSet = '';
  private alignSet = '';
  private baselineSet = '';
  /** Whether a path is being gathered; its style is the one last set. */
  private gathering = false;

  constructor(readonly ctx: CanvasRenderingContext2D) {}

  alpha(a: number): void {
    if (a !== this.alphaSet) this.ctx.globalAlpha = this.alphaSet = a;
  }

  stroke(color: string, width: number, dash: readonly number[] = NO_DASH): void {
    const ctx = this.ctx;
    if (color !== this.strokeSet) ctx.strokeStyle = this.strokeSet = color;
    if (width !== this.widthSet) ctx.lineWidth = this.widthSet = width;
    if (dash !== this.dashSet && !sameDash(dash, this.dashSet)) ctx.setLineDash(dash as number[]);
    this.dashSet = dash;
  }

  fill(color: string): void {
    if (color !== this.fillSet) this.ctx.fillStyle = this.fillSet = color;
  }

  /** Font, alignment and baseline of the next text. */
  text(font: string, align: CanvasTextAlign, baseline: CanvasTextBaseline): void {
    const ctx = this.ctx;
    if (font !== this.fontSet) ctx.font = this.fontSet = font;
    if (align !== this.alignSet) ctx.textAlign = this.alignSet = align;
    if (baseline !== this.baselineSet) ctx.textBaseline = this.baselineSet = baseline;
  }

  /**
   * Opens a path for strokes of this style, or keeps the open one when its style is the same:
   * the caller adds its subpath, and the path is stroked once when the style changes or on
   * `flush`.
   */
  gather(color: string, width: number, dash: readonly number[], alpha: number): void {
    if (
      this.gathering &&
      color === this.strokeSet &&
      width === this.widthSet &&
      alpha === this.alphaSet &&
      (dash === this.dashSet || sameDash(this.dashSet, dash))
    )
      return;
    this.flush();
    this.alpha(alpha);
    this.stroke(color, width, dash);
    this.ctx.beginPath();
    this.gathering = true;
  }

  /** Strokes the gathered path, if any. Anything else drawn must call this first. */
  flush(): void {
    if (!this.gathering) return;
    this.ctx.stroke();
    this.gathering = false;
  }
}

function sameDash(a: readonly number[] | null, b: readonly number[] | null): boolean {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) if (a[k] !== b[k]) return false;
  return true;
}
