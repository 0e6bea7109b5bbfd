// Records that cross the boundary with the core, as the interface reads them.

import type { Market } from '../market/vocabulary';

export interface SymbolSession {
  kind: string;
  startMinute: number;
  endMinute: number;
}

export interface SymbolInfo {
  id: string;
  displayName: string;
  baseAsset: string;
  quoteAsset: string;
  market: Market;
  timezone: string;
  pricePrecision: number;
  tickSize: number;
  sessions: SymbolSession[];
  supportsAdjustment: boolean;
}

export interface WatchlistGroup {
  id: string;
  name: string;
  sortOrder: number;
  symbols: string[];
  updatedAtMs: number;
}

/**
 * A push channel of trade-plan signals as the core lists and stores it: the kind upper-case once
 * stored, `configJson` the channel's own settings text (credentials included) exactly as saved,
 * empty for a stored channel the core could not unseal.
 */
export interface NotificationChannelRecord {
  id: string;
  kind: string;
  name: string;
  enabled: boolean;
  configJson: string;
  updatedAtMs: number;
}

/** A run of extended-hours bars: indices into the bar list the band was computed from. */
export interface CoreSessionBand {
  startIndex: number;
  endIndex: number;
  kind: string;
}

/** A bar's time (UTC ms) and the volume its source reported for it. */
export type ReportedVolume = [time: number, volume: number];

/** How the bars of a chart session were obtained, as the core writes it. */
export interface BarFetchMeta {
  extendedVolumeIncomplete: boolean;
  reportedVolumes: ReportedVolume[];
  sessionBands: CoreSessionBand[];
  supportsExtendedHours: boolean;
  fromCache: boolean;
  deltaPending: boolean;
  cacheNotice: string | null;
  providerId: string;
  supportsWebsocket: boolean;
  /** Present only for the browser preview's simulated bars. */
  simulated?: boolean;
}

/** The core's counts of what it holds, for diagnostics and the end-to-end test. */
export interface CoreRuntimeStats {
  activeUpstreamStreams: number;
  activeChartSessions: number;
  activeWatchlistSymbols: number;
  syncBusReceivers: number;
}

export interface TimeframeRange {
  unit: string;
  min: number;
  max: number;
}

export interface ChartRoute {
  market: string;
  exchange: string;
  /** This provider serves the route now. */
  selected: boolean;
  /** The user may choose this provider for the route. */
  selectable: boolean;
}

export interface SavedEndpoint {
  endpointUrl: string;
  hasApiKey: boolean;
}

/**
 * A provider's connection check: "latencyMs" comes with "checkingStream", "healthy" and
 * "streamUnavailable", "error" with "disconnected" and "streamUnavailable".
 */
export interface ConnectionStatus {
  state: string;
  latencyMs?: number;
  error?: string | null;
}

/** One provider as `list_provider_statuses` describes it, member for member. */
export interface ProviderStatus {
  chartRoutes: ChartRoute[];
  timeframeRanges: TimeframeRange[];
  id: string;
  displayName: string;
  markets: Market[];
  supportsWebsocket: boolean;
  requiresApiKey: boolean;
  supportsEndpointConfig: boolean;
  enabled: boolean;
  endpointUrl: string | null;
  /** Never the key itself. */
  hasApiKey: boolean;
  savedEndpoints: SavedEndpoint[];
  presetEndpoint: string | null;
  /** None until the provider's first check has started. */
  connection: ConnectionStatus | null;
  activeUpstreamStreams: number;
  rateLimitRemaining: number;
  rateLimitCapacity: number;
  lastError: string | null;
  lastSyncMs: number | null;
  catalogSize: number | null;
}

export interface LiveBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number | null;
}

export interface MarketBarEvent {
  type: string;
  symbol: string;
  timeframe: string;
  bar: LiveBar;
  [key: string]: unknown;
}

export interface IndicatorLivePoint {
  specHash: string;
  outputKey: string;
  valueRef: string;
  value: number | null;
}

/**
 * One message of a chart's live event channel, members in the core's order. The two optional
 * members are left out when absent, never null.
 */
export interface ChartLiveStreamEvent {
  event: MarketBarEvent;
  /** Only for a closed bar whose verified minute volume differs. */
  reportedVolume?: number;
  indicatorPoints: IndicatorLivePoint[];
  /** Only for bar events whose time falls in a session the hub knows. */
  sessionKind?: string;
  /** The core always sends it; the browser preview has no session revision without its worker. */
  marketRevision?: number;
  requiresResync: boolean;
}

/** A text of a chart's live status channel; "disconnected" is always the last. */
export type LiveStreamStatus =
  'waiting' | 'receiving' | 'quiet' | 'stale' | 'disconnected' | `gap:${number}:${number}`;

