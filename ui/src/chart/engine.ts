// The canvas chart engine of one pane: bars in a columnar buffer, a time scale, a main
// price scale and one per indicator sub-pane, four stacked canvas layers redrawn at
// most once per display frame, and the pointer, wheel and double-click input.
//
// In compact mode (a pane among several) the layers are composed on one shared canvas;
// the drawings layer moves to a canvas of its own only while a drawing is being edited,
// and the overlay only while the crosshair or the read-out box is shown, so an idle pane
// holds one canvas and a moving crosshair does not repaint the candles.

import type { ColumnarBars } from '../packets/packets';
import { ChartBarBuffer, floorIn, type BufferBar } from './buffer';
import { headOf, type ReplayData } from './replay';
import { newSubPaneWeight, paneHeights, type StackPane } from './paneStack';
import {
  ChartPriceScale,
  DEFAULT_BAR_SPACING,
  DEFAULT_RIGHT_OFFSET,
  formatCompact,
  linearTicks,
  logTicks,
  pricePrecisionFor,
  TimeScale,
  type ScaleMode,
} from './scales';
import { SegmentBatch } from './segments';
import { chartTheme, MONO_FONT, SANS_FONT, type ChartTheme } from './theme';

export type CandleStyle = 'SOLID' | 'HOLLOW' | 'HEIKIN_ASHI' | 'LINE' | 'AREA';
export type MagnetMode = 'OFF' | 'WEAK' | 'STRONG';
export type PlotType =
  | 'LINE'
  | 'HISTOGRAM'
  | 'VOLUME_BAR'
  | 'DOT'
  | 'MARKER_ABOVE'
  | 'MARKER_BELOW'
  | 'STRUCTURE'
  | 'HIDDEN';

export interface ScaleHint {
  includeZero?: boolean;
  pinZero?: boolean;
  softMin?: number;
  softMax?: number;
  precision?: number;
  compact?: boolean;
}

export interface ChartSeriesSpec {
  outputKey: string;
  valueRef: string;
  plot: PlotType;
  color: string;
  lineWidth?: number;
  dash?: number[];
  /** Text beside markers ("MARKER_ABOVE" / "MARKER_BELOW"). */
  label?: string;
}

export interface ChartIndicatorSpec {
  instanceId: string;
  kind: string;
  paneId: string;
  visible: boolean;
  showLabels?: boolean;
  scaleBinding?: 'SHARED' | 'OWN_SCALE' | 'NO_SCALE';
  scaleHint?: ScaleHint;
  referenceLines?: Array<{ value: number; solid?: boolean; color?: string }>;
  /** A filled strip between two values (an oscillator's overbought and oversold levels). */
  referenceBand?: { high: number; low: number; color?: string };
  /** A fill between two outputs, by output key (a channel's upper and lower line). */
  bandFill?: { upper: string; lower: string; color: string };
  series: ChartSeriesSpec[];
}

interface HeldSeries extends ChartSeriesSpec {
  values: Float64Array;
}

interface HeldIndicator extends Omit<ChartIndicatorSpec, 'series'> {
  series: HeldSeries[];
  /** The series in drawing order: columns, then lines and dots, then markers. */
  ordered: HeldSeries[];
  /** The indicator's own price scale ("OWN_SCALE" on the main pane). */
  ownScale: ChartPriceScale | null;
}

const plotOrder = (t: PlotType) =>
  t === 'VOLUME_BAR' || t === 'HISTOGRAM' ? 0 : t === 'LINE' || t === 'DOT' ? 1 : 2;

/** A compared symbol: its closes by bar time, drawn over the main plot. */
export interface CompareSeries {
  symbolId: string;
  label: string;
  color: string;
  times: Float64Array;
  closes: Float64Array;
  count: number;
}

/** The indicator series under a point; `valueRef` only for kinds a plan condition can use. */
export interface IndicatorHit {
  instanceId: string;
  outputKey: string;
  valueRef: string | null;
}

const REFERENCE_KINDS = new Set([
  'RSI',
  'MACD',
  'EMA',
  'SMA',
  'WMA',
  'VWAP',
  'BOLL',
  'SUPERTREND',
  'EMA_RIBBON',
  'SESSION_HL',
  'DONCHIAN',
  'VOL',
  'KDJ',
  'ATR',
  'OBV',
  'ADX',
]);

/** A level drawn across the main plot (a trade plan's entry, stop or target). */
export interface PlanLine {
  id: string;
  price: number;
  color: string;
  label?: string;
  dashed?: boolean;
  /** Whether dragging the line changes its price. */
  draggable?: boolean;
}

export interface PlanLineHandlers {
  click?: (line: PlanLine) => void;
  /** Called on release with the price the line was dragged to, rounded to the scale precision. */
  drag?: (line: PlanLine, price: number) => void;
}

/** A study of the local bridge service: line series over the price pane or in a pane of its own. */
export interface BridgeStudy {
  id: string;
  name: string;
  placement: 'MAIN' | 'SUB_PANE' | string;
  series: Array<{
    key: string;
    label: string;
    color: string;
    lineWidth?: number;
    lineDash?: number[] | null;
    points: Array<[number, number]>;
  }>;
}

export interface BridgeMarker {
  time: number;
  price: number;
  label: string;
  side?: string;
}

/** The colours of compared symbols, by position (cycling). */
export const COMPARE_COLORS = ['#f59e0b', '#a855f7', '#ec4899', '#38bdf8'];

export interface SessionBand {
  kind: string;
  startMs: number;
  endMs: number;
}

export interface Readout {
  index: number;
  /** "PRE", "POST", "OVERNIGHT" inside a session band of that kind, else "REGULAR". */
  sessionKind: string;
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
  reportedVolume: number | null;
  compressed: boolean;
  change: number;
  changePct: number;
  up: boolean;
}

export interface CrosshairState {
  visible: boolean;
  x: number;
  y: number;
  rawX: number;
  rawY: number;
  index: number;
  price: number;
  time: number;
  snapped: boolean;
  field: 'O' | 'H' | 'L' | 'C' | null;
  paneId: string | null;
  remote: boolean;
}

export interface EngineEvents {
  readout?: (r: Readout | null) => void;
  crosshair?: (c: { visible: boolean; time: number; index: number }) => void;
  viewportCenter?: (time: number) => void;
  historyNeeded?: (firstTime: number) => void;
  scaleState?: (s: { mode: ScaleMode; auto: boolean }) => void;
  paneLayout?: (panes: PaneBox[]) => void;
  /** In replay pick mode: the time of the bar clicked. */
  replayPicked?: (time: number) => void;
  /** A context menu on a plotted indicator series, at page coordinates. */
  indicatorMenu?: (m: IndicatorHit & { clientX: number; clientY: number }) => void;
  /** A double-click on a plotted indicator series. */
  indicatorOpen?: (m: IndicatorHit) => void;
  /** A context menu on a price axis, at page coordinates. */
  priceAxisMenu?: (m: { paneId: string; clientX: number; clientY: number }) => void;
}

export interface PaneBox {
  id: string;
  top: number;
  height: number;
  collapsed: boolean;
  maximized: boolean;
}

export interface LegendValue {
  instanceId: string;
  paneId: string;
  values: Array<{ outputKey: string; color: string; value: number }>;
}

export interface LiveUpdate {
  points?: Array<{ valueRef: string; value: number | null }>;
  marketRevision?: number;
  sessionKind?: string | null;
  reportedVolume?: number | null;
}

interface Pane extends StackPane {
  top: number;
  height: number;
  scale: ChartPriceScale;
  ticks: number[];
}

export const GRID = 1;
export const DATA = 2;
export const DRAWINGS = 4;
export const OVERLAY = 8;
export const ALL = 15;

/** The invalidation flag of each layer, by layer index. */
const LAYER_BIT = [GRID, DATA, DRAWINGS, OVERLAY];

const PRICE_AXIS = 86;
const PRICE_AXIS_WIDE = 102;
const TIME_AXIS = 28;
const MAGNET_PX = 16;
const STAT_FRAMES = 120;

/** Newer in a wrapping revision counter: a difference between 1 and half the range − 1. */
export function revisionNewer(next: number, current: number, bits: number): boolean {
  const range = 2 ** bits;
  const d = (((next - current) % range) + range) % range;
  return d >= 1 && d <= range / 2 - 1;
}

/** The height of a main-pane volume bar above the knee, compressed logarithmically. */
export function compressVolume(v: number, knee: number): number {
  if (!(knee > 0) || v <= knee) return v;
  const l = Math.log(v / knee);
  return knee * (1 + l / (1 + l));
}

export class ChartEngine {
  readonly buffer = new ChartBarBuffer(4096);
  readonly time = new TimeScale();
  readonly events: EngineEvents = {};
  readonly container: HTMLElement;
  /** The canvas of each layer; in compact mode only the attached ones are in the page. */
  readonly canvases: HTMLCanvasElement[] = [];
  private ctxs: CanvasRenderingContext2D[] = [];
  private compactMode = false;
  /** The canvas each layer is drawn on (an index into `canvases`). */
  private layerCanvas = [0, 1, 2, 3];
  private attached = [false, false, false, false];
  private panes: Pane[] = [];
  private maximized: string | null = null;
  private indicators: HeldIndicator[] = [];
  private theme: ChartTheme = chartTheme('dark', false);
  private tz = 'UTC';
  private fmt: Intl.DateTimeFormat;
  private watermark = '';
  private bands: SessionBand[] = [];
  candleStyle: CandleStyle = 'SOLID';
  magnet: MagnetMode = 'WEAK';
  private showVolume = true;
  private scalePriceOnly = true;
  private precision = 2;
  private latestQuotePrice: number | null = null;
  private showStats = false;
  private width = 0;
  private height = 0;
  private ratio = 1;
  private dirty = ALL;
  private raf = 0;
  private destroyed = false;
  private snapshotRevision = 0;
  private indicatorRevision = 0;
  private indicatorLoading = false;
  private pendingPoints = new Map<number, Array<{ valueRef: string; value: number | null }>>();
  private warmupBars = 0;
  private pageMs = 800;
  private scrollSpeed = 0;
  private scrollAt = 0;
  private lastCentre = NaN;
  private readoutRevision = -1;
  private timeTicks: Array<{ index: number; label: string; major: boolean }> = [];
  private tickKey = '';
  crosshair: CrosshairState = {
    visible: false,
    x: 0,
    y: 0,
    rawX: 0,
    rawY: 0,
    index: -1,
    price: NaN,
    time: NaN,
    snapped: false,
    field: null,
    paneId: null,
    remote: false,
  };
  private externalTime: number | null = null;
  private drag: {
    kind: 'pan' | 'price' | 'time' | 'separator' | 'pick' | 'plan';
    plan?: { line: PlanLine; moved: boolean; price: number; startY: number };
    x: number;
    y: number;
    pane?: Pane;
    sep?: number;
    samples: Array<[number, number]>;
  } | null = null;
  private inertia: { v: number; at: number } | null = null;
  private hoverSeparator = -1;
  // Frame statistics.
  framesDrawn = 0;
  private frameTimes = new Float64Array(STAT_FRAMES);
  private frameCount = 0;
  private lastFrameAt = 0;
  private intervals = new Float64Array(STAT_FRAMES);
  private intervalCount = 0;
  private layerMs = [0, 0, 0, 0];
  private tickTimes: number[] = [];
  private resize: ResizeObserver | null = null;
  private cleanup: Array<() => void> = [];
  // Zoomed-out columns, one batch per colour (see segments.ts).
  private segs = [new SegmentBatch(), new SegmentBatch(), new SegmentBatch(), new SegmentBatch()];
  /** Value references drawn highlighted (a focused signal's references). */
  private highlighted = new Set<string>();
  private drawingsBlank = false;
  private planLines: PlanLine[] = [];
  /** Bridge studies as series the engine draws beside the indicators (not in the legend). */
  private bridge: HeldIndicator[] = [];
  private bridgeStudies: BridgeStudy[] = [];
  private bridgeMarkers: BridgeMarker[] = [];
  private bridgeKey = '';
  /** The indicators and the bridge studies, in drawing order. */
  private drawnList: HeldIndicator[] = [];
  private planHandlers: PlanLineHandlers = {};
  /** Main-scale state the drawings layer was last drawn for. */
  private drawingsKey = '';
  private compares: CompareSeries[] = [];
  private replayPick = false;
  private compareLabels: Array<{ y: number; text: string; color: string }> = [];

