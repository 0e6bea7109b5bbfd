// The canvas chart engine of one pane, as its owner sees it. Behind this façade: the model
// (bars, time scale, pane stack, held series, crosshair), the canvas stack (compact mode),
// one painter per layer, the input router, and the plug-ins drawn on the drawings and
// overlay layers (plan lines, bridge markers, the replay pick). Layers are redrawn at most
// once per display frame, only those invalidated.

import type { ColumnarBars } from '../packets/packets';
import type { BufferBar } from './buffer';
import { bridgeChartMarkers, MarkersPlugin } from './markers';
import { CanvasStack } from './canvasStack';
import { DrawingsKey } from './drawingsKey';
import { LiveKey } from './liveKey';
import * as crosshair from './crosshair';
import { indicatorAt } from './hitTest';
import { HistoryPrefetch } from './history';
import { ChartInput, type InputHost } from './input';
import { renderGrid } from './layerGrid';
import { FrameClock, statsBoxShown, type FrameStats } from './layerStats';
import { ChartModel } from './model';
import { ColumnBatches } from './paint';
import { PlanLinesPlugin } from './planLines';
import { centreOn, centreTime, chartView } from './view';
import type { ChartPlugin } from './plugin';
import { updateRanges } from './ranges';
import { renderData, renderDrawings, renderOverlay } from './render';
import type { ReplayData } from './replay';
import { ReplayPickPlugin } from './replayPick';
import { captureSnapshot } from './snapshot';
import type { ScaleMode } from './scales';
import { ChartData, type ReportedVolumes } from './series';
import type { ChartText } from './chartText';
import { chartFramesHeld, whenChartFramesFree } from './firstPaint';
import { warmChartText } from './textWarmup';
import { chartTheme, type ChartTheme } from './theme';
import {
  ALL,
  DATA,
  DRAWINGS,
  GRID,
  LAYER_BIT,
  LIVE,
  OVERLAY,
  type BridgeMarker,
  type BridgeStudy,
  type CandleStyle,
  type ChartIndicatorSpec,
  type CompareSeries,
  type CrosshairState,
  type EngineEvents,
  type HeldIndicator,
  type IndicatorHit,
  type LegendValue,
  type LiveUpdate,
  type MagnetMode,
  type Pane,
  type PaneBox,
  type PlanLine,
  type PlanLineHandlers,
  type Readout,
  type SessionBand,
} from './types';

export * from './types';
export type { ChartPlugin, ChartView, Gesture } from './plugin';
export { formatCompact } from './scales';

export class ChartEngine {
  readonly events: EngineEvents = {};
  readonly container: HTMLElement;
  private readonly m: ChartModel;
  private readonly data: ChartData;
  private readonly stack: CanvasStack;
  private readonly input: ChartInput;
  private readonly history: HistoryPrefetch;
  private readonly clock = new FrameClock();
  private readonly cols = new ColumnBatches();
  private readonly planPlugin = new PlanLinesPlugin();
  private readonly bridgePlugin = new MarkersPlugin();
  private readonly pickPlugin: ReplayPickPlugin;
  /** The plug-ins in drawing order; the topmost is offered the pointer first. */
  private plugins: ChartPlugin[] = [];
  private dirty = ALL;
  private raf = 0;
  private destroyed = false;
  private lastCentre = NaN;
  private readoutRevision = -1;
  /** The view and plug-in state of this frame, and those the drawings layer was last drawn for. */
  private readonly drawingsKey = new DrawingsKey();
  private readonly drawingsShown = new DrawingsKey();
  /** What the last bar and the quote show in this frame, and as the data layer was last drawn. */
  private readonly liveKey = new LiveKey();
  private readonly liveShown = new LiveKey();
  private resize: ResizeObserver | null = null;
  /** The container's layout size at the last measure. */
  private measured = [0, 0];
  // Made once: a pan frame makes no closures.
  private readonly onFrame = (now: number) => this.frame(now);
  /** The cancel of a wait for the window's first paint (see firstPaint.ts); null when none. */
  private awaitingFrames: (() => void) | null = null;
  private barsDrawnAt: number | null = null;
  /** Set once the chart may draw before the window's first paint (see firstPaint.ts). */
  private drawsBeforeWindow = false;
  private readonly onFramesFree = () => {
    this.awaitingFrames = null;
    if (this.destroyed) return;
    // The chart has not drawn yet (its frames were held): its grid canvas takes the page's
    // first text, which its first frame clears and draws over anyway (see textWarmup.ts).
    warmChartText(this.stack.context(0));
    if (!this.raf) this.raf = requestAnimationFrame(this.onFrame);
  };
  private readonly statsNow = () => this.stats();
  /** Each layer's painter, by layer index. */
  private readonly painters: ReadonlyArray<() => void> = [
    () => renderGrid(this.m, this.stack.begin(0)),
    () => renderData(this.m, this.stack, this.cols),
    () => {
      const key = this.drawingsKey;
      if (renderDrawings(this.m, this.stack, this.plugins, key.drawn))
        this.drawingsShown.copyFrom(key);
    },
    () => renderOverlay(this.m, this.stack, this.plugins, this.statsNow),
  ];

