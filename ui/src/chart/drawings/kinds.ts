// One row per drawing kind: which painter draws it, how many clicks complete it, whether its
// layout follows a price refit, what the settings dialog may edit, its default style and
// levels. `satisfies Record<DrawingKind, …>` makes the compiler refuse a kind without a row.

import type { DrawingKind, DrawingStyle, FibLevel } from './model';

/** The families of the toolbar and of the default styles. */
export type DrawingFamily =
  | 'lines'
  | 'channels'
  | 'fibGann'
  | 'cycles'
  | 'positions'
  | 'volume'
  | 'shapes'
  | 'patterns'
  | 'annotations';

/** The painter that draws a kind (a family may use several). */
export type PainterId =
  | 'lines'
  | 'channels'
  | 'forks'
  | 'fib'
  | 'gann'
  | 'cycles'
  | 'positions'
  | 'measures'
  | 'volume'
  | 'shapes'
  | 'freehand'
  | 'patterns'
  | 'annotations';

/** Read-outs a kind can show; the dialog offers a switch for each. */
export type MeasurementField =
  | 'price'
  | 'percent'
  | 'ticks'
  | 'bars'
  | 'duration'
  | 'volume'
  | 'angle'
  | 'priceBadge'
  | 'dateBadge';

/** What the settings dialog may edit on a kind. */
export interface KindCapabilities {
  stroke: boolean;
  fill: boolean;
  text: boolean;
  coordinates: boolean;
  timeCoordinate: boolean;
  priceCoordinate: boolean;
  inputs: boolean;
  volumeStyle: boolean;
  levelEditor: boolean;
  /** Parts a trade plan may reference: "main" of the lines, every level of a few shapes. */
  planParts: 'levels' | 'main' | null;
  measurement: readonly MeasurementField[];
}

export type LineExtend = 'none' | 'right' | 'both';

export interface KindSpec {
  family: DrawingFamily;
  painter: PainterId;
  /** Clicks that complete the drawing (for open-ended kinds: the least that may be kept). */
  anchors: number;
  /** Points are added until the path is finished. */
  openEnded: boolean;
  /** Pinned to a fraction of the plot (`style.annotation.x`, `y`) instead of a bar and price. */
  plotAnchored: boolean;
  /** Started by a press and drawn while the pointer moves. */
  freehand: boolean;
  /** How a line kind extends past its anchors. */
  extend: LineExtend;
  /** Text beside each anchor ('' for none). */
  labels: readonly string[];
  /**
   * The layout moves with a price refit as its anchors do, as long as it holds no text (texts
   * sit a fixed number of pixels beside their points): nothing else in it has a fixed height in
   * pixels (arrow heads, circles, markers and text boxes do). Every layout follows a pan, and a
   * refit that only shifts the prices.
   */
  followsRefit: boolean;
  caps: KindCapabilities;
  style: DrawingStyle;
  levels: readonly FibLevel[] | null;
}

// ---- default levels

const level = (ratio: number): FibLevel => ({ key: `fib_${ratio}`, ratio, enabled: true });
const levels = (ratios: number[], prefix = 'fib_'): FibLevel[] =>
  ratios.map((ratio) => ({ ...level(ratio), key: `${prefix}${ratio}` }));

const FIB = [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1];
export const FIB_LEVELS = levels(FIB);
export const FIB_EXTENSION_LEVELS = levels([...FIB, 1.618, 2.618], 'ext_');
export const FIB_TIME_ZONE_LEVELS = levels([0, 1, 2, 3, 5, 8, 13, 21, 34, 55]);
export const FIB_TREND_TIME_LEVELS = levels([0, 1, 2, 3, 5, 8, 13]);
export const GANN_FAN_LEVELS = levels([1 / 8, 1 / 4, 1 / 3, 1 / 2, 1, 2, 3, 4, 8]);
export const GANN_LEVELS = levels([0, 0.25, 0.5, 0.75, 1]);
export const OTHER_FIB_LEVELS = levels([0, 0.236, 0.382, 0.5, 0.618, 1, 1.618]);

/** Level colours in level order, cycling. */
export const LEVEL_COLORS = [
  '#94a3b8',
  '#ef5350',
  '#f59e0b',
  '#26a69a',
  '#38bdf8',
  '#a855f7',
  '#94a3b8',
] as const;

// ---- capabilities

