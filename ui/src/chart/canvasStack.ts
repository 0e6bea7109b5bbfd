// The four layer canvases stacked in the container. In compact mode (a pane among several)
// the layers are composed on one shared canvas; the drawings layer moves to a canvas of its
// own only while a drawing is being edited, and the overlay only while the crosshair or the
// read-out box is shown, so an idle pane holds one canvas and a moving crosshair does not
// repaint the candles.

export class CanvasStack {
  /** The canvas of each layer; in compact mode only the attached ones are in the page. */
  readonly canvases: HTMLCanvasElement[] = [];
  private ctxs: CanvasRenderingContext2D[] = [];
  compact: boolean;
  /** The canvas each layer is drawn on (an index into `canvases`). */
  private layerCanvas = [0, 1, 2, 3];
  private attached = [false, false, false, false];
  private width = 0;
  private height = 0;
  private ratio = 1;
  /** Whether each canvas holds nothing: sized and not drawn on since, or cleared. */
  private blank = [true, true, true, true];

  constructor(
    private readonly container: HTMLElement,
    compact: boolean,
  ) {
    this.compact = compact;
    for (let i = 0; i < 4; i += 1) {
      const c = document.createElement('canvas');
      c.className = `kx-chart-layer kx-chart-layer-${i}`;
      // Input goes to the container, whichever canvases are attached.
      c.style.cssText =
        'position:absolute;left:0;top:0;width:100%;height:100%;pointer-events:none;';
      c.width = 0;
      c.height = 0;
      this.canvases.push(c);
      this.ctxs.push(c.getContext('2d')!);
    }
  }

  /** Whether `layer` has a canvas of its own this frame. */
  ownCanvas(layer: number): boolean {
    return this.layerCanvas[layer] === layer;
  }

  /** Whether two layers are drawn on the same canvas this frame. */
  shared(a: number, b: number): boolean {
    return this.layerCanvas[a] === this.layerCanvas[b];
  }

  /**
   * Puts each layer on its canvas for this frame and attaches or detaches canvases to match.
   * Returns whether anything moved (then every layer has to be drawn again).
   */
  arrange(drawingEdited: boolean, overlayShown: boolean): boolean {
    const next = this.compact ? [0, 0, drawingEdited ? 2 : 0, overlayShown ? 3 : 0] : [0, 1, 2, 3];
    let changed = false;
    for (let i = 0; i < 4; i += 1) {
      if (next[i] !== this.layerCanvas[i]) changed = true;
      const want = next[i] === i;
      if (want === this.attached[i]) continue;
      changed = true;
      this.attach(i, want);
    }
    this.layerCanvas = next;
    return changed;
  }

  /** Adds a canvas in layer order, sized to the view, or takes it out and frees its pixels. */
  private attach(i: number, on: boolean): void {
    const c = this.canvases[i];
    this.attached[i] = on;
    if (!on) {
      c.remove();
      c.width = 0;
      c.height = 0;
      return;
    }
    this.sizeCanvas(i);
    const above = this.canvases.find((_, k) => k > i && this.attached[k]);
    this.container.insertBefore(c, above ?? null);
  }

  /** Takes a new view size: every attached canvas is sized again (and blank). */
  resize(width: number, height: number, ratio: number): void {
    this.width = width;
    this.height = height;
    this.ratio = ratio;
    for (let i = 0; i < 4; i += 1) if (this.attached[i]) this.sizeCanvas(i);
  }

  private sizeCanvas(i: number): void {
    const c = this.canvases[i];
    c.width = Math.round(this.width * this.ratio);
    c.height = Math.round(this.height * this.ratio);
    // A canvas is blank after it is sized.
    this.blank[i] = true;
  }

  /** The context a layer is drawn with this frame. */
  context(layer: number): CanvasRenderingContext2D {
    return this.ctxs[this.layerCanvas[layer]];
  }

  /**
   * The context of a layer in CSS pixels; the lowest layer on a canvas clears it. A blank
   * canvas is not cleared: clearing writes every pixel, and a canvas the page has not drawn on
   * yet would be given its whole buffer for it, which the compositor then takes whole.
   */
  begin(layer: number): CanvasRenderingContext2D {
    const ctx = this.context(layer);
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    if (this.ownCanvas(layer)) {
      if (!this.blank[layer]) ctx.clearRect(0, 0, this.width, this.height);
      this.blank[layer] = false;
    }
    return ctx;
  }

  /** Clears a layer's own canvas, when it holds anything: nothing is drawn on it this frame. */
  clear(layer: number): void {
    if (!this.ownCanvas(layer) || this.blank[layer]) return;
    this.begin(layer);
    this.blank[layer] = true;
  }

  /** Every attached canvas, bottom to top (for a snapshot). */
  attachedCanvases(): HTMLCanvasElement[] {
    return this.canvases.filter((_, i) => this.attached[i]);
  }

  remove(): void {
    for (const c of this.canvases) c.remove();
  }
}