  constructor(container: HTMLElement, opts: { compact?: boolean; text?: ChartText } = {}) {
    this.container = container;
    this.m = new ChartModel(this.events, (f) => this.invalidate(f));
    if (opts.text) {
      this.m.text = opts.text;
      this.m.labels.setText(opts.text);
    }
    this.data = new ChartData(this.m);
    this.history = new HistoryPrefetch(this.m.time);
    container.classList.add('kx-chart-engine');
    this.stack = new CanvasStack(container, opts.compact === true);
    this.pickPlugin = new ReplayPickPlugin((t) => this.events.replayPicked?.(t));
    for (const p of [this.bridgePlugin, this.planPlugin, this.pickPlugin]) this.addPlugin(p);
    // The test builds reach the engine through its container.
    if (__NUVOR_ENGINE_HANDLE__)
      (container as unknown as { __kxEngine: ChartEngine }).__kxEngine = this;
    this.input = new ChartInput(this.inputHost(), container);
    this.stack.arrange(false, false);
    this.resize = new ResizeObserver(() => this.measure());
    this.resize.observe(container);
    this.measure();
  }

  destroy(): void {
    this.destroyed = true;
    if (this.raf) cancelAnimationFrame(this.raf);
    this.awaitingFrames?.();
    this.awaitingFrames = null;
    this.resize?.disconnect();
    this.input.destroy();
    for (const p of this.plugins) p.detach();
    this.stack.remove();
  }

  // ---- plug-ins

  /** Adds a plug-in above the others on its layer. */
  addPlugin(plugin: ChartPlugin): void {
    this.plugins.push(plugin);
    plugin.attach(chartView(this.m, (f) => this.invalidate(f)));
    this.invalidate(plugin.layer);
  }

  removePlugin(plugin: ChartPlugin): void {
    const i = this.plugins.indexOf(plugin);
    if (i < 0) return;
    this.plugins.splice(i, 1);
    plugin.detach();
    this.invalidate(plugin.layer);
  }

  private inputHost(): InputHost {
    return {
      m: this.m,
      plugins: () => this.plugins,
      invalidate: (f) => this.invalidate(f),
      panBy: (dx) => this.panBy(dx),
      indicatorAt: (x, y) => this.indicatorAt(x, y),
      resetHeights: () => this.resetHeights(),
      autoScale: (p) => this.autoScale(p.id),
      resetTime: () => {
        this.m.time.reset();
        this.invalidate(ALL);
      },
      emitScaleState: (p) => this.events.scaleState?.({ mode: p.scale.mode, auto: p.scale.auto }),
    };
  }

  // ---- model, read by the owner and the tests

  get buffer() {
    return this.m.buffer;
  }

  get time() {
    return this.m.time;
  }

  get canvases(): HTMLCanvasElement[] {
    return this.stack.canvases;
  }

  get crosshair(): CrosshairState {
    return this.m.crosshair;
  }

  /** The pane stack (main first) with its scales and ticks. */
  get panes(): readonly Pane[] {
    return this.m.panes;
  }

  /** The indicators as held, with their value arrays. */
  get indicators(): readonly HeldIndicator[] {
    return this.m.indicators;
  }

  get compares(): readonly CompareSeries[] {
    return this.m.compares;
  }

  /** The extended-hours bands as drawn, by time. */
  get bands(): readonly SessionBand[] {
    return this.m.bands;
  }