const NO_MEASURE: readonly MeasurementField[] = [];
const caps = (over: Partial<KindCapabilities> = {}): KindCapabilities => ({
  stroke: true,
  fill: false,
  text: false,
  coordinates: true,
  timeCoordinate: true,
  priceCoordinate: true,
  inputs: false,
  volumeStyle: false,
  levelEditor: false,
  planParts: null,
  measurement: NO_MEASURE,
  ...over,
});

const st = (color: string, lineWidth: number, more: Partial<DrawingStyle> = {}): DrawingStyle => ({
  color,
  lineWidth,
  ...more,
});

// ---- row builders, one per family

type Extra = Partial<Omit<KindSpec, 'caps'>> & { caps?: Partial<KindCapabilities> };

function row(family: DrawingFamily, painter: PainterId, anchors: number, base: DrawingStyle) {
  return (extra: Extra = {}): KindSpec => ({
    family,
    painter,
    anchors,
    openEnded: false,
    plotAnchored: false,
    freehand: false,
    extend: 'none',
    labels: [],
    followsRefit: false,
    levels: null,
    ...extra,
    style: extra.style ?? base,
    caps: caps(extra.caps),
  });
}

const CHANNEL_STYLE = st('#5295df', 1);
const FIB_STYLE = st('#e8a63e', 1);
const SHAPE_STYLE = st('#38bdf8', 1.5);
const PATTERN_STYLE = st('#a78bfa', 1.5);
const NOTE_STYLE = st('#dce8fa', 1, { fillColor: '#202d41' });

const line = (anchors: number, style: DrawingStyle, extra: Extra = {}) =>
  row('lines', 'lines', anchors, style)(extra);
const channel = (painter: PainterId, anchors: number, extra: Extra = {}) =>
  row('channels', painter, anchors, CHANNEL_STYLE)(extra);
const fibGann = (painter: PainterId, anchors: number, lv: FibLevel[], extra: Extra = {}) =>
  row(
    'fibGann',
    painter,
    anchors,
    FIB_STYLE,
  )({
    levels: lv,
    ...extra,
    caps: { levelEditor: true, ...extra.caps },
  });
const cycle = (anchors: number, extra: Extra = {}) =>
  row('cycles', 'cycles', anchors, CHANNEL_STYLE)(extra);
const shape = (painter: PainterId, anchors: number, extra: Extra = {}) =>
  row('shapes', painter, anchors, SHAPE_STYLE)(extra);
const pattern = (anchors: number, labels: string[], extra: Extra = {}) =>
  row('patterns', 'patterns', anchors, PATTERN_STYLE)({ labels, ...extra });
const note = (anchors: number, extra: Extra = {}) =>
  row(
    'annotations',
    'annotations',
    anchors,
    NOTE_STYLE,
  )({
    ...extra,
    caps: { fill: true, text: true, ...extra.caps },
  });

const PRICE_MEASURE: MeasurementField[] = ['price', 'percent', 'ticks'];
const TIME_MEASURE: MeasurementField[] = ['bars', 'duration', 'volume'];
const POSITION_CAPS: Partial<KindCapabilities> = { stroke: false, inputs: true };
const PROFILE_CAPS: Partial<KindCapabilities> = {
  inputs: true,
  volumeStyle: true,
  priceCoordinate: false,
};
const FILL = { caps: { fill: true } };
const REFIT = { followsRefit: true };

