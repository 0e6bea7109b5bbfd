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

export interface BarFetchMeta {
  sessionBands: unknown[];
  fromCache: boolean;
  deltaPending: boolean;
  providerId: string;
  simulated?: boolean;
  supportsWebsocket?: boolean;
  [key: string]: unknown;
}

export interface TimeframeRange {
  unit: string;
  min: number;
  max: number;
}

export interface ChartRoute {
  market: string;
  exchange: string;
  selected: boolean;
}

export interface ProviderStatus {
  id: string;
  name: string;
  market: Market;
  enabled: boolean;
  supportsEndpointConfig?: boolean;
  endpointUrl?: string | null;
  presetEndpoint?: string | null;
  savedEndpoints?: unknown[];
  hasApiKey?: boolean;
  chartRoutes?: ChartRoute[];
  timeframeRanges?: TimeframeRange[];
  [key: string]: unknown;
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

export interface ChartLiveStreamEvent {
  event: MarketBarEvent;
  reportedVolume?: unknown;
  indicatorPoints: IndicatorLivePoint[];
  sessionKind?: string | null;
  marketRevision?: number;
  requiresResync?: boolean;
}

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
