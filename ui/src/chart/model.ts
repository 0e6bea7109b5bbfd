// What one chart shows, apart from how it is painted: the bars, the time scale, the pane
// stack with its price scales, the held indicator series, the settings that change the
// picture, the plot geometry and the crosshair. The layers read it; the engine changes it.

import { ChartBarBuffer } from './buffer';
import { newSubPaneWeight, paneHeights } from './paneStack';
import { ChartPriceScale, formatCompact, pricePrecisionFor, TimeScale } from './scales';
import { KEYS_TEXT, type ChartText } from './chartText';
import { chartTheme, type ChartTheme } from './theme';
import { TimeLabels } from './timeLabels';
import type {
  CandleStyle,
  CompareSeries,
  CrosshairState,
  EngineEvents,
  HeldIndicator,
  LegendValue,
  MagnetMode,
  Pane,
  PaneBox,
  SessionBand,
} from './types';

const PRICE_AXIS = 86;
const PRICE_AXIS_WIDE = 102;
export const TIME_AXIS = 28;

export class ChartModel {
  readonly buffer = new ChartBarBuffer(4096);
  readonly time = new TimeScale();
  readonly labels = new TimeLabels();
  panes: Pane[] = [];
  maximized: string | null = null;
  indicators: HeldIndicator[] = [];
  /** Bridge studies as series drawn beside the indicators (not in the legend). */
  bridge: HeldIndicator[] = [];
  /** The indicators and the bridge studies, in drawing order. */
  drawnList: HeldIndicator[] = [];
  compares: CompareSeries[] = [];
  theme: ChartTheme = chartTheme('dark', false);
  /** The interface's words (the time labels hold their own copy). */
  text: ChartText = KEYS_TEXT;
  watermark = '';
  bands: SessionBand[] = [];
  candleStyle: CandleStyle = 'SOLID';
  magnet: MagnetMode = 'WEAK';
  showVolume = true;
  scalePriceOnly = true;
  precision = 2;
  latestQuotePrice: number | null = null;
  showStats = false;
  /** Value references drawn highlighted (a focused signal's references). */
  highlighted = new Set<string>();
  width = 0;
  height = 0;
  ratio = 1;
  /** The pane separator under the pointer (an index into `panes`), or −1. */
  hoverSeparator = -1;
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
  /** The time of another pane's crosshair shown here, while it is shown. */
  externalTime: number | null = null;
  timeTicks: Array<{ index: number; label: string; major: boolean }> = [];
  /** The time view the time ticks were made for; filled with NaN to have them made again. */
  readonly tickView = new Float64Array(6).fill(NaN);

  constructor(
    readonly events: EngineEvents,
    readonly invalidate: (flags: number) => void,
  ) {
    this.panes = [this.newPane('main', 1)];
  }

  newPane(id: string, weight: number): Pane {
    const scale = new ChartPriceScale();
    return { id, weight, collapsed: false, top: 0, height: 0, scale, ticks: [] };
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

  paneAt(y: number): Pane | null {
    return this.panes.find((p) => p.height > 0 && y >= p.top && y < p.top + p.height) ?? null;
  }

  paneById(id: string): Pane | undefined {
    return this.panes.find((p) => p.id === id);
  }

  /** Takes a new size of the view; false when nothing changed. */
  resize(width: number, height: number, ratio: number): boolean {
    if (width === this.width && height === this.height && ratio === this.ratio) return false;
    this.width = width;
    this.height = height;
    this.ratio = ratio;
    return true;
  }

  layout(): void {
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

  updateMargins(): void {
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

  /** One sub-pane per distinct sub-pane id of the drawn series, in their order. */
  rebuildPanes(): void {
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
    this.invalidate(15);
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
  }

  /** Moves the separator above pane `k` by `dy`, within both neighbours' minimums. */
  moveSeparator(k: number, dy: number): void {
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

  // ---- read-outs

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

  formatPrice(p: Pane, price: number): string {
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

  /** The kind of the session band holding `time` ("REGULAR" outside every band). */
  sessionKindAt(time: number): string {
    for (const band of this.bands)
      if (band.kind !== 'REGULAR' && time >= band.startMs && time <= band.endMs) return band.kind;
    return 'REGULAR';
  }

  /** The index of the first bar in view (the base of percentage and compare values). */
  firstVisibleIndex(from: number): number {
    const n = this.buffer.length;
    return Math.max(from, Math.min(n - 1, Math.ceil(this.time.xToIndex(0))));
  }

  /** A value array sized to the bar buffer's capacity: `values` copied in, NaN after them. */
  sized(values: ArrayLike<number> | null): Float64Array {
    const out = new Float64Array(this.buffer.capacity).fill(NaN);
    if (values) out.set(Array.prototype.slice.call(values, 0, Math.min(values.length, out.length)));
    return out;
  }
}
