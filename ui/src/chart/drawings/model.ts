// The drawing record as the core sends and stores it, member for member: the views send the
// whole record on every write and expect every member they wrote to come back unchanged, so
// optional members stay absent rather than defaulted.

/** Every drawing tool, in the core's fixed order. */
export const DRAWING_KINDS = [
  'TrendLine',
  'Ray',
  'ExtendedLine',
  'InfoLine',
  'HLine',
  'HRay',
  'VLine',
  'CrossLine',
  'Channel',
  'Pitchfork',
  'Fib',
  'FibExtension',
  'FibTimeZone',
  'FibChannel',
  'FibSpeedFan',
  'FibTrendTime',
  'FibCircles',
  'FibSpiral',
  'FibSpeedArcs',
  'FibWedge',
  'Pitchfan',
  'GannBox',
  'GannSquareFixed',
  'GannSquare',
  'GannFan',
  'LongPosition',
  'ShortPosition',
  'AnchoredVWAP',
  'FixedRangeVP',
  'AnchoredVP',
  'PriceRange',
  'DateRange',
  'Measure',
  'Brush',
  'Highlighter',
  'ArrowLine',
  'Rect',
  'ArrowMarker',
  'ArrowMarkUp',
  'ArrowMarkDown',
  'RotatedRect',
  'Path',
  'Circle',
  'Polyline',
  'Arc',
  'Curve',
  'DoubleCurve',
  'Ellipse',
  'Triangle',
  'XABCD',
  'AnchoredText',
  'Note',
  'AnchoredNote',
  'PriceNote',
  'Pin',
  'Table',
  'Callout',
  'Comment',
  'PriceLabel',
  'Signpost',
  'FlagMark',
  'Image',
  'Sticker',
  'XPost',
  'TradingIdea',
  'Emoji',
  'Icon',
  'TrendAngle',
  'Regression',
  'FlatChannel',
  'DisjointChannel',
  'Schiff',
  'ModifiedSchiff',
  'InsideFork',
  'CyclicLines',
  'TimeCycles',
  'SineLine',
  'PositionForecast',
  'BarsPattern',
  'GhostFeed',
  'Sector',
  'Cypher',
  'ABCD',
  'HeadShoulders',
  'TrianglePattern',
  'ThreeDrives',
  'ElliottTriangle',
  'ElliottDouble',
  'ElliottTriple',
  'ElliottImpulse',
  'ElliottCorrection',
  'Text',
] as const;

export type DrawingKind = (typeof DRAWING_KINDS)[number];

const KIND_SET: ReadonlySet<string> = new Set(DRAWING_KINDS);
export const isDrawingKind = (name: unknown): name is DrawingKind =>
  typeof name === 'string' && KIND_SET.has(name);

/** One anchor: a time, a price in the drawing's basis and, when known, the back-adjusted price. */
export interface LogicalAnchor {
  utcMs: number;
  price: number;
  hfqPrice?: number;
}

/** A linear price basis: a back-adjusted price h shows as scale × h + offset. */
export interface DrawingPriceBasis {
  scale: number;
  offset: number;
}

export type ScaleMode = 'LINEAR' | 'LOG';

/** Timeframes of one unit letter whose count lies in [min, max]. */
export interface VisibilityRange {
  unit: string;
  min: number;
  max: number;
}

export interface StudyStyle {
  upper: number | null;
  lower: number | null;
  flip: boolean | null;
  mirror: boolean | null;
}

export interface MeasurementStyle {
  price?: boolean;
  percent?: boolean;
  ticks?: boolean;
  bars?: boolean;
  duration?: boolean;
  volume?: boolean;
  angle?: boolean;
  priceBadge?: boolean;
  dateBadge?: boolean;
}

export interface PositionStyle {
  account?: number;
  currency?: string;
  risk?: number;
  /** false: `risk` is an amount, not a percentage. */
  percent?: boolean;
  lot?: number;
  leverage?: number;
  precision?: number;
  pointValue?: number;
  fx?: number;
}

export interface FibLevel {
  key: string;
  ratio: number;
  enabled: boolean;
  color?: string;
  text?: string;
}

export interface FibStyle {
  levelLabels?: boolean;
  levelText?: boolean;
  labelAlign?: string;
  labelValign?: string;
  textAlign?: string;
  textValign?: string;
  fontSize?: number;
  oneColor?: string;
  backgroundOpacity?: number;
  baselineColor?: string;
  baselineWidth?: number;
  baselineDash?: string;
  levels?: FibLevel[];
  reverse?: boolean;
  log?: boolean;
  extend?: string;
  prices?: boolean;
  percentages?: boolean;
  baseline?: boolean;
  background?: boolean;
}

export interface AnnotationStyle {
  bold?: boolean;
  italic?: boolean;
  align?: string;
  assetKey?: string;
  aspect?: number;
  width?: number;
  url?: string;
  /** Font size in pixels. */
  size?: number;
  /** Fraction of the plot width from its left edge. */
  x?: number;
  /** Fraction of the plot height from its top edge. */
  y?: number;
}

export type RectExtend = 'none' | 'left' | 'right' | 'both';

export interface RectangleStyle {
  opacity?: number;
  extend?: RectExtend | string;
  background?: boolean;
  middleLine?: boolean;
  middleColor?: string;
  middleWidth?: number;
  middleDash?: string;
  textColor?: string;
  fontSize?: number;
  bold?: boolean;
  italic?: boolean;
  align?: string;
  valign?: string;
}