  get candleStyle(): CandleStyle {
    return this.m.candleStyle;
  }

  set candleStyle(style: CandleStyle) {
    this.m.candleStyle = style;
  }

  get magnet(): MagnetMode {
    return this.m.magnet;
  }

  set magnet(mode: MagnetMode) {
    this.m.magnet = mode;
  }

  /**
   * Lets the chart draw without waiting for the window's first paint: for bars that came with the
   * window's start, which the window's first frame then shows.
   */
  drawBeforeWindowPaint(): void {
    if (this.drawsBeforeWindow) return;
    this.drawsBeforeWindow = true;
    if (this.awaitingFrames) {
      this.awaitingFrames();
      this.onFramesFree();
    }
  }

  /** When the chart first drew bars (the end of that frame, on the page's clock), or null. */
  get firstBarsDrawnAt(): number | null {
    return this.barsDrawnAt;
  }

  get framesDrawn(): number {
    return this.clock.framesDrawn;
  }

  /** Whether a frame has been asked for and not drawn yet (held ones included). */
  get frameDue(): boolean {
    return this.raf !== 0 || this.awaitingFrames !== null;
  }

  get compact(): boolean {
    return this.stack.compact;
  }

  /** Compact mode: one shared canvas while idle (for panes of a multi-pane workspace). */
  setCompact(on: boolean): void {
    if (on === this.stack.compact) return;
    this.stack.compact = on;
    this.invalidate(ALL);
  }

  get priceAxisWidth(): number {
    return this.m.priceAxisWidth;
  }

  get plotWidth(): number {
    return this.m.plotWidth;
  }

  get plotHeight(): number {
    return this.m.plotHeight;
  }

  mainPane(): Pane {
    return this.m.mainPane();
  }

  paneBoxes(): PaneBox[] {
    return this.m.paneBoxes();
  }

  /** Indicator values at a bar (the legend's read-out). */
  indicatorValuesAt(index: number): LegendValue[] {
    return this.m.indicatorValuesAt(index);
  }

  /**
   * Takes the container's layout size: the CSS pixels the canvases fill and the owner's
   * overlays (legend rows at the pane boxes) are placed in, whatever transform is above.
   */
  private measure(): void {
    const el = this.container;
    this.measured = [el.clientWidth, el.clientHeight];
    const w = Math.max(140, el.clientWidth);
    const h = Math.max(90, el.clientHeight);
    if (!this.m.resize(w, h, window.devicePixelRatio || 1)) return;
    this.stack.resize(this.m.width, this.m.height, this.m.ratio);
    this.m.layout();
    this.invalidate(ALL);
  }

  // ---- scheduling

  invalidate(flags: number): void {
    this.dirty |= flags;
    if (this.raf || this.destroyed || this.awaitingFrames) return;
    if (chartFramesHeld() && !this.drawsBeforeWindow)
      this.awaitingFrames = whenChartFramesFree(this.onFramesFree);
    else this.raf = requestAnimationFrame(this.onFrame);
  }

