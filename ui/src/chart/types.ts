// The chart's shared vocabulary: what the owner passes in (bars aside), what the engine
// reports back, the series it holds, the pane stack entries and the layer flags.

import type { ChartPriceScale, ScaleMode } from './scales';
import type { StackPane } from './paneStack';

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

/** A series as the engine holds it: its indicator spec and its values, aligned to the bar buffer. */
export interface HeldSeries extends ChartSeriesSpec {
  values: Float64Array;
}

export interface HeldIndicator extends Omit<ChartIndicatorSpec, 'series'> {
  series: HeldSeries[];
  /** The series in drawing order: columns, then lines and dots, then markers. */
  ordered: HeldSeries[];
  /** The indicator's own price scale ("OWN_SCALE" on the main pane). */
  ownScale: ChartPriceScale | null;
}

/** Columns first, then lines and dots, then markers. */
export const plotOrder = (t: PlotType) =>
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

/** The indicator kinds whose series a plan condition can refer to. */
export const REFERENCE_KINDS = new Set([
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
  /** The bridge's colour; null or absent for the theme's rising or falling colour. */
  color?: string | null;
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

/** A pane of the stack as the engine lays it out: its box and its price scale. */
export interface Pane extends StackPane {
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
/**
 * Not a layer: the last bar or the latest quote changed. The frame draws the data and overlay
 * layers for it only when that changed what they show (see `LiveKey`).
 */
export const LIVE = 16;

/** The invalidation flag of each layer, by layer index. */
export const LAYER_BIT = [GRID, DATA, DRAWINGS, OVERLAY];

/** One layer's invalidation flag. */
export type Layer = typeof GRID | typeof DATA | typeof DRAWINGS | typeof OVERLAY;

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