export interface IndicatorSpecRequest {
  kind: string;
  params: Record<string, unknown>;
}

export interface WindowSummary {
  label: string;
  title: string;
  isMain: boolean;
}

export interface WorkspaceLayoutRecord {
  id: string;
  name: string;
  isActive: boolean;
  updatedAtMs: number;
  [key: string]: unknown;
}

export interface PlanAccount {
  equity: number;
  currency: string;
  maxRiskPct: number;
}

/** One stored signal of the plan monitor: later signals have higher ids; the outcome of its
 * desktop notification ("SUBMITTED" or "FAILED …") once one is recorded. */
export interface PlanSignalItem {
  id: number;
  signal: { planId: string; [key: string]: unknown };
  notification?: string;
}

/** One row of the plan list: the stored plan with its state and revision, and what the monitor
 * and the drawings say of it now. Every member is always present. */
export interface PlanView {
  plan: { id: string; name: string; enabled: boolean; [key: string]: unknown };
  state: { stage: string; [key: string]: unknown };
  /** Passed back as the expected revision of a save and the revision of a delete. */
  revision: number;
  evaluatedMs: number | null;
  /** "REVIEW_PRICE_BASIS", "UNSUPPORTED_REFERENCE", the worker's phase, or null. */
  feedStatus: string | null;
  transportMs: number | null;
  marketMs: number | null;
  missingDrawings: string[];
}

export interface PlanCoverageEvent {
  at: number;
  since: number | null;
  phase: string;
}

/** A plan's newest coverage events and signals, newest first. */
export interface PlanRunLog {
  coverage: PlanCoverageEvent[];
  signals: PlanSignalItem[];
}

// ---- indicator catalog

export interface IndicatorParamSchema {
  key: string;
  label: string;
  paramType: 'int' | 'float' | 'source' | 'symbol' | 'bool' | 'select';
  defaultValue: unknown;
  min?: number;
  max?: number;
  step?: number;
  options?: Array<{ value: string; label: string }>;
}

export interface IndicatorOutputSchema {
  key: string;
  label: string;
  plotType: string;
  defaultColor: string;
  lineWidth: number;
  lineDash?: number[];
}

export interface IndicatorMetadata {
  kind: string;
  name: string;
  shortName: string;
  category: string;
  placement: 'MAIN' | 'SUB_PANE';
  params: IndicatorParamSchema[];
  outputs: IndicatorOutputSchema[];
  bandFill?: { upperKey: string; lowerKey: string; color: string };
  referenceLines?: Array<{ value: number; color: string; dashed?: boolean }>;
  referenceBand?: { low: number; high: number; color: string };
  /** Saved formulas: their id ("CUSTOM:" + it is the kind), the hash of their source, notes. */
  custom?: boolean;
  formulaId?: string;
  formulaHash?: string;
  description?: string;
  scaleHint?: {
    includeZero?: boolean;
    pinBottomZero?: boolean;
    softMin?: number;
    softMax?: number;
    compactAxis?: boolean;
    precision?: number;
  };
}

// ---- stored user records

export interface StoredDrawing {
  id: string;
  symbolId: string;
  revision: number;
  [key: string]: unknown;
}

export interface IndicatorInstance {
  instanceId: string;
  kind: string;
  visible: boolean;
  params: Record<string, unknown>;
  [key: string]: unknown;
}

export interface IndicatorTemplate {
  id: string;
  name: string;
  items: IndicatorInstance[];
  updatedAtMs: number;
}

export interface JournalEntry {
  id: string;
  openedAtMs: number;
  updatedAtMs?: number;
  [key: string]: unknown;
}

export interface WorkspaceBackupPayload {
  version: number;
  exportedAtMs: number;
  secretsExcluded?: boolean;
  [section: string]: unknown;
}

// ---- chart loads

export interface ChartRequest {
  symbolId: string;
  timeframe: string;
  limit?: number;
  adjustment?: string;
  forceRefresh?: boolean;
  sessionKey?: string;
  progressive?: boolean;
  regularHours?: boolean;
  background?: boolean;
  filter?: string | null;
  /**
   * Called once the session holds the first page's bars, before the load asks for their
   * metadata: from then on, what the session computes from its bars can be asked for beside it.
   */
  onBarsInSession?: () => void;
}

export interface EarlierRequest {
  symbolId: string;
  timeframe: string;
  limit?: number;
  adjustment?: string;
  sessionKey?: string;
  background?: boolean;
  lookahead?: number;
}

export interface LiveStreamRequest {
  subKey: string;
  symbolId: string;
  timeframe: string;
  adjustment?: string;
  sessionKey?: string;
}