  private frame(now: number): void {
    this.raf = 0;
    if (this.destroyed) return;
    const m = this.m;
    const started = performance.now();
    // A size change the resize observer has not reported yet is taken before drawing.
    const el = this.container;
    if (el.clientWidth !== this.measured[0] || el.clientHeight !== this.measured[1]) this.measure();
    this.input.stepInertia(now);
    const n = m.buffer.length;
    m.time.count = n;
    if (this.dirty & (GRID | DATA) && this.events.historyNeeded && n > 0) this.checkHistory(now);
    if (updateRanges(m, now, (this.dirty & GRID) !== 0)) this.dirty |= GRID | DATA | OVERLAY;
    if (crosshair.reproject(m)) this.dirty |= OVERLAY;
    if (this.data.hasBridgeStudies) this.data.syncBridge();
    const key = this.drawingsKey;
    key.take(m, this.plugins);
    if (key.drawn && !key.equals(this.drawingsShown)) this.dirty |= DRAWINGS;
    const overlayShown = m.crosshair.visible || statsBoxShown(m);
    if (this.stack.arrange(this.input.editing, overlayShown)) this.dirty = ALL;
    // A changed last bar or quote is drawn when it changes what the data layer was drawn with
    // (other frames leave that unknown, so the next live change after them is drawn).
    const liveTaken = (this.dirty & LIVE) !== 0;
    if (liveTaken) {
      this.liveKey.take(m);
      if (!this.liveKey.equals(this.liveShown)) this.dirty |= DATA;
    }
    let flags = this.dirty & ALL;
    this.dirty = 0;
    // The overlay's last-price line and value labels follow the data.
    if (flags & DATA) {
      flags |= OVERLAY;
      if (liveTaken) this.liveShown.copyFrom(this.liveKey);
      else this.liveShown.exact = false;
    }
    // A canvas cannot take one layer off again: a change of any layer on a shared canvas
    // redraws every layer on it, the lowest one clearing it.
    for (let i = 0; i < 4; i += 1)
      if (flags & LAYER_BIT[i])
        for (let k = 0; k < 4; k += 1) if (this.stack.shared(k, i)) flags |= LAYER_BIT[k];
    for (let i = 0; i < 4; i += 1) if (flags & LAYER_BIT[i]) this.timed(i, this.painters[i]);
    if (flags) this.clock.record(started, now);
    if (flags & DATA && n > 0 && this.barsDrawnAt === null) this.barsDrawnAt = performance.now();
    this.emitCentre();
    if (!m.crosshair.visible && m.buffer.revision !== this.readoutRevision) {
      this.readoutRevision = m.buffer.revision;
      crosshair.emitReadout(m);
    }
    let animating = this.input.inertiaActive;
    for (let k = 0; k < m.panes.length; k += 1) animating ||= m.panes[k].scale.animating;
    if (animating) this.invalidate(GRID | DATA | OVERLAY);
  }

  /** Draws one layer from the context's default state, so layers sharing a canvas do not
   * pass styles on to each other. */
  private timed(layer: number, fn: () => void): void {
    const t = performance.now();
    const ctx = this.stack.context(layer);
    ctx.save();
    fn();
    ctx.restore();
    this.clock.layerMs[layer] = performance.now() - t;
  }

  /** Frame statistics of the last 120 frames. */
  stats(): FrameStats {
    return this.clock.stats(this.data.tickTimes);
  }

  /** Clears the frame statistics (used by the performance read-out and benchmarks). */
  resetStats(): void {
    this.clock.reset();
  }

  // ---- data

  setBars(bars: ColumnarBars, opts: { resetView?: boolean; marketRevision?: number } = {}): void {
    this.data.setBars(bars, opts);
  }

  clearBars(): void {
    this.data.clearBars();
  }

  /** Older bars in front; the view stays on the same bars. */
  prependBars(bars: ColumnarBars): number {
    return this.data.prependBars(bars);
  }

  /** The volumes the source reported where they differ from the bars' (`[[time, volume], …]`). */
  setReportedVolumes(volumes: ReportedVolumes | null | undefined): void {
    this.data.setReportedVolumes(volumes);
    // The read-out is sent again with them.
    this.readoutRevision = -1;
  }

  upsertBar(bar: BufferBar, update: LiveUpdate = {}): boolean {
    return this.data.upsertBar(bar, update);
  }

  setSessionBands(bands: SessionBand[] | null | undefined): void {
    this.data.setSessionBands(bands ?? []);
  }

  setIndicators(list: ChartIndicatorSpec[], keepValues = false): void {
    this.data.setIndicators(list, keepValues);
  }

  /** Marks an indicator snapshot as loading: live points are held until it arrives. */
  beginIndicatorSnapshot(): void {
    this.data.beginIndicatorSnapshot();
  }

  applyIndicatorValues(
    series: Array<{ valueRef: string; values: ArrayLike<number> }>,
    marketRevision = 0,
  ): void {
    this.data.applyIndicatorValues(series, marketRevision);
  }

  get appliedIndicatorRevision(): number {
    return this.data.appliedIndicatorRevision;
  }

  setWarmupBars(n: number): void {
    this.history.warmupBars = Math.max(0, n);
  }

  // ---- settings

  setTheme(mode: 'dark' | 'light', redUp: boolean): void {
    this.m.theme = chartTheme(mode, redUp);
    this.invalidate(ALL);
  }

  get currentTheme(): ChartTheme {
    return this.m.theme;
  }