  constructor(container: HTMLElement, opts: { compact?: boolean } = {}) {
    this.container = container;
    this.fmt = this.makeFormat();
    container.classList.add('kx-chart-engine');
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
    this.compactMode = opts.compact === true;
    this.panes = [this.newPane('main', 1)];
    (container as unknown as { __kxEngine: ChartEngine }).__kxEngine = this;
    this.bindInput(container);
    this.arrangeCanvases();
    this.resize = new ResizeObserver(() => this.measure());
    this.resize.observe(container);
    this.measure();
  }

  private newPane(id: string, weight: number): Pane {
    const scale = new ChartPriceScale();
    return { id, weight, collapsed: false, top: 0, height: 0, scale, ticks: [] };
  }

  destroy(): void {
    this.destroyed = true;
    if (this.raf) cancelAnimationFrame(this.raf);
    this.resize?.disconnect();
    for (const off of this.cleanup) off();
    for (const c of this.canvases) c.remove();
  }

  // ---- canvases

  get compact(): boolean {
    return this.compactMode;
  }

  /** Compact mode: one shared canvas while idle (for panes of a multi-pane workspace). */
  setCompact(on: boolean): void {
    if (on === this.compactMode) return;
    this.compactMode = on;
    this.invalidate(ALL);
  }

  private statsBoxShown(): boolean {
    return this.showStats && this.plotWidth >= 380 && this.plotHeight >= 160;
  }

  /** Whether a drawing on the drawings layer is being edited (a plan level being dragged). */
  private drawingEdited(): boolean {
    return this.drag?.kind === 'plan' && this.drag.plan?.moved === true;
  }

  /**
   * Puts each layer on its canvas for this frame and attaches or detaches canvases to match.
   * Returns whether anything moved (then every layer has to be drawn again).
   */
  private arrangeCanvases(): boolean {
    const compact = this.compactMode;
    const next = compact
      ? [0, 0, this.drawingEdited() ? 2 : 0, this.crosshair.visible || this.statsBoxShown() ? 3 : 0]
      : [0, 1, 2, 3];
    let changed = false;
    for (let i = 0; i < 4; i += 1) {
      if (next[i] !== this.layerCanvas[i]) changed = true;
      const want = next[i] === i;
      if (want === this.attached[i]) continue;
      changed = true;
      this.attachCanvas(i, want);
    }
    this.layerCanvas = next;
    return changed;
  }