export const KINDS = {
  // lines
  TrendLine: line(2, st('#38bdf8', 1.5), { ...REFIT, caps: { planParts: 'main' } }),
  Ray: line(2, st('#60a5fa', 1.5), { ...REFIT, extend: 'right', caps: { planParts: 'main' } }),
  ExtendedLine: line(2, st('#38bdf8', 1.5), {
    ...REFIT,
    extend: 'both',
    caps: { planParts: 'main' },
  }),
  InfoLine: line(2, st('#f59e0b', 1.5), {
    caps: {
      planParts: 'main',
      inputs: true,
      measurement: ['price', 'percent', 'ticks', 'bars', 'duration', 'angle'],
    },
  }),
  ArrowLine: line(2, SHAPE_STYLE, { caps: { planParts: 'main' } }),
  HLine: line(1, st('#f59e0b', 1.5), {
    extend: 'both',
    caps: { planParts: 'main', timeCoordinate: false, inputs: true, measurement: ['priceBadge'] },
  }),
  HRay: line(1, st('#ff8c00', 1.5), {
    extend: 'right',
    caps: { planParts: 'main', inputs: true, measurement: ['priceBadge'] },
  }),
  VLine: line(1, st('#a855f7', 1.2, { lineDash: [4, 4] }), {
    caps: { priceCoordinate: false, inputs: true, measurement: ['dateBadge'] },
  }),
  CrossLine: line(1, st('#94a3b8', 1.2, { lineDash: [4, 4] }), {
    caps: { planParts: 'main', inputs: true, measurement: ['priceBadge', 'dateBadge'] },
  }),
  // channels and forks
  Channel: channel('channels', 3, {
    ...REFIT,
    style: st('#38bdf8', 1.5, { fillColor: 'rgba(56, 189, 248, 0.12)' }),
    caps: { fill: true, planParts: 'levels' },
  }),
  Pitchfork: channel('forks', 3, {
    ...REFIT,
    style: st('#38bdf8', 1.3, { fillColor: 'rgba(56, 189, 248, 0.08)' }),
    caps: { fill: true, planParts: 'levels' },
  }),
  TrendAngle: channel('lines', 2),
  Regression: channel('channels', 2, { ...REFIT, caps: { inputs: true } }),
  FlatChannel: channel('channels', 3, REFIT),
  DisjointChannel: channel('channels', 3, REFIT),
  Schiff: channel('forks', 3, REFIT),
  ModifiedSchiff: channel('forks', 3, REFIT),
  InsideFork: channel('forks', 3, REFIT),
  // Fibonacci and Gann
  Fib: fibGann('fib', 2, FIB_LEVELS, { style: st('#f59e0b', 1.2), caps: { planParts: 'levels' } }),
  FibTimeZone: fibGann('fib', 2, FIB_TIME_ZONE_LEVELS, {
    style: st('#f59e0b', 1.1, { lineDash: [3, 3] }),
  }),
  FibExtension: fibGann('fib', 3, FIB_EXTENSION_LEVELS, { style: st('#f59e0b', 1.2) }),
  FibChannel: fibGann('fib', 3, OTHER_FIB_LEVELS, REFIT),
  FibTrendTime: fibGann('fib', 3, FIB_TREND_TIME_LEVELS),
  FibWedge: fibGann('fib', 3, OTHER_FIB_LEVELS),
  Pitchfan: fibGann('gann', 3, OTHER_FIB_LEVELS, REFIT),
  FibSpeedFan: fibGann('gann', 2, OTHER_FIB_LEVELS, REFIT),
  FibCircles: fibGann('fib', 2, OTHER_FIB_LEVELS),
  FibSpiral: fibGann('fib', 2, OTHER_FIB_LEVELS),
  FibSpeedArcs: fibGann('fib', 2, OTHER_FIB_LEVELS),
  GannBox: fibGann('gann', 2, GANN_LEVELS, REFIT),
  GannSquareFixed: fibGann('gann', 2, GANN_LEVELS),
  GannSquare: fibGann('gann', 2, GANN_LEVELS, REFIT),
  GannFan: fibGann('gann', 2, GANN_FAN_LEVELS, REFIT),
  // cycles and projections
  CyclicLines: cycle(2),
  TimeCycles: cycle(2),
  SineLine: cycle(2),
  PositionForecast: cycle(2),
  GhostFeed: cycle(2, { openEnded: true }),
  BarsPattern: cycle(3, { ...REFIT, caps: { stroke: false, inputs: true } }),
  Sector: cycle(3),
  // positions and measures
  LongPosition: row('positions', 'positions', 3, st('#26a69a', 1.2))({ caps: POSITION_CAPS }),
  ShortPosition: row('positions', 'positions', 3, st('#ef5350', 1.2))({ caps: POSITION_CAPS }),
  PriceRange: row(
    'positions',
    'measures',
    2,
    st('#26a69a', 1.3),
  )({
    caps: { stroke: false, inputs: true, measurement: PRICE_MEASURE },
  }),
  DateRange: row(
    'positions',
    'measures',
    2,
    st('#38bdf8', 1.3),
  )({
    caps: { fill: true, inputs: true, measurement: TIME_MEASURE },
  }),
  Measure: row(
    'positions',
    'measures',
    2,
    st('#38bdf8', 1.2),
  )({
    caps: { inputs: true, measurement: [...PRICE_MEASURE, ...TIME_MEASURE] },
  }),
  // volume-based
  AnchoredVWAP: row(
    'volume',
    'volume',
    1,
    st('#ff8c00', 1.8),
  )({
    caps: { inputs: true, volumeStyle: true, coordinates: false },
  }),
  AnchoredVP: row('volume', 'volume', 1, st('#ff8c00', 1.5))({ caps: PROFILE_CAPS }),
  FixedRangeVP: row('volume', 'volume', 2, st('#ff8c00', 1.5))({ caps: PROFILE_CAPS }),
  // shapes
  Rect: shape('shapes', 2, {
    ...REFIT,
    style: st('#26a69a', 1.5, { fillColor: 'rgba(38, 166, 154, 0.14)' }),
    caps: { fill: true, text: true, planParts: 'levels' },
  }),
  Ellipse: shape('shapes', 2, {
    ...REFIT,
    style: st('#38bdf8', 1.5, { fillColor: 'rgba(56, 189, 248, 0.14)' }),
    caps: { fill: true, planParts: 'levels' },
  }),
  Circle: shape('shapes', 2, FILL),
  Path: shape('shapes', 2, { openEnded: true }),
  Polyline: shape('shapes', 2, { ...REFIT, openEnded: true, ...FILL }),
  Brush: shape('freehand', 2, { ...REFIT, freehand: true, style: st('#ff8c00', 2) }),
  Highlighter: shape('freehand', 2, { ...REFIT, freehand: true, style: st('#facc15', 12) }),
  ArrowMarker: shape('shapes', 2, FILL),
  Triangle: shape('shapes', 3, {
    ...REFIT,
    style: st('#a855f7', 1.5, { fillColor: 'rgba(168, 85, 247, 0.14)' }),
    ...FILL,
  }),
  RotatedRect: shape('shapes', 3, FILL),
  Arc: shape('shapes', 3, FILL),
  Curve: shape('shapes', 3, { ...REFIT, ...FILL }),
  DoubleCurve: shape('shapes', 4, { ...REFIT, ...FILL }),
  ArrowMarkUp: shape('shapes', 1, FILL),
  ArrowMarkDown: shape('shapes', 1, FILL),
  // patterns and waves
  XABCD: pattern(5, ['X', 'A', 'B', 'C', 'D'], {
    style: st('#a855f7', 1.4, { fillColor: 'rgba(168, 85, 247, 0.14)' }),
    ...FILL,
  }),
  Cypher: pattern(5, ['X', 'A', 'B', 'C', 'D']),
  ABCD: pattern(4, ['A', 'B', 'C', 'D']),
  TrianglePattern: pattern(4, ['A', 'B', 'C', 'D']),
  HeadShoulders: pattern(7, ['', 'LS', '', 'H', '', 'RS', '']),
  ThreeDrives: pattern(7, ['', '1', 'A', '2', 'C', '3', '']),
  ElliottImpulse: pattern(6, ['0', '1', '2', '3', '4', '5'], { style: st('#38bdf8', 1.5) }),
  ElliottCorrection: pattern(4, ['0', 'A', 'B', 'C'], { style: st('#f59e0b', 1.5) }),
  ElliottTriangle: pattern(6, ['0', 'A', 'B', 'C', 'D', 'E']),
  ElliottDouble: pattern(4, ['0', 'W', 'X', 'Y']),
  ElliottTriple: pattern(6, ['0', 'W', 'X', 'Y', 'X', 'Z']),
  // annotations
  Text: note(1, {
    style: st('#f8fafc', 1, { fillColor: 'rgba(19, 25, 38, 0.92)', text: 'Annotation' }),
  }),
  AnchoredText: note(1, { plotAnchored: true, caps: { coordinates: false } }),
  Note: note(1),
  AnchoredNote: note(1, { plotAnchored: true, caps: { coordinates: false } }),
  Pin: note(1),
  Table: note(1, { style: { ...NOTE_STYLE, text: 'A\tB\n1\t2' } }),
  Comment: note(1),
  PriceLabel: note(1),
  FlagMark: note(1, { caps: { text: false } }),
  Emoji: note(1),
  Image: note(1),
  XPost: note(1),
  TradingIdea: note(1),
  Sticker: note(1),
  Icon: note(1),
  PriceNote: note(2),
  Callout: note(2),
  Signpost: note(2),
} satisfies Record<DrawingKind, KindSpec>;

export const kindSpec = (kind: DrawingKind): KindSpec => KINDS[kind];

/** Annotations that open their text editor once placed (FlagMark and PriceLabel do not). */
export const opensEditorOnPlace = (kind: DrawingKind): boolean =>
  kind === 'Text' ||
  (KINDS[kind].family === 'annotations' && kind !== 'FlagMark' && kind !== 'PriceLabel');