  /** The words and dates of the canvas, in the interface's language. */
  setText(text: ChartText): void {
    if (text.lang === this.m.text.lang && text.t === this.m.text.t) return;
    this.m.text = text;
    this.m.labels.setText(text);
    this.m.tickView.fill(NaN);
    this.invalidate(ALL);
  }

  setTimezone(tz: string): void {
    this.m.labels.setTimezone(tz);
    this.m.tickView.fill(NaN);
    this.invalidate(ALL);
  }

  setWatermark(text: string): void {
    this.m.watermark = text;
    this.invalidate(GRID);
  }

  setCandleStyle(style: CandleStyle): void {
    this.m.candleStyle = style;
    this.invalidate(DATA);
  }

  setMagnetMode(mode: MagnetMode): void {
    this.m.magnet = mode;
  }

  setScaleMode(mode: ScaleMode): void {
    const main = this.m.mainPane().scale;
    main.setMode(mode);
    this.events.scaleState?.({ mode, auto: main.auto });
    this.invalidate(ALL);
  }

  setPrecision(p: number): void {
    this.m.precision = Math.min(10, Math.max(0, Math.round(p)));
    this.m.layout();
    this.invalidate(ALL);
  }

  setShowVolume(on: boolean): void {
    this.m.showVolume = on;
    this.m.updateMargins();
    this.invalidate(ALL);
  }

  setScalePriceOnly(on: boolean): void {
    this.m.scalePriceOnly = on;
    this.invalidate(ALL);
  }

  get latestQuote(): number | null {
    return this.m.latestQuotePrice;
  }

  setLatestQuote(price: number | null): void {
    if (price === this.m.latestQuotePrice) return;
    this.m.latestQuotePrice = price;
    this.invalidate(LIVE);
  }

  /** Compared symbols drawn over the main plot as percentage change from the first bar in view. */
  setCompareSeries(list: CompareSeries[]): void {
    this.m.compares = list.filter((c) => c.count > 0);
    this.invalidate(ALL);
  }

  /** Draws the series of these value references in the magnet colour, lines 2 px wider. */
  setHighlightedRefs(refs: Iterable<string>): void {
    this.m.highlighted = new Set(refs);
    this.invalidate(DATA);
  }

  setShowStats(on: boolean): void {
    this.m.showStats = on;
    this.invalidate(OVERLAY);
  }

  resetView(): void {
    this.m.time.reset();
    for (const p of this.m.panes) p.scale.auto = true;
    this.invalidate(ALL);
  }

  fitContent(): void {
    this.m.time.fitContent();
    this.invalidate(ALL);
  }

  autoScale(paneId = 'main'): void {
    const p = this.m.paneById(paneId);
    p?.scale.returnToAuto(performance.now());
    if (p) this.events.scaleState?.({ mode: p.scale.mode, auto: true });
    this.invalidate(ALL);
  }

  /** A pane's auto scale on (as `autoScale`) or off, keeping the range it shows now. */
  setAutoScale(paneId: string, on: boolean): void {
    if (on) return this.autoScale(paneId);
    const p = this.m.paneById(paneId);
    if (!p) return;
    p.scale.holdRange();
    this.events.scaleState?.({ mode: p.scale.mode, auto: false });
    this.invalidate(ALL);
  }

  resetHeights(): void {
    this.m.resetHeights();
    this.invalidate(ALL);
  }

  setPaneCollapsed(id: string, collapsed: boolean): void {
    const p = this.m.paneById(id);
    if (!p || id === 'main') return;
    p.collapsed = collapsed;
    this.m.layout();
    this.invalidate(ALL);
  }

  get maximizedPane(): string | null {
    return this.m.maximized;
  }

  /** Whether a pane's price scale follows the data. */
  isAutoScale(paneId = 'main'): boolean {
    return this.m.paneById(paneId)?.scale.auto ?? true;
  }

  setPaneMaximized(id: string | null): void {
    this.m.maximized = id && id !== 'main' ? id : null;
    this.m.layout();
    this.invalidate(ALL);
  }

  // ---- history prefetch

  /** Records the network time of an earlier page. */
  notePageTime(ms: number): void {
    this.history.notePageTime(ms);
  }