  /** Adds a canvas in layer order, sized to the view, or takes it out and frees its pixels. */
  private attachCanvas(i: number, on: boolean): void {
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

  private sizeCanvas(i: number): void {
    const c = this.canvases[i];
    c.width = Math.round(this.width * this.ratio);
    c.height = Math.round(this.height * this.ratio);
    // A canvas is blank after it is sized.
    if (i === 2) this.drawingsBlank = true;
  }

  // ---- geometry

  get priceAxisWidth(): number {
    return this.precision >= 6 ? PRICE_AXIS_WIDE : PRICE_AXIS;
  }

  get plotWidth(): number {
    return Math.max(1, this.width - this.priceAxisWidth);
  }

  get plotHeight(): number {
    return Math.max(1, this.height - TIME_AXIS);
  }

  mainPane(): Pane {
    return this.panes[0];
  }

  private measure(): void {
    const rect = this.container.getBoundingClientRect();
    const w = Math.max(140, Math.round(rect.width));
    const h = Math.max(90, Math.round(rect.height));
    const ratio = window.devicePixelRatio || 1;
    if (w === this.width && h === this.height && ratio === this.ratio) return;
    this.width = w;
    this.height = h;
    this.ratio = ratio;
    for (let i = 0; i < 4; i += 1) if (this.attached[i]) this.sizeCanvas(i);
    this.layout();
    this.invalidate(ALL);
  }

  private layout(): void {
    this.time.width = this.plotWidth;
    this.time.count = this.buffer.length;
    const heights = paneHeights(this.panes, this.plotHeight, this.maximized);
    let top = 0;
    this.panes.forEach((p, i) => {
      p.top = top;
      p.height = heights[i];
      p.scale.height = Math.max(1, heights[i]);
      top += heights[i];
    });
    for (const ind of this.indicators)
      if (ind.ownScale) ind.ownScale.height = this.panes[0].scale.height;
    this.updateMargins();
    this.events.paneLayout?.(this.paneBoxes());
  }

  paneBoxes(): PaneBox[] {
    return this.panes.map((p) => ({
      id: p.id,
      top: p.top,
      height: p.height,
      collapsed: p.collapsed,
      maximized: p.id === this.maximized,
    }));
  }

  /** Indicator values at a bar (the legend's read-out). */
  indicatorValuesAt(index: number): LegendValue[] {
    return this.indicators.map((ind) => ({
      instanceId: ind.instanceId,
      paneId: ind.paneId,
      values: ind.series
        .filter((s) => s.plot !== 'HIDDEN')
        .map((s) => ({
          outputKey: s.outputKey,
          color: s.color,
          value: index >= 0 ? s.values[index] : NaN,
        })),
    }));
  }

  private updateMargins(): void {
    const volumeSub = this.indicators.some(
      (ind) => ind.visible && ind.paneId !== 'main' && ind.kind === 'VOL',
    );
    const main = this.mainPane().scale;
    main.margins =
      this.showVolume && !volumeSub ? { top: 0.08, bottom: 0.2 } : { top: 0.08, bottom: 0.08 };
    for (const p of this.panes.slice(1)) {
      const pin = this.indicators.some((i) => i.paneId === p.id && i.scaleHint?.pinZero);
      p.scale.margins = { top: 0.14, bottom: pin ? 0 : 0.12 };
    }
  }

  // ---- scheduling

  invalidate(flags: number): void {
    this.dirty |= flags;
    if (!this.raf && !this.destroyed) this.raf = requestAnimationFrame((t) => this.frame(t));
  }

  private frame(now: number): void {
    this.raf = 0;
    if (this.destroyed) return;
    const started = performance.now();
    this.stepInertia(now);
    const n = this.buffer.length;
    this.time.count = n;
    if (this.dirty & (GRID | DATA) && this.events.historyNeeded && n > 0) this.checkHistory(now);
    this.updateRanges(now);
    this.reprojectCrosshair();
    if (this.bridgeStudies.length) this.syncBridge();
    if (
      (this.planLines.length || this.bridgeMarkers.length) &&
      this.drawingsStateKey() !== this.drawingsKey
    )
      this.dirty |= DRAWINGS;
    if (this.arrangeCanvases()) this.dirty = ALL;
    let flags = this.dirty;
    this.dirty = 0;
    // The overlay's last-price line and value labels follow the data.
    if (flags & DATA) flags |= OVERLAY;
    // A canvas cannot take one layer off again: a change of any layer on a shared canvas
    // redraws every layer on it, the lowest one clearing it.
    for (let i = 0; i < 4; i += 1)
      if (flags & LAYER_BIT[i])
        for (let k = 0; k < 4; k += 1)
          if (this.layerCanvas[k] === this.layerCanvas[i]) flags |= LAYER_BIT[k];
    if (flags & GRID) this.timed(0, () => this.renderGrid());
    if (flags & DATA) this.timed(1, () => this.renderData());
    if (flags & DRAWINGS) this.timed(2, () => this.renderDrawings());
    if (flags & OVERLAY) this.timed(3, () => this.renderOverlay());
    this.record(started, now);
    this.emitCentre();
    if (!this.crosshair.visible && this.buffer.revision !== this.readoutRevision) {
      this.readoutRevision = this.buffer.revision;
      this.emitReadout();
    }
    const animating = this.inertia !== null || this.panes.some((p) => p.scale.animating);
    if (animating) this.invalidate(GRID | DATA | OVERLAY);
  }

  /** Draws one layer from the context's default state, so layers sharing a canvas do not
   * pass styles on to each other. */
  private timed(layer: number, fn: () => void): void {
    const t = performance.now();
    const ctx = this.ctxs[this.layerCanvas[layer]];
    ctx.save();
    fn();
    ctx.restore();
    this.layerMs[layer] = performance.now() - t;
  }

  private record(started: number, now: number): void {
    const ms = performance.now() - started;
    this.frameTimes[this.frameCount % STAT_FRAMES] = ms;
    this.frameCount += 1;
    this.framesDrawn += 1;
    if (this.lastFrameAt > 0 && now - this.lastFrameAt <= 250) {
      this.intervals[this.intervalCount % STAT_FRAMES] = now - this.lastFrameAt;
      this.intervalCount += 1;
    }
    this.lastFrameAt = now;
  }

  /** Frame statistics of the last 120 frames. */
  stats(): {
    frames: number;
    p99: number;
    median: number;
    mean: number;
    fps: number;
    layers: number[];
    ticksPerSec: number;
  } {
    const n = Math.min(STAT_FRAMES, this.frameCount);
    const times = Array.from(this.frameTimes.subarray(0, n)).sort((a, b) => a - b);
    const p99 = n ? times[Math.min(n - 1, Math.ceil(n * 0.99) - 1)] : 0;
    const mean = n ? times.reduce((a, b) => a + b, 0) / n : 0;
    const m = Math.min(STAT_FRAMES, this.intervalCount);
    const iv = m ? Array.from(this.intervals.subarray(0, m)).reduce((a, b) => a + b, 0) / m : 0;
    const now = performance.now();
    const recent = this.tickTimes.filter((t) => now - t <= 500);
    const quiet =
      this.tickTimes.length === 0 || now - this.tickTimes[this.tickTimes.length - 1] > 1500;
    return {
      frames: this.framesDrawn,
      p99,
      median: n ? times[n >> 1] : 0,
      mean,
      fps: iv > 0 ? Math.min(240, 1000 / iv) : 0,
      layers: [...this.layerMs],
      ticksPerSec: quiet ? 0 : recent.length * 2,
    };
  }

  /** Clears the frame statistics (used by the performance read-out and benchmarks). */
  resetStats(): void {
    this.frameCount = 0;
    this.intervalCount = 0;
    this.framesDrawn = 0;
    this.lastFrameAt = 0;
  }

  // ---- data

  setBars(bars: ColumnarBars, opts: { resetView?: boolean; marketRevision?: number } = {}): void {
    this.buffer.setBars(bars);
    this.buffer.reportedVolumes.clear();
    this.snapshotRevision = opts.marketRevision ?? bars.marketRevision ?? 0;
    for (const ind of this.indicators) for (const s of ind.series) s.values = this.sized(null);
    this.time.count = this.buffer.length;
    if (opts.resetView !== false) {
      this.time.barSpacing = DEFAULT_BAR_SPACING;
      this.time.rightOffset = DEFAULT_RIGHT_OFFSET;
      for (const p of this.panes) p.scale.auto = true;
    }
    this.time.clampOffset();
    this.invalidate(ALL);
  }

  clearBars(): void {
    this.buffer.clear();
    this.bands = [];
    this.time.count = 0;
    this.crosshair.visible = false;
    this.invalidate(ALL);
  }

  /** Older bars in front; the view stays on the same bars. */
  prependBars(bars: ColumnarBars): number {
    const n = this.buffer.prepend(bars);
    if (n === 0) return 0;
    for (const ind of this.indicators) {
      for (const s of ind.series) {
        const next = this.sized(null);
        next.set(s.values.subarray(0, this.buffer.length - n), n);
        s.values = next;
      }
    }
    this.time.count = this.buffer.length;
    if (this.crosshair.index >= 0) this.crosshair.index += n;
    this.invalidate(ALL);
    return n;
  }

  setReportedVolumes(
    volumes: Record<string, number> | Map<number, number> | null | undefined,
  ): void {
    if (!volumes) return;
    const entries = volumes instanceof Map ? [...volumes] : Object.entries(volumes);
    for (const [t, v] of entries) this.buffer.reportedVolumes.set(Number(t), Number(v));
  }

  upsertBar(bar: BufferBar, update: LiveUpdate = {}): boolean {
    if (
      update.marketRevision !== undefined &&
      this.snapshotRevision !== 0 &&
      !revisionNewer(update.marketRevision, this.snapshotRevision, 30)
    ) {
      return false;
    }
    const wasScrolledBack = this.time.rightOffset < -1.5;
    const r = this.buffer.upsert(bar);
    if (!r.applied) return false;
    if (update.reportedVolume != null)
      this.buffer.reportedVolumes.set(bar.time, update.reportedVolume);
    if (r.added) {
      for (const ind of this.indicators)
        for (const s of ind.series) {
          if (s.values.length < this.buffer.capacity) {
            const next = this.sized(null);
            next.set(s.values.subarray(0, r.index));
            s.values = next;
          }
          s.values[r.index] = NaN;
        }
      if (wasScrolledBack) this.time.rightOffset -= 1;
      this.extendBand(bar.time, update.sessionKind ?? null);
    }
    this.time.count = this.buffer.length;
    if (update.points?.length) {
      if (this.indicatorLoading) this.pendingPoints.set(bar.time, update.points);
      else this.applyPoints(r.index, update.points);
    }
    this.tickTimes.push(performance.now());
    if (this.tickTimes.length > 64) this.tickTimes.splice(0, this.tickTimes.length - 64);
    this.invalidate(r.added ? ALL : DATA | OVERLAY);
    return true;
  }

  private extendBand(time: number, kind: string | null): void {
    if (kind !== 'PRE' && kind !== 'POST' && kind !== 'OVERNIGHT') return;
    const last = [...this.bands].reverse().find((b) => b.kind === kind);
    const prev = this.buffer.length >= 2 ? this.buffer.timestamps[this.buffer.length - 2] : NaN;
    if (last && last.endMs >= prev) last.endMs = time;
    else this.bands.push({ kind, startMs: time, endMs: time });
  }

  private applyPoints(
    index: number,
    points: Array<{ valueRef: string; value: number | null }>,
  ): void {
    for (const p of points) {
      for (const ind of this.indicators)
        for (const s of ind.series) if (s.valueRef === p.valueRef) s.values[index] = p.value ?? NaN;
    }
  }

  setSessionBands(bands: SessionBand[] | null | undefined): void {
    this.bands = (bands ?? []).map((b) => ({ ...b }));
    this.invalidate(GRID);
  }

  private sized(values: ArrayLike<number> | null): Float64Array {
    const out = new Float64Array(this.buffer.capacity).fill(NaN);
    if (values) out.set(Array.prototype.slice.call(values, 0, Math.min(values.length, out.length)));
    return out;
  }

  setIndicators(list: ChartIndicatorSpec[], keepValues = false): void {
    const old = new Map<string, Float64Array>();
    if (keepValues)
      for (const ind of this.indicators) for (const s of ind.series) old.set(s.valueRef, s.values);
    const oldScales = new Map(this.indicators.map((i) => [i.instanceId, i.ownScale]));
    this.indicators = list.map((ind) => {
      const series = ind.series.map((s) => ({
        ...s,
        values: old.get(s.valueRef) ?? this.sized(null),
      }));
      let ownScale: ChartPriceScale | null = null;
      if (ind.paneId === 'main' && ind.scaleBinding === 'OWN_SCALE') {
        ownScale = oldScales.get(ind.instanceId) ?? new ChartPriceScale();
        ownScale.margins = { top: 0.1, bottom: 0.1 };
      }
      const ordered = [...series].sort((x, y) => plotOrder(x.plot) - plotOrder(y.plot));
      return { ...ind, series, ordered, ownScale };
    });
    this.drawnList = [...this.indicators, ...this.bridge];
    this.rebuildPanes();
  }

  /** One sub-pane per distinct sub-pane id of the drawn series, in their order. */
  private rebuildPanes(): void {
    const subIds: string[] = [];
    for (const ind of this.drawnList)
      if (ind.paneId !== 'main' && !subIds.includes(ind.paneId)) subIds.push(ind.paneId);
    const existing = new Map(this.panes.map((p) => [p.id, p]));
    const older = subIds.filter((id) => existing.has(id)).length;
    const fresh = subIds.length - older;
    const total = this.panes.reduce((a, p) => a + p.weight, 0);
    const w = newSubPaneWeight(fresh, older, total);
    this.panes = [this.mainPane(), ...subIds.map((id) => existing.get(id) ?? this.newPane(id, w))];
    if (this.maximized && !subIds.includes(this.maximized)) this.maximized = null;
    this.layout();
    this.invalidate(ALL);
  }

  /** Marks an indicator snapshot as loading: live points are held until it arrives. */
  beginIndicatorSnapshot(): void {
    this.indicatorLoading = true;
    this.pendingPoints.clear();
  }

  applyIndicatorValues(
    series: Array<{ valueRef: string; values: ArrayLike<number> }>,
    marketRevision = 0,
  ): void {
    for (const col of series)
      for (const ind of this.indicators)
        for (const s of ind.series)
          if (s.valueRef === col.valueRef) s.values = this.sized(col.values);
    this.indicatorRevision = marketRevision;
    this.indicatorLoading = false;
    for (const [time, points] of this.pendingPoints) {
      const i = this.buffer.exactIndex(time);
      if (i >= 0) this.applyPoints(i, points);
    }
    this.pendingPoints.clear();
    this.invalidate(ALL);
  }

  get appliedIndicatorRevision(): number {
    return this.indicatorRevision;
  }

  setWarmupBars(n: number): void {
    this.warmupBars = Math.max(0, n);
  }

  // ---- settings

  setTheme(mode: 'dark' | 'light', redUp: boolean): void {
    this.theme = chartTheme(mode, redUp);
    this.invalidate(ALL);
  }

  get currentTheme(): ChartTheme {
    return this.theme;
  }

  setTimezone(tz: string): void {
    this.tz = tz;
    this.fmt = this.makeFormat();
    this.partsCache.clear();
    this.tickKey = '';
    this.invalidate(ALL);
  }

  private makeFormat(): Intl.DateTimeFormat {
    try {
      return new Intl.DateTimeFormat('en-US', {
        timeZone: this.tz,
        hourCycle: 'h23',
        year: 'numeric',
        month: 'short',
        day: '2-digit',
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
      });
    } catch {
      this.tz = 'UTC';
      return this.makeFormat();
    }
  }

  private partsCache = new Map<number, Record<string, string>>();

  private parts(ms: number): Record<string, string> {
    const hit = this.partsCache.get(ms);
    if (hit) return hit;
    const out: Record<string, string> = {};
    for (const p of this.fmt.formatToParts(ms)) out[p.type] = p.value;
    if (this.partsCache.size >= 2048) this.partsCache.clear();
    this.partsCache.set(ms, out);
    return out;
  }

  setWatermark(text: string): void {
    this.watermark = text;
    this.invalidate(GRID);
  }

  setCandleStyle(style: CandleStyle): void {
    this.candleStyle = style;
    this.invalidate(DATA);
  }

  setMagnetMode(mode: MagnetMode): void {
    this.magnet = mode;
  }

  setScaleMode(mode: ScaleMode): void {
    this.mainPane().scale.setMode(mode);
    this.events.scaleState?.({ mode, auto: this.mainPane().scale.auto });
    this.invalidate(ALL);
  }

  setPrecision(p: number): void {
    this.precision = Math.min(10, Math.max(0, Math.round(p)));
    this.layout();
    this.invalidate(ALL);
  }

  setShowVolume(on: boolean): void {
    this.showVolume = on;
    this.updateMargins();
    this.invalidate(ALL);
  }

  setScalePriceOnly(on: boolean): void {
    this.scalePriceOnly = on;
    this.invalidate(ALL);
  }

  get latestQuote(): number | null {
    return this.latestQuotePrice;
  }

  setLatestQuote(price: number | null): void {
    this.latestQuotePrice = price;
    this.invalidate(OVERLAY);
  }

  /** Compared symbols drawn over the main plot as percentage change from the first bar in view. */
  setCompareSeries(list: CompareSeries[]): void {
    this.compares = list.filter((c) => c.count > 0);
    this.invalidate(ALL);
  }

  /**
   * Calls back for each visible bar with the compared symbol's close at or before the bar's
   * time, mapped onto the main prices from the first close in view.
   */
  private eachCompare(
    c: CompareSeries,
    from: number,
    to: number,
    fn: (i: number, price: number) => void,
  ): void {
    const b = this.buffer;
    const n = b.length;
    if (n === 0) return;
    const first = Math.max(from, Math.min(n - 1, Math.ceil(this.time.xToIndex(0))));
    const base = b.closes[first];
    // The compared close at the first bar in view, or its first close when it starts later.
    const kf = floorIn(c.times, c.count, b.timestamps[first]);
    const c0 = c.closes[Math.max(0, kf)];
    if (!(c0 !== 0 && Number.isFinite(c0))) return;
    let k = floorIn(c.times, c.count, b.timestamps[from]);
    for (let i = from; i <= to; i += 1) {
      const t = b.timestamps[i];
      while (k + 1 < c.count && c.times[k + 1] <= t) k += 1;
      if (k < 0) continue;
      const v = c.closes[k];
      if (Number.isFinite(v)) fn(i, base * (v / c0));
    }
  }

  private drawCompares(ctx: CanvasRenderingContext2D, p: Pane, from: number, to: number): void {
    this.compareLabels = [];
    const s = p.scale;
    const log = s.mode === 'LOG';
    for (const c of this.compares) {
      ctx.beginPath();
      let pen = false;
      let lastY = NaN;
      let lastPrice = NaN;
      this.eachCompare(c, from, to, (i, price) => {
        if (log && price <= 0) {
          pen = false;
          return;
        }
        const x = this.time.indexToX(i);
        const y = s.priceToY(price);
        if (pen) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        pen = true;
        if (x <= this.plotWidth) {
          lastY = y;
          lastPrice = price;
        }
      });
      ctx.strokeStyle = c.color;
      ctx.lineWidth = 1.5;
      ctx.lineJoin = 'round';
      ctx.setLineDash([]);
      ctx.stroke();
      if (Number.isFinite(lastY)) {
        const b = this.buffer;
        const first = Math.max(from, Math.min(b.length - 1, Math.ceil(this.time.xToIndex(0))));
        const pct = (lastPrice / b.closes[first] - 1) * 100;
        this.compareLabels.push({
          y: p.top + lastY,
          text: `${c.label} ${pct >= 0 ? '+' : ''}${pct.toFixed(1)}%`,
          color: c.color,
        });
      }
    }
  }

  /** Draws the series of these value references in the magnet colour, lines 2 px wider. */
  setHighlightedRefs(refs: Iterable<string>): void {
    this.highlighted = new Set(refs);
    this.invalidate(DATA);
  }

  setShowStats(on: boolean): void {
    this.showStats = on;
    this.invalidate(OVERLAY);
  }

  resetView(): void {
    this.time.reset();
    for (const p of this.panes) p.scale.auto = true;
    this.invalidate(ALL);
  }

  fitContent(): void {
    this.time.fitContent();
    this.invalidate(ALL);
  }

  autoScale(paneId = 'main'): void {
    const p = this.panes.find((x) => x.id === paneId);
    p?.scale.returnToAuto(performance.now());
    if (p) this.events.scaleState?.({ mode: p.scale.mode, auto: true });
    this.invalidate(ALL);
  }

  resetHeights(): void {
    const subs = this.panes.length - 1;
    const w = newSubPaneWeight(subs, 0, 1);
    this.panes.forEach((p, i) => {
      p.weight = i === 0 ? 1 : w;
      p.collapsed = false;
    });
    this.maximized = null;
    this.layout();
    this.invalidate(ALL);
  }

  setPaneCollapsed(id: string, collapsed: boolean): void {
    const p = this.panes.find((x) => x.id === id);
    if (!p || id === 'main') return;
    p.collapsed = collapsed;
    this.layout();
    this.invalidate(ALL);
  }

  get maximizedPane(): string | null {
    return this.maximized;
  }

  /** Whether a pane's price scale follows the data. */
  isAutoScale(paneId = 'main'): boolean {
    return this.panes.find((p) => p.id === paneId)?.scale.auto ?? true;
  }

  setPaneMaximized(id: string | null): void {
    this.maximized = id && id !== 'main' ? id : null;
    this.layout();
    this.invalidate(ALL);
  }

  // ---- history prefetch

  /** Records the network time of an earlier page. */
  notePageTime(ms: number): void {
    const sample = Math.min(6000, ms);
    this.pageMs = Math.max(sample, this.pageMs * 0.7 + sample * 0.3);
  }

  private speedNow(now: number): number {
    const age = now - this.scrollAt;
    return age >= 1200 ? 0 : this.scrollSpeed * (1 - age / 1200);
  }

  historyThreshold(now = performance.now()): number {
    const inView = this.time.barsInView();
    return Math.ceil(
      Math.max(300, this.warmupBars, 1.2 * inView) +
        Math.min(5000, this.speedNow(now) * (1.5 * this.pageMs + 100)),
    );
  }

  historyRequestSize(): number {
    const left = Math.max(0, this.time.xToIndex(0));
    return Math.round(
      Math.min(5000, Math.max(500, this.historyThreshold() - left + this.time.barsInView())),
    );
  }

  /** Pages to prefetch, 1 to 3, from how fast the user scrolls back. */
  prefetchLookahead(): number {
    const speed = this.speedNow(performance.now());
    const bars = speed * (1.5 * this.pageMs + 100);
    return Math.max(1, Math.min(3, 1 + Math.floor(bars / 1500)));
  }

  private checkHistory(now: number): void {
    const left = this.time.xToIndex(0);
    if (left <= this.historyThreshold(now)) this.events.historyNeeded?.(this.buffer.timestamps[0]);
  }

  /** Whether the view still wants older bars. */
  needsHistory(): boolean {
    return this.buffer.length > 0 && this.time.xToIndex(0) <= this.historyThreshold();
  }

  set listensForHistory(on: boolean) {
    this.time.constrainToHistory = on;
  }

  // ---- ranges

  private updateRanges(now: number): void {
    const buf = this.buffer;
    const n = buf.length;
    const { from, to } = this.time.visibleRange();
    let changed = false;
    const main = this.mainPane();
    if (n > 0) {
      let lo = Infinity;
      let hi = -Infinity;
      const ha = this.candleStyle === 'HEIKIN_ASHI' ? this.heikinAshi(from, to) : null;
      for (let i = from; i <= to; i += 1) {
        const l = ha ? ha.low[i - from] : buf.lows[i];
        const h = ha ? ha.high[i - from] : buf.highs[i];
        if (l < lo) lo = l;
        if (h > hi) hi = h;
      }
      main.scale.setBase(
        buf.closes[Math.max(from, Math.min(n - 1, Math.ceil(this.time.xToIndex(0))))],
      );
      if (!this.scalePriceOnly) {
        for (const ind of this.drawnList) {
          if (!ind.visible || ind.paneId !== 'main' || (ind.scaleBinding ?? 'SHARED') !== 'SHARED')
            continue;
          for (const s of ind.series) {
            if (s.plot === 'HIDDEN') continue;
            for (let i = from; i <= to; i += 1) {
              const v = s.values[i];
              if (v < lo) lo = v;
              if (v > hi) hi = v;
            }
          }
        }
      }
      for (const c of this.compares)
        this.eachCompare(c, from, to, (_, v) => {
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        });
      changed = main.scale.applyAuto(lo, hi, now) || changed;
      for (const ind of this.indicators) {
        if (!ind.ownScale || !ind.visible) continue;
        let olo = Infinity;
        let ohi = -Infinity;
        for (const s of ind.series) {
          if (s.plot === 'HIDDEN') continue;
          for (let i = from; i <= to; i += 1) {
            const v = s.values[i];
            if (v < olo) olo = v;
            if (v > ohi) ohi = v;
          }
        }
        if (!Number.isFinite(olo)) continue;
        changed = ind.ownScale.applyAuto(olo, ohi, now) || changed;
      }
    }
    for (const p of this.panes.slice(1)) {
      let lo = Infinity;
      let hi = -Infinity;
      let hint: ScaleHint = {};
      for (const ind of this.drawnList) {
        if (ind.paneId !== p.id || !ind.visible) continue;
        hint = { ...hint, ...ind.scaleHint };
        for (const s of ind.series) {
          if (s.plot === 'HIDDEN') continue;
          for (let i = from; i <= to; i += 1) {
            const v = s.values[i];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
          }
        }
      }
      if (!Number.isFinite(lo)) {
        lo = hint.softMin ?? (hint.includeZero ? -1 : 0);
        hi = hint.softMax ?? 1;
      }
      if (hint.includeZero || hint.pinZero) {
        lo = Math.min(lo, 0);
        hi = Math.max(hi, 0);
      }
      if (hint.softMin !== undefined) lo = Math.min(lo, hint.softMin);
      if (hint.softMax !== undefined) hi = Math.max(hi, hint.softMax);
      changed = p.scale.applyAuto(lo, hi, now) || changed;
    }
    const key = `${this.time.barSpacing}|${this.time.rightOffset}|${n}|${buf.historyRevision}|${this.width}|${this.height}`;
    if (changed || this.dirty & GRID || key !== this.tickKey) {
      for (const p of this.panes) this.priceTicks(p);
      if (key !== this.tickKey) this.computeTimeTicks(from, to);
      this.tickKey = key;
      this.dirty |= GRID | DATA | OVERLAY;
    }
  }

  private priceTicks(p: Pane): void {
    // A pane without bars (loading, or a failed load) shows no prices, not the last chart's.
    if (this.buffer.length === 0) {
      p.ticks = [];
      return;
    }
    const main = p.id === 'main';
    const spacing = main
      ? Math.min(46, Math.max(32, p.height / 5))
      : Math.min(40, Math.max(24, p.height / 3.5));
    const rows = Math.max(2, p.height / spacing);
    const s = p.scale;
    let ticks: number[];
    if (s.mode === 'LOG') {
      ticks = logTicks(s.fromInternal(s.bottom), s.fromInternal(s.top), rows, p.height, spacing);
    } else {
      ticks = linearTicks(s.bottom, s.top, rows).map((v) => s.fromInternal(v));
    }
    p.ticks = ticks.filter((t) => {
      const y = s.priceToY(t);
      return y >= 14 && y <= p.height - 14;
    });
  }

  private computeTimeTicks(from: number, to: number): void {
    const buf = this.buffer;
    this.timeTicks = [];
    if (buf.length === 0) return;
    const steps = [1, 2, 3, 5, 10, 15, 20, 30, 50, 60, 100, 120, 200, 300, 500, 1000];
    const step = steps.find((s) => s * this.time.barSpacing >= 92) ?? 1000;
    const interval = buf.barInterval(0);
    const daily = interval >= 0.8 * 86_400_000;
    let prev: Record<string, string> | null =
      from > 0 ? this.parts(buf.timestamps[from - 1]) : null;
    let lastX = -Infinity;
    const start = Math.floor(from / step) * step;
    for (let i = start; i <= to; i += step) {
      if (i < 0) continue;
      const p = this.parts(buf.timestamps[i]);
      let label: string;
      let major = false;
      if (daily) {
        if (prev && p.year !== prev.year) {
          label = p.year;
          major = true;
        } else label = `${p.month} ${Number(p.day)}`;
        if (prev && p.month !== prev.month) major = true;
      } else if (prev && p.year !== prev.year) {
        label = p.year;
        major = true;
      } else if (prev && (p.month !== prev.month || p.day !== prev.day)) {
        label = `${p.month} ${Number(p.day)}`;
        major = true;
      } else {
        label = interval < 60_000 ? `${p.hour}:${p.minute}:${p.second}` : `${p.hour}:${p.minute}`;
      }
      prev = p;
      const x = this.time.indexToX(i);
      if (x - lastX < 0.85 * 92) {
        const last = this.timeTicks[this.timeTicks.length - 1];
        if (major && last && !last.major)
          this.timeTicks[this.timeTicks.length - 1] = { index: i, label, major };
        continue;
      }
      this.timeTicks.push({ index: i, label, major });
      lastX = x;
    }
  }

  private heikinAshi(from: number, to: number) {
    const b = this.buffer;
    const seed = Math.max(0, from - 64);
    const m = to - from + 1;
    const open = new Float64Array(m);
    const close = new Float64Array(m);
    const high = new Float64Array(m);
    const low = new Float64Array(m);
    let ho = (b.opens[seed] + b.closes[seed]) / 2;
    let hc = (b.opens[seed] + b.highs[seed] + b.lows[seed] + b.closes[seed]) / 4;
    for (let i = seed; i <= to; i += 1) {
      if (i > seed) {
        ho = (ho + hc) / 2;
        hc = (b.opens[i] + b.highs[i] + b.lows[i] + b.closes[i]) / 4;
      }
      if (i >= from) {
        const k = i - from;
        open[k] = ho;
        close[k] = hc;
        high[k] = Math.max(b.highs[i], ho, hc);
        low[k] = Math.min(b.lows[i], ho, hc);
      }
    }
    return { open, close, high, low };
  }

  // ---- rendering

  /** The context of a layer's canvas; the lowest layer on a canvas clears it. */
  private begin(layer: number): CanvasRenderingContext2D {
    const ctx = this.ctxs[this.layerCanvas[layer]];
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    if (this.layerCanvas[layer] === layer) ctx.clearRect(0, 0, this.width, this.height);
    return ctx;
  }

  /** The drawings layer; its own canvas is left alone while it is blank and nothing is to be
   * drawn on it. */
  private renderDrawings(): void {
    const own = this.layerCanvas[2] === 2;
    if (this.planLines.length === 0 && this.bridgeMarkers.length === 0) {
      if (!own || this.drawingsBlank) return;
      this.begin(2);
      this.drawingsBlank = true;
      return;
    }
    const ctx = this.begin(2);
    if (own) this.drawingsBlank = false;
    this.drawingsKey = this.drawingsStateKey();
    const main = this.mainPane();
    if (main.height <= 0 || this.buffer.length === 0) return;
    const pw = this.plotWidth;
    const dragging = this.drag?.kind === 'plan' ? this.drag.plan : undefined;
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, main.top, pw, main.height);
    ctx.clip();
    this.drawBridgeMarkers(ctx);
    ctx.restore();
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, main.top, this.width, main.height);
    ctx.clip();
    for (const line of this.planLines) {
      const price = dragging?.line.id === line.id && dragging.moved ? dragging.price : line.price;
      const y = this.snap(main.top + main.scale.priceToY(price));
      ctx.strokeStyle = line.color;
      ctx.lineWidth = dragging?.line.id === line.id ? 2 : 1;
      ctx.setLineDash(line.dashed ? [6, 4] : []);
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(pw, y);
      ctx.stroke();
      ctx.setLineDash([]);
      const text = `${line.label ? `${line.label} ` : ''}${this.formatPrice(main, price)}`;
      this.label(ctx, text, pw + 1, y, line.color, '#ffffff', 'left');
    }
    ctx.restore();
  }

  private drawingsStateKey(): string {
    const s = this.mainPane().scale;
    const t = this.time;
    const b = this.buffer;
    return `${s.top}|${s.bottom}|${s.height}|${s.mode}|${this.width}|${this.height}|${t.barSpacing}|${t.rightOffset}|${b.length}|${b.timestamps[0]}`;
  }

  /** The local bridge's studies and markers (both empty to clear them). */
  setBridgeStudies(studies: BridgeStudy[], markers: BridgeMarker[]): void {
    this.bridgeStudies = studies;
    this.bridgeMarkers = markers;
    this.bridgeKey = '';
    this.syncBridge();
    this.drawnList = [...this.indicators, ...this.bridge];
    this.rebuildPanes();
  }

  /** Places the studies' points on the bars: at the bar with the point's time or the last one before it. */
  private syncBridge(): void {
    const b = this.buffer;
    const key = `${b.historyRevision}|${b.length}|${b.capacity}`;
    if (key === this.bridgeKey) return;
    this.bridgeKey = key;
    this.bridge = this.bridgeStudies.map((st) => {
      const series: HeldSeries[] = st.series.map((ser) => {
        const values = this.sized(null);
        for (const [t, v] of ser.points) {
          const i = floorIn(b.timestamps, b.length, t);
          if (i >= 0) values[i] = v;
        }
        return {
          outputKey: ser.key,
          valueRef: `bridge:${st.id}:${ser.key}`,
          plot: 'LINE',
          color: ser.color,
          lineWidth: ser.lineWidth,
          dash: ser.lineDash ?? undefined,
          label: ser.label,
          values,
        };
      });
      return {
        instanceId: `bridge:${st.id}`,
        kind: 'BRIDGE',
        paneId: st.placement === 'SUB_PANE' ? `bridge:${st.id}` : 'main',
        visible: true,
        series,
        ordered: series,
        ownScale: null,
      };
    });
    this.drawnList = [...this.indicators, ...this.bridge];
  }

  private drawBridgeMarkers(ctx: CanvasRenderingContext2D): void {
    const main = this.mainPane();
    const b = this.buffer;
    ctx.font = `bold 10px ${SANS_FONT}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const m of this.bridgeMarkers) {
      const i = floorIn(b.timestamps, b.length, m.time);
      if (i < 0) continue;
      const x = this.time.indexToX(i);
      if (x < 0 || x > this.plotWidth) continue;
      const sell = (m.side ?? '').toUpperCase() === 'SHORT';
      const y = main.top + main.scale.priceToY(m.price);
      const color = sell ? this.theme.down : this.theme.up;
      const tip = y + (sell ? -4 : 4);
      const base = tip + (sell ? -6.5 : 6.5);
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.moveTo(x, tip);
      ctx.lineTo(x - 4.5, base);
      ctx.lineTo(x + 4.5, base);
      ctx.closePath();
      ctx.fill();
      if (m.label) ctx.fillText(m.label, x, base + (sell ? -8 : 8));
    }
  }

  /** Plan levels on the main plot, with what a click or a drag on one of them does. */
  setPlanLines(lines: PlanLine[], handlers: PlanLineHandlers = {}): void {
    this.planLines = lines.filter((l) => Number.isFinite(l.price));
    this.planHandlers = handlers;
    this.invalidate(DRAWINGS);
  }

  /**
   * The indicator series nearest a plot point: lines within 7 px, dots and markers within
   * 11 px (markers 10 px above or below their value), columns when the point is inside one.
   */
  indicatorAt(x: number, y: number): IndicatorHit | null {
    const pane = this.paneAt(y);
    const n = this.buffer.length;
    if (!pane || n === 0 || (pane.collapsed && pane.id !== 'main')) return null;
    const i = Math.round(this.time.xToIndex(x));
    if (i < 0 || i >= n) return null;
    const py = y - pane.top;
    const xi = this.time.indexToX(i);
    let best: IndicatorHit | null = null;
    let dist = Infinity;
    for (const ind of this.indicators) {
      if (!ind.visible || ind.paneId !== pane.id) continue;
      const s = ind.ownScale ?? pane.scale;
      for (const ser of ind.series) {
        const v = ser.values[i];
        if (ser.plot === 'HIDDEN' || !Number.isFinite(v)) continue;
        let d = Infinity;
        if (ser.plot === 'LINE')
          d = Math.abs(s.priceToY(v) - py) <= 7 ? Math.abs(s.priceToY(v) - py) : d;
        else if (ser.plot === 'DOT' || ser.plot === 'MARKER_ABOVE' || ser.plot === 'MARKER_BELOW') {
          const off = ser.plot === 'MARKER_ABOVE' ? -10 : ser.plot === 'MARKER_BELOW' ? 10 : 0;
          const dy = Math.abs(s.priceToY(v) + off - py);
          if (dy <= 11) d = dy;
        } else if (ser.plot === 'HISTOGRAM' || ser.plot === 'VOLUME_BAR') {
          const half = (this.time.barSpacing * (ser.plot === 'HISTOGRAM' ? 0.66 : 0.72)) / 2;
          const y0 = s.priceToY(0);
          const y1 = s.priceToY(v);
          if (
            Math.abs(x - xi) <= Math.max(1, half) &&
            py >= Math.min(y0, y1) - 1 &&
            py <= Math.max(y0, y1) + 1
          )
            d = 0;
        }
        if (d < dist) {
          dist = d;
          best = {
            instanceId: ind.instanceId,
            outputKey: ser.outputKey,
            valueRef: REFERENCE_KINDS.has(ind.kind) ? ser.valueRef : null,
          };
        }
      }
    }
    return best;
  }

  /** The plan line under a plot point: within 7 px, or 10 px in the rightmost 210 px. */
  private planLineAt(x: number, y: number): PlanLine | null {
    const main = this.mainPane();
    if (y < main.top || y >= main.top + main.height) return null;
    const reach = x >= this.plotWidth - 210 ? 10 : 7;
    let best: PlanLine | null = null;
    let dist = Infinity;
    for (const line of this.planLines) {
      const d = Math.abs(main.top + main.scale.priceToY(line.price) - y);
      if (d <= reach && d < dist) {
        dist = d;
        best = line;
      }
    }
    return best;
  }

  private snap(v: number): number {
    return (Math.round(v * this.ratio) + 0.5) / this.ratio;
  }

  private renderGrid(): void {
    const ctx = this.begin(0);
    const th = this.theme;
    ctx.fillStyle = th.background;
    ctx.fillRect(0, 0, this.width, this.height);
    const pw = this.plotWidth;
    const sp = this.time.barSpacing;
    const buf = this.buffer;
    // Session bands.
    for (const band of this.bands) {
      if (band.kind === 'REGULAR') continue;
      const a = buf.nearestIndex(band.startMs);
      const z = buf.nearestIndex(band.endMs);
      if (a < 0) continue;
      ctx.fillStyle = band.kind === 'PRE' ? th.preBand : th.postBand;
      const x0 = this.time.indexToX(a) - sp / 2;
      const x1 = this.time.indexToX(z) + sp / 2;
      ctx.fillRect(Math.max(0, x0), 0, Math.min(pw, x1) - Math.max(0, x0), this.plotHeight);
    }
    const main = this.mainPane();
    if (this.watermark && main.height >= 80) {
      ctx.fillStyle = th.watermark;
      ctx.font = `bold 44px ${SANS_FONT}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(this.watermark, pw / 2, main.top + main.height * 0.46);
    }
    ctx.strokeStyle = th.grid;
    ctx.lineWidth = 1 / this.ratio;
    ctx.beginPath();
    for (const p of this.panes) {
      if (p.height <= 0) continue;
      for (const t of p.ticks) {
        const y = this.snap(p.top + p.scale.priceToY(t));
        ctx.moveTo(0, y);
        ctx.lineTo(pw, y);
      }
    }
    for (const tick of this.timeTicks) {
      const x = this.snap(this.time.indexToX(tick.index));
      ctx.moveTo(x, 0);
      ctx.lineTo(x, this.plotHeight);
    }
    ctx.stroke();
    ctx.strokeStyle = th.border;
    ctx.beginPath();
    ctx.moveTo(this.snap(pw), 0);
    ctx.lineTo(this.snap(pw), this.height);
    ctx.moveTo(0, this.snap(this.plotHeight));
    ctx.lineTo(this.width, this.snap(this.plotHeight));
    if (!this.maximized)
      for (const p of this.panes.slice(1)) {
        ctx.moveTo(0, this.snap(p.top));
        ctx.lineTo(this.width, this.snap(p.top));
      }
    ctx.stroke();
  }

  private renderData(): void {
    const ctx = this.begin(1);
    const n = this.buffer.length;
    if (n > 0) {
      const { from, to } = this.time.visibleRange();
      this.drawPanes(ctx, from, to);
    }
    this.drawAxes(ctx);
    for (const l of this.compareLabels)
      if (l.y >= 0 && l.y <= this.plotHeight)
        this.label(ctx, l.text, this.plotWidth + 1, l.y, l.color, '#ffffff', 'left');
  }

  private drawPanes(ctx: CanvasRenderingContext2D, from: number, to: number): void {
    for (const p of this.panes) {
      if (p.height <= 0 || (p.collapsed && p.id !== 'main')) continue;
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, p.top, this.plotWidth, p.height);
      ctx.clip();
      ctx.translate(0, p.top);
      if (p.id === 'main') {
        if (this.showVolume) this.drawVolume(ctx, p, from, to);
        this.drawCandles(ctx, p, from, to);
      }
      this.drawIndicators(ctx, p, from, to);
      if (p.id === 'main' && this.compares.length) this.drawCompares(ctx, p, from, to);
      ctx.restore();
    }
  }

  /** The CSS x of the centre of device column `col`. */
  private colX(col: number): number {
    return (col + 0.5) / this.ratio;
  }

  private strokeSegments(ctx: CanvasRenderingContext2D, colors: string[]): void {
    colors.forEach((c, k) => this.segs[k].stroke(ctx, c, 1 / this.ratio));
  }

  private drawVolume(ctx: CanvasRenderingContext2D, p: Pane, from: number, to: number): void {
    const b = this.buffer;
    const { peak, knee } = b.volumeScale(from, to);
    if (!(peak > 0)) return;
    const top = compressVolume(peak, knee);
    const band = p.height * 0.16;
    const sp = this.time.barSpacing;
    const w = Math.max(1 / this.ratio, sp * 0.72);
    if (sp < 1.5) {
      this.columns(from, to, (x, a, z) => {
        let best = 0;
        for (let i = a; i <= z; i += 1) if (b.volumes[i] > best) best = b.volumes[i];
        if (!(best > 0)) return;
        const h = (compressVolume(best, knee) / top) * band;
        this.segs[b.closes[z] >= b.opens[a] ? 0 : 1].add(this.colX(x), p.height - h, p.height);
      });
      this.strokeSegments(ctx, [this.theme.upVolume, this.theme.downVolume]);
      return;
    }
    const up = new Path2D();
    const down = new Path2D();
    {
      for (let i = from; i <= to; i += 1) {
        const v = b.volumes[i];
        if (!(v > 0)) continue;
        const h = (compressVolume(v, knee) / top) * band;
        const x = this.time.indexToX(i);
        (b.closes[i] >= b.opens[i] ? up : down).rect(x - w / 2, p.height - h, w, h);
      }
    }
    ctx.fillStyle = this.theme.upVolume;
    ctx.fill(up);
    ctx.fillStyle = this.theme.downVolume;
    ctx.fill(down);
  }

  /** Calls back once per device-pixel column with the range of bars in it. */
  private columns(from: number, to: number, fn: (x: number, a: number, z: number) => void): void {
    const r = this.ratio;
    let col = Math.floor(this.time.indexToX(from) * r);
    let start = from;
    for (let i = from + 1; i <= to + 1; i += 1) {
      const c = i <= to ? Math.floor(this.time.indexToX(i) * r) : Infinity;
      if (c !== col) {
        fn(col, start, i - 1);
        col = c;
        start = i;
      }
    }
  }

  private drawCandles(ctx: CanvasRenderingContext2D, p: Pane, from: number, to: number): void {
    const b = this.buffer;
    const s = p.scale;
    const th = this.theme;
    const sp = this.time.barSpacing;
    const style = this.candleStyle;
    if (style === 'LINE' || style === 'AREA') {
      const path = new Path2D();
      let first = true;
      let x0 = 0;
      let xl = 0;
      for (let i = from; i <= to; i += 1) {
        const x = this.time.indexToX(i);
        const y = s.priceToY(b.closes[i]);
        if (first) {
          path.moveTo(x, y);
          x0 = x;
          first = false;
        } else path.lineTo(x, y);
        xl = x;
      }
      if (style === 'AREA') {
        const area = new Path2D(path);
        area.lineTo(xl, p.height);
        area.lineTo(x0, p.height);
        area.closePath();
        const g = ctx.createLinearGradient(0, 0, 0, p.height);
        g.addColorStop(0, th.upVolume);
        g.addColorStop(1, 'rgba(38, 166, 154, 0.01)');
        ctx.fillStyle = g;
        ctx.fill(area);
      }
      ctx.strokeStyle = th.up;
      ctx.lineWidth = 1.75;
      ctx.lineJoin = 'round';
      ctx.stroke(path);
      return;
    }
    const ha = style === 'HEIKIN_ASHI' ? this.heikinAshi(from, to) : null;
    const O = (i: number) => (ha ? ha.open[i - from] : b.opens[i]);
    const H = (i: number) => (ha ? ha.high[i - from] : b.highs[i]);
    const L = (i: number) => (ha ? ha.low[i - from] : b.lows[i]);
    const C = (i: number) => (ha ? ha.close[i - from] : b.closes[i]);
    const r = this.ratio;
    if (sp < 1.5) {
      this.columns(from, to, (x, a, z) => {
        let hi = -Infinity;
        let lo = Infinity;
        for (let i = a; i <= z; i += 1) {
          if (H(i) > hi) hi = H(i);
          if (L(i) < lo) lo = L(i);
        }
        const y0 = s.priceToY(hi);
        const y1 = Math.max(s.priceToY(lo), y0 + 1 / r);
        this.segs[C(z) >= O(a) ? 0 : 1].add(this.colX(x), y0, y1);
      });
      this.strokeSegments(ctx, [th.up, th.down]);
      return;
    }
    const upPath = new Path2D();
    const downPath = new Path2D();
    let body = Math.floor(sp * 0.72 * r);
    if (body < 1) body = 1;
    if (body % 2 === 0) body -= 1;
    const bodyW = body / r;
    const wick = 1 / r;
    const hollowUp = style === 'HOLLOW' && bodyW >= 3;
    const upOutline = new Path2D();
    for (let i = from; i <= to; i += 1) {
      const o = O(i);
      const c = C(i);
      const up = c >= o;
      const xc = (Math.round(this.time.indexToX(i) * r - 0.5) + 0.5) / r;
      const yH = s.priceToY(H(i));
      const yL = s.priceToY(L(i));
      const yO = s.priceToY(o);
      const yC = s.priceToY(c);
      const top = Math.min(yO, yC);
      const bh = Math.max(wick, Math.abs(yO - yC));
      const path = up ? upPath : downPath;
      if (up && hollowUp) {
        path.rect(xc - wick / 2, yH, wick, Math.max(0, top - yH));
        path.rect(xc - wick / 2, top + bh, wick, Math.max(0, yL - top - bh));
        upOutline.rect(
          xc - bodyW / 2 + wick / 2,
          top + wick / 2,
          bodyW - wick,
          Math.max(0, bh - wick),
        );
      } else {
        path.rect(xc - wick / 2, yH, wick, Math.max(wick, yL - yH));
        path.rect(xc - bodyW / 2, top, bodyW, bh);
      }
    }
    ctx.fillStyle = th.up;
    ctx.fill(upPath);
    ctx.fillStyle = th.down;
    ctx.fill(downPath);
    if (hollowUp) {
      ctx.strokeStyle = th.up;
      ctx.lineWidth = wick;
      ctx.stroke(upOutline);
    }
  }

  private drawIndicators(ctx: CanvasRenderingContext2D, p: Pane, from: number, to: number): void {
    const sp = this.time.barSpacing;
    const th = this.theme;
    const zoomedOut = sp < 1.5;
    for (const ind of this.drawnList) {
      if (!ind.visible || ind.paneId !== p.id) continue;
      const s = ind.ownScale ?? p.scale;
      {
        const band = ind.referenceBand;
        if (band) {
          const y0 = s.priceToY(band.high);
          const y1 = s.priceToY(band.low);
          ctx.fillStyle = band.color ?? th.refBand;
          ctx.fillRect(0, Math.min(y0, y1), this.plotWidth, Math.abs(y1 - y0));
        }
        for (const ref of ind.referenceLines ?? []) {
          const y = this.snap(s.priceToY(ref.value));
          ctx.strokeStyle = ref.color ?? th.muted;
          ctx.lineWidth = 1 / this.ratio;
          ctx.setLineDash(ref.solid ? [] : [4, 4]);
          ctx.beginPath();
          ctx.moveTo(0, y);
          ctx.lineTo(this.plotWidth, y);
          ctx.stroke();
          ctx.setLineDash([]);
        }
        if (ind.bandFill) this.drawBandFill(ctx, ind, s, from, to);
      }
      for (const ser of ind.ordered) {
        const v = ser.values;
        const hot = this.highlighted.has(ser.valueRef);
        const color = hot ? th.magnet : ser.color;
        const columnar = ser.plot === 'HISTOGRAM' || ser.plot === 'VOLUME_BAR';
        if (zoomedOut && (columnar || ser.plot === 'LINE')) {
          this.columnSeries(ctx, s, ser, color, from, to, hot);
          continue;
        }
        if (columnar) {
          const zero = s.priceToY(0);
          const w = Math.max(1 / this.ratio, sp * (ser.plot === 'HISTOGRAM' ? 0.66 : 0.72));
          const paths = [new Path2D(), new Path2D(), new Path2D(), new Path2D()];
          for (let i = from; i <= to; i += 1) {
            const val = v[i];
            if (!Number.isFinite(val)) continue;
            const y = s.priceToY(val);
            const x = this.time.indexToX(i);
            paths[this.columnBucket(ser, i, val)].rect(
              x - w / 2,
              Math.min(y, zero),
              w,
              Math.max(1 / this.ratio, Math.abs(y - zero)),
            );
          }
          const colors = this.columnColors(ser.plot);
          paths.forEach((path, k) => {
            ctx.fillStyle = hot ? th.magnet : colors[k];
            ctx.fill(path);
          });
        } else if (ser.plot === 'LINE') {
          const log = s.mode === 'LOG';
          const path = new Path2D();
          let pen = false;
          for (let i = from; i <= to; i += 1) {
            const val = v[i];
            if (!Number.isFinite(val) || (log && val <= 0)) {
              pen = false;
              continue;
            }
            const x = this.time.indexToX(i);
            const y = s.priceToY(val);
            if (pen) path.lineTo(x, y);
            else path.moveTo(x, y);
            pen = true;
          }
          const cheap = to - from > 300;
          ctx.lineJoin = cheap ? 'bevel' : 'round';
          ctx.lineCap = cheap ? 'butt' : 'round';
          ctx.strokeStyle = color;
          ctx.lineWidth = (ser.lineWidth ?? 1.5) + (hot ? 2 : 0);
          ctx.setLineDash(ser.dash ?? []);
          ctx.stroke(path);
          ctx.setLineDash([]);
        } else if (ser.plot === 'DOT') {
          ctx.fillStyle = color;
          const path = new Path2D();
          const rad = Math.min(4.5, Math.max(1.5, 1.4 * (ser.lineWidth ?? 1.5)));
          const sq = Math.min(2.5, Math.max(1.5, rad / 2));
          for (let i = from; i <= to; i += 1) {
            if (!Number.isFinite(v[i])) continue;
            const x = this.time.indexToX(i);
            const y = s.priceToY(v[i]);
            if (sp < 2.2) path.rect(x - sq / 2, y - sq / 2, sq, sq);
            else {
              path.moveTo(x + rad, y);
              path.arc(x, y, rad, 0, Math.PI * 2);
            }
          }
          ctx.fill(path);
        } else if (ser.plot === 'MARKER_ABOVE' || ser.plot === 'MARKER_BELOW') {
          this.drawMarkers(ctx, p, s, ind, ser, color, from, to);
        }
      }
    }
  }

  private columnColors(plot: PlotType): string[] {
    const th = this.theme;
    return plot === 'HISTOGRAM'
      ? [th.histStrongUp, th.histWeakUp, th.histStrongDown, th.histWeakDown]
      : [th.upVolume, th.upVolume, th.downVolume, th.downVolume];
  }

  /** Which of the four column colours a histogram or volume value takes. */
  private columnBucket(ser: HeldSeries, i: number, val: number): number {
    const b = this.buffer;
    if (ser.plot === 'VOLUME_BAR') return b.closes[i] >= b.opens[i] ? 0 : 2;
    const prevRaw = i > 0 ? ser.values[i - 1] : NaN;
    const prev = Number.isFinite(prevRaw) ? prevRaw : 0;
    return val >= 0 ? (val >= prev ? 0 : 1) : val <= prev ? 2 : 3;
  }

  /** Zoomed-out histogram, volume and line series: one segment per device column. */
  private columnSeries(
    ctx: CanvasRenderingContext2D,
    s: ChartPriceScale,
    ser: HeldSeries,
    color: string,
    from: number,
    to: number,
    hot: boolean,
  ): void {
    const v = ser.values;
    if (ser.plot === 'LINE') {
      const log = s.mode === 'LOG';
      const half = ((ser.lineWidth ?? 1.5) + (hot ? 2 : 0)) / 2;
      let prev = NaN;
      this.columns(from, to, (x, a, z) => {
        let lo = Number.isFinite(prev) ? prev : Infinity;
        let hi = Number.isFinite(prev) ? prev : -Infinity;
        let last = NaN;
        for (let i = a; i <= z; i += 1) {
          const val = v[i];
          if (!Number.isFinite(val) || (log && val <= 0)) continue;
          if (val < lo) lo = val;
          if (val > hi) hi = val;
          last = val;
        }
        prev = last;
        if (!Number.isFinite(last)) return;
        this.segs[0].add(this.colX(x), s.priceToY(hi) - half, s.priceToY(lo) + half);
      });
      this.segs[0].stroke(ctx, color, 1 / this.ratio);
      return;
    }
    const zero = s.priceToY(0);
    this.columns(from, to, (x, a, z) => {
      let best = NaN;
      let at = a;
      for (let i = a; i <= z; i += 1)
        if (Number.isFinite(v[i]) && !(Math.abs(v[i]) <= Math.abs(best))) {
          best = v[i];
          at = i;
        }
      if (!Number.isFinite(best)) return;
      this.segs[this.columnBucket(ser, at, best)].add(this.colX(x), s.priceToY(best), zero);
    });
    const colors = this.columnColors(ser.plot);
    this.strokeSegments(ctx, hot ? colors.map(() => this.theme.magnet) : colors);
  }

  /** The fill between two outputs of an indicator over runs where both are valid. */
  private drawBandFill(
    ctx: CanvasRenderingContext2D,
    ind: HeldIndicator,
    s: ChartPriceScale,
    from: number,
    to: number,
  ): void {
    const fill = ind.bandFill!;
    const upper = ind.series.find((x) => x.outputKey === fill.upper)?.values;
    const lower = ind.series.find((x) => x.outputKey === fill.lower)?.values;
    if (!upper || !lower) return;
    const sp = this.time.barSpacing;
    const step = sp < 1.5 ? Math.max(1, Math.floor(1.5 / sp)) : 1;
    const path = new Path2D();
    const run: number[] = [];
    const flush = () => {
      if (run.length >= 2) {
        path.moveTo(this.time.indexToX(run[0]), s.priceToY(upper[run[0]]));
        for (let k = 1; k < run.length; k += 1)
          path.lineTo(this.time.indexToX(run[k]), s.priceToY(upper[run[k]]));
        for (let k = run.length - 1; k >= 0; k -= 1)
          path.lineTo(this.time.indexToX(run[k]), s.priceToY(lower[run[k]]));
        path.closePath();
      }
      run.length = 0;
    };
    const start = from - (from % step);
    for (let i = start; i <= to; i += step) {
      if (i >= 0 && Number.isFinite(upper[i]) && Number.isFinite(lower[i])) run.push(i);
      else flush();
    }
    if (step > 1 && to % step !== 0 && Number.isFinite(upper[to]) && Number.isFinite(lower[to]))
      run.push(to);
    flush();
    ctx.fillStyle = fill.color;
    ctx.fill(path);
  }

  private drawMarkers(
    ctx: CanvasRenderingContext2D,
    p: Pane,
    s: ChartPriceScale,
    ind: HeldIndicator,
    ser: HeldSeries,
    color: string,
    from: number,
    to: number,
  ): void {
    const v = ser.values;
    const above = ser.plot === 'MARKER_ABOVE';
    const path = new Path2D();
    const labels: Array<[number, number]> = [];
    for (let i = from; i <= to; i += 1) {
      if (!Number.isFinite(v[i])) continue;
      const x = this.time.indexToX(i);
      let tip = s.priceToY(v[i]) + (above ? -5 : 5);
      tip = Math.min(p.height - 6, Math.max(6, tip));
      const base = tip + (above ? -6.5 : 6.5);
      path.moveTo(x, tip);
      path.lineTo(x - 4.5, base);
      path.lineTo(x + 4.5, base);
      path.closePath();
      labels.push([x, base]);
    }
    ctx.fillStyle = color;
    ctx.fill(path);
    const text = ser.label;
    if (!text || ind.showLabels === false || this.time.barSpacing < 2.2) return;
    ctx.font = `bold 10px ${SANS_FONT}`;
    const w = ctx.measureText(text).width + 8;
    let lastX = -Infinity;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const [x, base] of labels) {
      if (x - lastX < w + 4) continue;
      lastX = x;
      const y = above ? base - 2 - 14 : base + 2;
      ctx.globalAlpha = 0.18;
      ctx.fillStyle = color;
      ctx.fillRect(x - w / 2, y, w, 14);
      ctx.globalAlpha = 0.65;
      ctx.strokeStyle = color;
      ctx.lineWidth = 1;
      ctx.strokeRect(x - w / 2 + 0.5, y + 0.5, w - 1, 13);
      ctx.globalAlpha = 1;
      ctx.fillText(text, x, y + 7);
    }
  }

  private formatPrice(p: Pane, price: number): string {
    const s = p.scale;
    if (p.id === 'main' && s.mode === 'PERCENTAGE') {
      const pct = s.toInternal(price);
      return `${pct >= 0 ? '+' : ''}${pct.toFixed(2)}%`;
    }
    if (p.id !== 'main') {
      const compact = this.indicators.some((i) => i.paneId === p.id && i.scaleHint?.compact);
      if (compact) return formatCompact(price);
      const hinted = this.indicators.find(
        (i) => i.paneId === p.id && i.scaleHint?.precision !== undefined,
      );
      return price.toFixed(hinted?.scaleHint?.precision ?? 2);
    }
    return price.toFixed(pricePrecisionFor(price, this.precision));
  }

  private drawAxes(ctx: CanvasRenderingContext2D): void {
    const th = this.theme;
    const pw = this.plotWidth;
    ctx.fillStyle = th.background;
    ctx.fillRect(pw + 1, 0, this.priceAxisWidth, this.height);
    ctx.fillRect(0, this.plotHeight + 1, this.width, TIME_AXIS);
    ctx.font = `11px ${MONO_FONT}`;
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    ctx.fillStyle = th.muted;
    for (const p of this.panes) {
      if (p.height <= 0) continue;
      for (const t of p.ticks)
        ctx.fillText(this.formatPrice(p, t), pw + 8, p.top + p.scale.priceToY(t));
    }
    ctx.textAlign = 'center';
    for (const tick of this.timeTicks) {
      ctx.font = tick.major ? `bold 11px ${SANS_FONT}` : `11px ${SANS_FONT}`;
      ctx.fillStyle = tick.major ? th.text : th.muted;
      ctx.fillText(tick.label, this.time.indexToX(tick.index), this.plotHeight + TIME_AXIS / 2);
    }
    const main = this.mainPane().scale;
    const corner =
      main.mode === 'LOG' ? 'LOG' : main.mode === 'PERCENTAGE' ? '%' : main.auto ? 'AUTO' : 'MAN';
    ctx.font = `bold 10px ${SANS_FONT}`;
    ctx.fillStyle = corner === 'MAN' ? th.up : th.muted;
    ctx.fillText(corner, pw + this.priceAxisWidth / 2, this.plotHeight + TIME_AXIS / 2);
  }

  private label(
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

  private renderOverlay(): void {
    const ctx = this.begin(3);
    const th = this.theme;
    const b = this.buffer;
    const n = b.length;
    const pw = this.plotWidth;
    const main = this.mainPane();
    if (n > 0 && main.height > 0) {
      const last = n - 1;
      const price = this.latestQuotePrice ?? b.closes[last];
      const up = b.closes[last] >= b.opens[last];
      const y = main.scale.priceToY(price);
      if (y >= 0 && y <= main.height) {
        ctx.strokeStyle = up ? th.up : th.down;
        ctx.globalAlpha = 0.65;
        ctx.setLineDash([3, 3]);
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(0, this.snap(y));
        ctx.lineTo(pw, this.snap(y));
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.globalAlpha = 1;
        this.label(
          ctx,
          this.formatPrice(main, price),
          pw + 1,
          y,
          up ? th.lastUp : th.lastDown,
          '#ffffff',
          'left',
        );
      }
    }
    for (const p of this.panes.slice(1)) {
      if (p.height <= 0 || p.collapsed) continue;
      const ind = this.drawnList.find((i) => i.paneId === p.id && i.visible);
      const ser = ind?.series.find((s) => s.plot === 'LINE') ?? ind?.series[0];
      if (!ser || n === 0) continue;
      const { to } = this.time.visibleRange();
      let v = NaN;
      for (let i = to; i >= 0 && !Number.isFinite(v); i -= 1) v = ser.values[i];
      if (!Number.isFinite(v)) continue;
      this.label(
        ctx,
        this.formatPrice(p, v),
        pw + 1,
        p.top + p.scale.priceToY(v),
        ser.color,
        '#ffffff',
        'left',
      );
    }
    if (this.hoverSeparator > 0 && !this.maximized) {
      const p = this.panes[this.hoverSeparator];
      ctx.fillStyle = th.separatorHighlight;
      ctx.fillRect(0, p.top - 1, this.width, 2);
    }
    const c = this.crosshair;
    if (this.replayPick && c.visible && !c.remote && n > 0) {
      ctx.fillStyle = th.refBand;
      ctx.fillRect(c.x, 0, Math.max(0, pw - c.x), this.plotHeight);
    }
    if (c.visible && n > 0) {
      ctx.strokeStyle = th.crosshair;
      ctx.lineWidth = 1;
      ctx.setLineDash([4, 4]);
      ctx.beginPath();
      const x = this.snap(c.x);
      ctx.moveTo(x, 0);
      ctx.lineTo(x, this.plotHeight);
      if (!c.remote) {
        ctx.moveTo(0, this.snap(c.y));
        ctx.lineTo(pw, this.snap(c.y));
      }
      ctx.stroke();
      ctx.setLineDash([]);
      if (c.snapped) {
        ctx.strokeStyle = th.magnet;
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.arc(c.x, c.y, 4.5, 0, Math.PI * 2);
        ctx.stroke();
        ctx.fillStyle = th.magnet;
        ctx.font = `bold 10px ${SANS_FONT}`;
        ctx.textAlign = 'left';
        ctx.fillText(c.field ?? '', c.x + 7, c.y - 8);
      }
      const pane = this.panes.find((p) => p.id === c.paneId);
      if (!c.remote && pane)
        this.label(
          ctx,
          this.formatPrice(pane, c.price),
          pw + 1,
          c.y,
          th.crosshairLabel,
          th.crosshairLabelText,
          'left',
        );
      if (c.index >= 0)
        this.label(
          ctx,
          this.crosshairTimeText(b.timestamps[c.index]),
          c.x,
          this.plotHeight + TIME_AXIS / 2,
          th.crosshairLabel,
          th.crosshairLabelText,
          'center',
        );
    }
    if (this.statsBoxShown()) this.drawStats(ctx);
  }

  crosshairTimeText(ms: number): string {
    const p = this.parts(ms);
    const zone =
      this.tz === 'UTC'
        ? 'UTC'
        : this.tz === 'Asia/Shanghai'
          ? 'CST'
          : this.tz === 'America/New_York'
            ? 'ET'
            : (this.tz.split('/').pop() ?? this.tz);
    return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute} ${zone}`;
  }

  private drawStats(ctx: CanvasRenderingContext2D): void {
    const s = this.stats();
    const th = this.theme;
    const lines = [
      `FPS ${s.fps.toFixed(0)}  frame ${s.mean.toFixed(2)} ms  P99 ${s.p99.toFixed(2)} ms`,
      `grid ${s.layers[0].toFixed(2)}  data ${s.layers[1].toFixed(2)}  draw ${s.layers[2].toFixed(2)}  ovl ${s.layers[3].toFixed(2)}`,
      `bars ${Math.round(this.time.barsInView())}/${this.buffer.length}  ticks/s ${s.ticksPerSec}`,
    ];
    ctx.font = `10px ${MONO_FONT}`;
    ctx.fillStyle = th.boxBackground;
    ctx.strokeStyle = th.boxBorder;
    ctx.fillRect(8, 8, 300, 48);
    ctx.strokeRect(8.5, 8.5, 300, 48);
    ctx.textAlign = 'left';
    lines.forEach((l, i) => {
      ctx.fillStyle = i === 0 && s.p99 > 8 ? th.down : th.text;
      ctx.fillText(l, 14, 18 + i * 14);
    });
  }

  // ---- crosshair

  private paneAt(y: number): Pane | null {
    return this.panes.find((p) => p.height > 0 && y >= p.top && y < p.top + p.height) ?? null;
  }

  private setLocalCrosshair(x: number, y: number): void {
    const c = this.crosshair;
    const was = c.visible;
    c.rawX = x;
    c.rawY = y;
    c.remote = false;
    c.visible =
      x >= 0 && x < this.plotWidth && y >= 0 && y < this.plotHeight && this.buffer.length > 0;
    this.projectLocal();
    this.externalTime = null;
    // A pointer moving over the axes changes nothing drawn (in compact mode the overlay
    // would be drawn again with everything on the shared canvas).
    if (was || c.visible) this.invalidate(OVERLAY);
    this.emitCrosshair();
    this.emitReadout();
  }

  private projectLocal(): void {
    const c = this.crosshair;
    if (!c.visible || c.remote) return;
    const n = this.buffer.length;
    const idx = Math.min(n - 1, Math.max(0, Math.round(this.time.xToIndex(c.rawX))));
    const pane = this.paneAt(c.rawY);
    c.index = idx;
    c.x = this.time.indexToX(idx);
    c.paneId = pane?.id ?? null;
    c.time = this.buffer.timestamps[idx];
    c.snapped = false;
    c.field = null;
    c.y = c.rawY;
    if (!pane) return;
    c.price = pane.scale.yToPrice(c.rawY - pane.top);
    if (pane.id === 'main' && this.magnet !== 'OFF') {
      const b = this.buffer;
      const fields: Array<['O' | 'H' | 'L' | 'C', number]> = [
        ['O', b.opens[idx]],
        ['H', b.highs[idx]],
        ['L', b.lows[idx]],
        ['C', b.closes[idx]],
      ];
      let best: ['O' | 'H' | 'L' | 'C', number] | null = null;
      let dist = Infinity;
      for (const f of fields) {
        const d = Math.abs(pane.top + pane.scale.priceToY(f[1]) - c.rawY);
        if (d < dist) {
          dist = d;
          best = f;
        }
      }
      if (best && (this.magnet === 'STRONG' || dist <= MAGNET_PX)) {
        c.snapped = true;
        c.field = best[0];
        c.price = best[1];
        c.y = pane.top + pane.scale.priceToY(best[1]);
      }
    }
  }

  private reprojectCrosshair(): void {
    const c = this.crosshair;
    if (!c.visible) return;
    if (c.remote) {
      if (this.externalTime !== null) this.projectRemote(this.externalTime);
    } else this.projectLocal();
  }

  private hideCrosshair(): void {
    if (!this.crosshair.visible) return;
    this.crosshair.visible = false;
    this.invalidate(OVERLAY);
    this.emitCrosshair();
    this.emitReadout();
  }

  private emitCrosshair(): void {
    const c = this.crosshair;
    if (c.remote) return;
    this.events.crosshair?.({
      visible: c.visible,
      time: c.visible ? c.time : NaN,
      index: c.visible ? c.index : -1,
    });
  }

  private emitReadout(): void {
    if (!this.events.readout) return;
    const n = this.buffer.length;
    if (n === 0) {
      this.events.readout(null);
      return;
    }
    this.events.readout(this.readoutAt(this.crosshair.visible ? this.crosshair.index : n - 1));
  }

  readoutAt(i: number): Readout {
    const b = this.buffer;
    const prev = i > 0 ? b.closes[i - 1] : b.opens[i];
    const { knee } = b.volumeScale(...this.visibleFromTo());
    const reported = b.reportedVolumes.get(b.timestamps[i]);
    return {
      index: i,
      sessionKind: this.sessionKindAt(b.timestamps[i]),
      time: b.timestamps[i],
      open: b.opens[i],
      high: b.highs[i],
      low: b.lows[i],
      close: b.closes[i],
      volume: b.volumes[i],
      reportedVolume: reported ?? null,
      compressed: knee > 0 && b.volumes[i] > knee,
      change: b.closes[i] - prev,
      changePct: prev ? ((b.closes[i] - prev) / prev) * 100 : 0,
      up: b.closes[i] >= b.opens[i],
    };
  }

  /** The kind of the session band holding `time` ("REGULAR" outside every band). */
  sessionKindAt(time: number): string {
    for (const band of this.bands)
      if (band.kind !== 'REGULAR' && time >= band.startMs && time <= band.endMs) return band.kind;
    return 'REGULAR';
  }

  private visibleFromTo(): [number, number] {
    const r = this.time.visibleRange();
    return [r.from, r.to];
  }

  /** Shows another pane's crosshair at `time` (null clears it). */
  setExternalCrosshair(time: number | null, force = false): void {
    const c = this.crosshair;
    if (c.visible && !c.remote && !force) return;
    if (time === null) {
      if (c.remote) {
        c.visible = false;
        this.externalTime = null;
        this.invalidate(OVERLAY);
      }
      return;
    }
    this.externalTime = time;
    c.remote = true;
    this.projectRemote(time);
    this.invalidate(OVERLAY);
  }

  private projectRemote(time: number): void {
    const c = this.crosshair;
    const b = this.buffer;
    const i = b.floorIndex(time);
    const n = b.length;
    const beyond = n > 0 && time > b.timestamps[n - 1] + b.barInterval(Math.max(0, n - 17));
    if (i < 0 || beyond) {
      c.visible = false;
      return;
    }
    const x = this.time.indexToX(i);
    c.visible = x >= 0 && x <= this.plotWidth;
    c.index = i;
    c.x = x;
    c.time = b.timestamps[i];
    c.snapped = false;
    c.paneId = null;
  }

  /** Centres the view on `time` (unless the user is dragging). */
  setExternalViewportCenter(time: number): void {
    if (this.drag || this.buffer.length === 0) return;
    const b = this.buffer;
    const i = b.floorIndex(time);
    const step = b.barInterval(Math.max(0, b.length - 17));
    let idx: number;
    if (i < 0) idx = (time - b.timestamps[0]) / step;
    else if (i >= b.length - 1) idx = b.length - 1 + (time - b.timestamps[b.length - 1]) / step;
    else idx = i + (time - b.timestamps[i]) / (b.timestamps[i + 1] - b.timestamps[i]);
    const half = this.time.barsInView() / 2;
    this.time.rightOffset = idx + half - (b.length - 1);
    this.time.clampOffset();
    this.lastCentre = time;
    this.invalidate(ALL);
  }

  centreTime(): number {
    const b = this.buffer;
    if (b.length === 0) return NaN;
    const idx = this.time.xToIndex(this.plotWidth / 2);
    const i = Math.max(0, Math.min(b.length - 1, Math.floor(idx)));
    const step = b.barInterval(Math.max(0, b.length - 17));
    if (i + 1 < b.length)
      return b.timestamps[i] + (idx - i) * (b.timestamps[i + 1] - b.timestamps[i]);
    return b.timestamps[i] + (idx - i) * step;
  }

  private emitCentre(): void {
    if (!this.events.viewportCenter) return;
    const t = this.centreTime();
    if (!Number.isFinite(t)) return;
    if (Number.isFinite(this.lastCentre) && Math.abs(t - this.lastCentre) < 1) return;
    this.lastCentre = t;
    this.events.viewportCenter(t);
  }

  // ---- input

  private region(
    x: number,
    y: number,
  ): { kind: 'plot' | 'price' | 'time' | 'separator' | 'corner'; pane?: Pane; sep?: number } {
    if (!this.maximized)
      for (let k = 1; k < this.panes.length; k += 1)
        if (Math.abs(y - this.panes[k].top) <= 4 && y < this.plotHeight)
          return { kind: 'separator', sep: k };
    const inPlotY = y < this.plotHeight;
    const inPlotX = x < this.plotWidth;
    if (inPlotX && inPlotY) return { kind: 'plot', pane: this.paneAt(y) ?? undefined };
    if (!inPlotX && inPlotY) return { kind: 'price', pane: this.paneAt(y) ?? undefined };
    if (inPlotX) return { kind: 'time' };
    return { kind: 'corner' };
  }

  private local(e: MouseEvent): [number, number] {
    const r = this.container.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }

  private bindInput(el: HTMLElement): void {
    const on = <K extends keyof HTMLElementEventMap>(
      type: K,
      fn: (e: HTMLElementEventMap[K]) => void,
      opts?: AddEventListenerOptions,
    ) => {
      el.addEventListener(type, fn as EventListener, opts);
      this.cleanup.push(() => el.removeEventListener(type, fn as EventListener));
    };
    on('pointerdown', (e) => {
      if (e.button !== 0) return;
      const [x, y] = this.local(e);
      const r = this.region(x, y);
      this.inertia = null;
      const kind =
        r.kind === 'plot'
          ? this.replayPick
            ? 'pick'
            : 'pan'
          : r.kind === 'price'
            ? 'price'
            : r.kind === 'time'
              ? 'time'
              : r.kind === 'separator'
                ? 'separator'
                : null;
      if (!kind) return;
      try {
        el.setPointerCapture(e.pointerId);
      } catch {
        // A pointer that is already gone cannot be captured.
      }
      const line = kind === 'pan' ? this.planLineAt(x, y) : null;
      this.drag = {
        kind: line ? 'plan' : kind,
        x,
        y,
        pane: r.pane,
        sep: r.sep,
        samples: [[performance.now(), x]],
        plan: line ? { line, moved: false, price: line.price, startY: y } : undefined,
      };
    });
    on('pointermove', (e) => {
      const [x, y] = this.local(e);
      const d = this.drag;
      if (!d) {
        const r = this.region(x, y);
        const sep = r.kind === 'separator' ? (r.sep ?? -1) : -1;
        if (sep !== this.hoverSeparator) {
          this.hoverSeparator = sep;
          this.invalidate(OVERLAY);
        }
        el.style.cursor =
          r.kind === 'separator'
            ? 'row-resize'
            : r.kind === 'price'
              ? 'ns-resize'
              : r.kind === 'time'
                ? 'ew-resize'
                : 'crosshair';
        this.setLocalCrosshair(x, y);
        return;
      }
      const dx = x - d.x;
      const dy = y - d.y;
      d.x = x;
      d.y = y;
      if (d.kind === 'plan' && d.plan) {
        const main = this.mainPane();
        if (d.plan.line.draggable && (d.plan.moved || Math.abs(y - d.plan.startY) >= 3)) {
          d.plan.moved = true;
          const p = main.scale.yToPrice(y - main.top);
          const digits = pricePrecisionFor(p, this.precision);
          d.plan.price = Number(p.toFixed(digits));
          this.invalidate(DRAWINGS);
        }
        return;
      }
      if (d.kind === 'pan') {
        this.panBy(dx);
        if (d.pane && !d.pane.scale.auto) d.pane.scale.pan(dy);
        const now = performance.now();
        d.samples.push([now, x]);
        while (d.samples.length > 2 && now - d.samples[0][0] > 60) d.samples.shift();
        this.setLocalCrosshair(x, y);
      } else if (d.kind === 'price' && d.pane) {
        d.pane.scale.zoom(dy);
        this.events.scaleState?.({ mode: d.pane.scale.mode, auto: d.pane.scale.auto });
      } else if (d.kind === 'time') {
        this.time.zoomAt(this.plotWidth, Math.exp(-dx * 0.008));
      } else if (d.kind === 'separator' && d.sep !== undefined) {
        this.moveSeparator(d.sep, dy);
      }
      this.invalidate(ALL);
    });
    const end = (e: PointerEvent) => {
      const d = this.drag;
      this.drag = null;
      if (d?.kind === 'plan' && d.plan) {
        if (e.type !== 'pointerup') return;
        if (d.plan.moved) this.planHandlers.drag?.(d.plan.line, d.plan.price);
        else this.planHandlers.click?.(d.plan.line);
        this.invalidate(DRAWINGS);
        return;
      }
      if (d?.kind === 'pick' && e.type === 'pointerup') {
        const [x] = this.local(e);
        const n = this.buffer.length;
        if (n > 0 && Math.abs(x - d.samples[0][1]) < 3) {
          const i = Math.max(0, Math.min(n - 1, Math.round(this.time.xToIndex(x))));
          this.events.replayPicked?.(this.buffer.timestamps[i]);
        }
        return;
      }
      if (!d || d.kind !== 'pan') return;
      const now = performance.now();
      const s = d.samples.filter(([t]) => now - t <= 60);
      if (s.length >= 2 && now - s[s.length - 1][0] <= 45) {
        const [t0, x0] = s[0];
        const [t1, x1] = s[s.length - 1];
        const v = t1 > t0 ? (x1 - x0) / (t1 - t0) : 0;
        if (Math.abs(v) > 0.12) {
          this.inertia = { v: Math.max(-6, Math.min(6, v)), at: now };
          this.invalidate(ALL);
        }
      }
      void e;
    };
    on('pointerup', end);
    on('pointercancel', end);
    on('pointerleave', () => {
      if (!this.drag) this.hideCrosshair();
    });
    on(
      'wheel',
      (e) => {
        e.preventDefault();
        const unit = e.deltaMode === 1 ? 18 : e.deltaMode === 2 ? 120 : 1;
        const dx = e.deltaX * unit;
        const dy = e.deltaY * unit;
        const [x, y] = this.local(e);
        const r = this.region(x, y);
        if (r.kind === 'price' && !e.shiftKey && r.pane) {
          r.pane.scale.zoom(0.55 * dy);
        } else if (Math.abs(dx) > Math.abs(dy) || e.shiftKey) {
          this.panBy(-(e.shiftKey && dx === 0 ? dy : dx));
        } else {
          this.time.zoomAt(
            Math.min(x, this.plotWidth),
            Math.exp(-dy * (e.ctrlKey ? 0.0085 : 0.0018)),
          );
        }
        this.invalidate(ALL);
        this.setLocalCrosshair(x, y);
      },
      { passive: false },
    );
    on('contextmenu', (e) => {
      const [x, y] = this.local(e);
      const r = this.region(x, y);
      if (r.kind === 'plot') {
        const hit = this.indicatorAt(x, y);
        if (!hit || !this.events.indicatorMenu) return;
        e.preventDefault();
        this.events.indicatorMenu({ ...hit, clientX: e.clientX, clientY: e.clientY });
        return;
      }
      if (r.kind !== 'price' || !r.pane || !this.events.priceAxisMenu) return;
      e.preventDefault();
      this.events.priceAxisMenu({ paneId: r.pane.id, clientX: e.clientX, clientY: e.clientY });
    });
    on('dblclick', (e) => {
      const [x, y] = this.local(e);
      const r = this.region(x, y);
      if (r.kind === 'plot') {
        const hit = this.indicatorAt(x, y);
        if (hit) this.events.indicatorOpen?.(hit);
      } else if (r.kind === 'separator') this.resetHeights();
      else if (r.kind === 'price' && r.pane) {
        r.pane.scale.returnToAuto(performance.now());
        this.events.scaleState?.({ mode: r.pane.scale.mode, auto: true });
        this.invalidate(ALL);
      } else if (r.kind === 'time') {
        this.time.reset();
        this.invalidate(ALL);
      }
    });
  }

  private panBy(dx: number): void {
    this.time.pan(dx);
    const now = performance.now();
    if (dx > 0) {
      this.scrollSpeed = Math.abs(dx / this.time.barSpacing) / Math.max(1, now - this.scrollAt);
      this.scrollAt = now;
    }
  }

  private moveSeparator(k: number, dy: number): void {
    const a = this.panes[k - 1];
    const b = this.panes[k];
    const minA = k - 1 === 0 ? Math.max(40, Math.min(120, 0.36 * this.plotHeight)) : 24;
    const nextA = Math.max(minA, Math.min(a.height + b.height - 24, a.height + dy));
    const total = a.weight + b.weight;
    const sum = a.height + b.height;
    if (sum <= 0) return;
    a.weight = (total * nextA) / sum;
    b.weight = total - a.weight;
    this.layout();
  }

  private stepInertia(now: number): void {
    const m = this.inertia;
    if (!m) return;
    const dt = Math.min(48, now - m.at);
    m.at = now;
    if (dt <= 0) return;
    const v = m.v * Math.exp(-0.0055 * dt);
    this.panBy(v * dt);
    m.v = v;
    if (Math.abs(v) < 0.015) this.inertia = null;
  }

  get inertiaActive(): boolean {
    return this.inertia !== null;
  }

  // ---- replay

  /** In pick mode a click on the plot picks a bar instead of panning. */
  setReplayPickMode(on: boolean): void {
    this.replayPick = on;
    this.invalidate(OVERLAY);
  }

  get replayPickMode(): boolean {
    return this.replayPick;
  }

  /** A copy of the bars and indicator values, to replay from and restore afterwards. */
  exportReplay(): ReplayData {
    const b = this.buffer;
    const n = b.length;
    const copy = (a: Float64Array) => a.slice(0, n);
    const indicators: ReplayData['indicators'] = [];
    for (const ind of this.indicators)
      for (const s of ind.series) indicators.push({ valueRef: s.valueRef, values: copy(s.values) });
    return {
      bars: {
        count: n,
        timestamps: copy(b.timestamps),
        opens: copy(b.opens),
        highs: copy(b.highs),
        lows: copy(b.lows),
        closes: copy(b.closes),
        volumes: copy(b.volumes),
      },
      indicators,
    };
  }

  /** Shows the first `count` bars of `data` (and a partial bar after them), the newest in view. */
  showReplay(data: ReplayData, count: number, partial: BufferBar | null = null): void {
    const n = Math.max(0, Math.min(count, data.bars.count));
    this.buffer.setBars(headOf(data.bars, n));
    if (partial) this.buffer.upsert(partial);
    const byRef = new Map(data.indicators.map((x) => [x.valueRef, x.values]));
    for (const ind of this.indicators)
      for (const s of ind.series) {
        const values = byRef.get(s.valueRef);
        s.values = this.sized(values ? values.subarray(0, n) : null);
      }
    this.time.count = this.buffer.length;
    this.time.rightOffset = DEFAULT_RIGHT_OFFSET;
    this.time.clampOffset();
    this.readoutRevision = -1;
    this.invalidate(ALL);
  }

  /** Puts back what `exportReplay` took. */
  restoreReplay(data: ReplayData): void {
    this.showReplay(data, data.bars.count);
  }

  // ---- export

  /** All layers on one canvas with an optional caption, as a PNG data URL. */
  captureSnapshot(caption?: string): string | null {
    const out = document.createElement('canvas');
    out.width = Math.round(this.width * this.ratio);
    out.height = Math.round(this.height * this.ratio);
    const ctx = out.getContext('2d');
    if (!ctx || out.width === 0 || out.height === 0) return null;
    ctx.fillStyle = this.theme.background;
    ctx.fillRect(0, 0, out.width, out.height);
    this.canvases.forEach((c, i) => this.attached[i] && ctx.drawImage(c, 0, 0));
    if (caption) {
      ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
      ctx.font = `12px ${SANS_FONT}`;
      const w = ctx.measureText(caption).width + 16;
      ctx.fillStyle = this.theme.boxBackground;
      ctx.beginPath();
      ctx.roundRect(8, 8, w, 22, 5);
      ctx.fill();
      ctx.fillStyle = this.theme.text;
      ctx.textBaseline = 'middle';
      ctx.fillText(caption, 16, 19);
    }
    try {
      return out.toDataURL('image/png');
    } catch {
      return null;
    }
  }
}