export interface VwapBand {
  upperColor?: string;
  lowerColor?: string;
  upperWidth?: number;
  lowerWidth?: number;
  upperDash?: string;
  lowerDash?: string;
  fillColor?: string;
  fillOpacity?: number;
  enabled: boolean;
  multiplier: number;
  upper: boolean;
  lower: boolean;
  fill: boolean;
  color: string;
}

export interface VwapStyle {
  source?: string;
  mode?: string;
  bands?: VwapBand[];
  label?: boolean;
  nameLabel?: boolean;
}

export interface ProfileStyle {
  opacity?: number;
  backgroundColor?: string;
  backgroundOpacity?: number;
  vah?: boolean;
  val?: boolean;
  pocColor?: string;
  pocWidth?: number;
  pocDash?: string;
  vahColor?: string;
  vahWidth?: number;
  vahDash?: string;
  valColor?: string;
  valWidth?: number;
  valDash?: string;
  /** "chart" or "minute": which bars the profile counts. */
  source?: string;
  histogram?: boolean;
  values?: boolean;
  upColor?: string;
  downColor?: string;
  valueUpColor?: string;
  valueDownColor?: string;
  extendRight?: boolean;
  /** "rows" or "ticks". */
  layout?: string;
  /** A whole count. */
  size?: number;
  valueArea?: number;
  volume?: string;
  placement?: string;
  width?: number;
  poc?: boolean;
  pocLabel?: boolean;
  boundaries?: boolean;
}

export interface DrawingStyle {
  study?: StudyStyle;
  position?: PositionStyle;
  measurement?: MeasurementStyle;
  visibility?: VisibilityRange[];
  annotation?: AnnotationStyle;
  fib?: FibStyle;
  vwap?: VwapStyle;
  profile?: ProfileStyle;
  rectangle?: RectangleStyle;
  color: string;
  lineWidth: number;
  lineDash?: number[];
  fillColor?: string;
  text?: string;
}

/** One saved drawing, in the member order the core writes. */
export interface DrawingObject {
  id: string;
  name?: string;
  symbolId: string;
  kind: DrawingKind;
  anchors: LogicalAnchor[];
  scaleMode: ScaleMode;
  /** The adjustment factor in force when the anchor prices were taken. */
  adjBaseline?: number;
  /** The price basis the anchor prices are given in. */
  nativeBasis?: DrawingPriceBasis;
  /** Empty: every timeframe. */
  visibleTimeframes: string[];
  style: DrawingStyle;
  locked: boolean;
  hidden: boolean;
  revision: number;
}

/** A basis in force from `from` until the next entry's `from`. */
export interface DatedDrawingBasis {
  from: number;
  scale: number;
  offset: number;
}

/** [day start, [[forward price, back-adjusted price], …]]. */
export type ForwardQuoteDay = [number, Array<[number, number]>];

/** The native form of the core's drawing scale for an A-share chart. */
export interface NativeDrawingScale {
  through: number;
  /** The basis of the shown adjustment; null for unadjusted. */
  basis: DrawingPriceBasis | null;
  forward: DrawingPriceBasis;
  forwardQuotes: ForwardQuoteDay[];
  raw: DatedDrawingBasis[];
  precision: number;
}

/** What maps drawing prices onto the shown adjustment: a plain factor or the native scale. */
export type DrawingAdjustment = number | NativeDrawingScale;

/** Persistence actions the manager reports; the pane writes each through the core. */
export type PersistAction =
  | { type: 'UPSERT'; drawing: DrawingObject; expectedRevision: number | null; restore: boolean }
  | { type: 'DELETE'; symbolId: string; drawingId: string; revision: number | null }
  | { type: 'REORDER'; symbolId: string; orderedIds: string[] }
  | { type: 'CLEAR_SYMBOL'; symbolId: string; revisions: Record<string, number> }
  | { type: 'BATCH_RESTORE'; drawings: DrawingObject[] };

/** The action of a "DrawingCommitted" event from another pane or window. */
export type RemoteCommitAction =
  | { kind: 'Upsert'; drawing: DrawingObject }
  | { kind: 'BatchUpsert'; drawings: DrawingObject[] }
  | { kind: 'Delete'; drawingId: string; revision?: number | null }
  | { kind: 'Reorder'; orderedIds: string[] }
  | { kind: 'ClearSymbol'; revisions?: Record<string, number> | null };

/** A drawing record as read from outside; null when it is not a readable drawing. */
export function readDrawing(value: unknown): DrawingObject | null {
  if (typeof value !== 'object' || value === null) return null;
  const d = value as Record<string, unknown>;
  if (typeof d.id !== 'string' || typeof d.symbolId !== 'string' || !isDrawingKind(d.kind))
    return null;
  if (!Array.isArray(d.anchors) || !Array.isArray(d.visibleTimeframes)) return null;
  for (const a of d.anchors as unknown[]) {
    if (typeof a !== 'object' || a === null) return null;
    const { utcMs, price } = a as Record<string, unknown>;
    if (typeof utcMs !== 'number' || typeof price !== 'number') return null;
  }
  const style = d.style as Record<string, unknown> | null;
  if (typeof style !== 'object' || style === null) return null;
  if (typeof style.color !== 'string' || typeof style.lineWidth !== 'number') return null;
  if (d.scaleMode !== 'LINEAR' && d.scaleMode !== 'LOG') return null;
  if (typeof d.revision !== 'number' || typeof d.locked !== 'boolean') return null;
  if (d.hidden !== undefined && typeof d.hidden !== 'boolean') return null;
  return { ...(d as unknown as DrawingObject), hidden: d.hidden === true };
}

/** A deep copy (drawings are plain JSON values). */
export const cloneDrawing = (d: DrawingObject): DrawingObject => structuredClone(d);