  historyThreshold(now = performance.now()): number {
    return this.history.threshold(now);
  }

  historyRequestSize(): number {
    return this.history.requestSize(performance.now());
  }

  /** Pages to prefetch, 1 to 3, from how fast the user scrolls back. */
  prefetchLookahead(): number {
    return this.history.lookahead(performance.now());
  }

  private checkHistory(now: number): void {
    if (this.history.wanted(now)) this.events.historyNeeded?.(this.m.buffer.timestamps[0]);
  }

  /** Whether the view still wants older bars. */
  needsHistory(): boolean {
    return this.m.buffer.length > 0 && this.history.wanted(performance.now());
  }

  set listensForHistory(on: boolean) {
    this.m.time.constrainToHistory = on;
  }

  private panBy(dx: number): void {
    this.m.time.pan(dx);
    this.history.noteScroll(dx, performance.now());
  }

  get inertiaActive(): boolean {
    return this.input.inertiaActive;
  }

  // ---- bridge studies and plan lines

  /** The local bridge's studies and markers (both empty to clear them). */
  setBridgeStudies(studies: BridgeStudy[], markers: BridgeMarker[]): void {
    this.bridgePlugin.set(bridgeChartMarkers(markers));
    this.data.setBridgeStudies(studies);
  }

  /** Plan levels on the main plot, with what a click or a drag on one of them does. */
  setPlanLines(lines: PlanLine[], handlers: PlanLineHandlers = {}): void {
    this.planPlugin.set(lines, handlers);
  }

  /** The indicator series nearest a plot point (lines 7 px, dots and markers 11 px, columns inside). */
  indicatorAt(x: number, y: number): IndicatorHit | null {
    return indicatorAt(this.m, x, y);
  }

  // ---- crosshair and viewport

  readoutAt(i: number): Readout {
    return crosshair.readoutAt(this.m, i);
  }

  /** The kind of the session band holding `time` ("REGULAR" outside every band). */
  sessionKindAt(time: number): string {
    return this.m.sessionKindAt(time);
  }

  crosshairTimeText(ms: number): string {
    return this.m.labels.crosshairText(ms);
  }

  /** A bar's time as the user reads it: the date alone for a daily or longer bar. */
  barTimeText(ms: number, daily: boolean): string {
    return this.m.labels.barTimeText(ms, daily);
  }

  /** Shows another pane's crosshair at `time` (null clears it). */
  setExternalCrosshair(time: number | null, force = false): void {
    crosshair.setExternalCrosshair(this.m, time, force);
  }

  /** Centres the view on `time` (unless the user is dragging). */
  setExternalViewportCenter(time: number): void {
    if (this.input.dragging || this.m.buffer.length === 0) return;
    centreOn(this.m, time);
    this.lastCentre = time;
    this.invalidate(ALL);
  }

  /** The time at the middle of the plot. */
  centreTime(): number {
    return centreTime(this.m);
  }

  private emitCentre(): void {
    if (!this.events.viewportCenter) return;
    const t = this.centreTime();
    if (!Number.isFinite(t)) return;
    if (Number.isFinite(this.lastCentre) && Math.abs(t - this.lastCentre) < 1) return;
    this.lastCentre = t;
    this.events.viewportCenter(t);
  }

  // ---- replay

  /** In pick mode a click on the plot picks a bar instead of panning. */
  setReplayPickMode(on: boolean): void {
    this.pickPlugin.setOn(on);
  }

  get replayPickMode(): boolean {
    return this.pickPlugin.on;
  }

  /** A copy of the bars and indicator values, to replay from and restore afterwards. */
  exportReplay(): ReplayData {
    return this.data.exportReplay();
  }

  /** Shows the first `count` bars of `data` (and a partial bar after them), the newest in view. */
  showReplay(data: ReplayData, count: number, partial: BufferBar | null = null): void {
    this.data.showReplay(data, count, partial);
    this.readoutRevision = -1;
  }

  /** Puts back what `exportReplay` took. */
  restoreReplay(data: ReplayData): void {
    this.showReplay(data, data.bars.count);
  }

  /** All layers on one canvas with an optional caption, as a PNG data URL. */
  captureSnapshot(caption?: string): string | null {
    return captureSnapshot(this.m, this.stack.attachedCanvases(), caption);
  }
}
