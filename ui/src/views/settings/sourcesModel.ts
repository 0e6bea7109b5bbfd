// What the data sources manager shows, computed from the provider statuses: one row per
// endpoint of a provider in a market, the health of a row and of a set of rows, a row's status
// text and which actions a row offers. Framework-free, so the rules are tested as tables.

import { CRYPTO_VENUES, PRESET_SOURCES, venueLabel, type Locale } from '../../market/vocabulary';
import type { ProviderStatus } from '../../core/types';
import type { Translate } from '../../locale/locale';

export type SourceMarket = 'CRYPTO' | 'US' | 'CN';
export type ManagerPage = 'ALL' | SourceMarket | 'BRIDGE';

export const SOURCE_MARKETS: readonly SourceMarket[] = ['CRYPTO', 'US', 'CN'];

/** The page the manager opens on: the caller's market, anything unknown meaning all. */
export function managerPage(market: string | null | undefined): ManagerPage {
  const m = (market ?? '').toUpperCase();
  return m === 'CRYPTO' || m === 'US' || m === 'CN' || m === 'BRIDGE' ? m : 'ALL';
}

export type ConnectionState =
  | 'healthy'
  | 'disconnected'
  | 'timedOut'
  | 'checking'
  | 'retrying'
  | 'checkingStream'
  | 'streamUnavailable';

export interface SourceStatus {
  id: string;
  displayName: string;
  markets: string[];
  chartRoutes: { market: string; exchange: string; selected: boolean; selectable: boolean }[];
  supportsWebsocket: boolean;
  requiresApiKey: boolean;
  supportsEndpointConfig: boolean;
  enabled: boolean;
  endpointUrl: string | null;
  hasApiKey: boolean;
  savedEndpoints: { endpointUrl: string; hasApiKey: boolean }[];
  presetEndpoint: string | null;
  connection: { state: string | null; latencyMs: number | null; error: string | null } | null;
  activeUpstreamStreams: number;
  rateLimitRemaining: number | null;
  rateLimitCapacity: number | null;
  lastSyncMs: number | null;
  catalogSize: number | null;
  lastError: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const list = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v)
    ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object')
    : [];

/**
 * One status as the manager reads it, member for member as the core writes it; a member that
 * is missing or of another type reads as its empty value.
 */
export function readSourceStatus(status: ProviderStatus): SourceStatus {
  const raw = status as unknown as Record<string, unknown>;
  const markets = Array.isArray(raw.markets)
    ? raw.markets.filter((m): m is string => typeof m === 'string')
    : [];
  const conn =
    raw.connection && typeof raw.connection === 'object'
      ? (raw.connection as Record<string, unknown>)
      : null;
  return {
    id: String(raw.id ?? ''),
    displayName: text(raw.displayName) ?? String(raw.id ?? ''),
    markets,
    chartRoutes: list(raw.chartRoutes).map((r) => ({
      market: String(r.market ?? ''),
      exchange: String(r.exchange ?? ''),
      selected: r.selected === true,
      selectable: r.selectable === true,
    })),
    supportsWebsocket: raw.supportsWebsocket === true,
    requiresApiKey: raw.requiresApiKey === true,
    supportsEndpointConfig: raw.supportsEndpointConfig === true,
    enabled: raw.enabled === true,
    endpointUrl: text(raw.endpointUrl),
    hasApiKey: raw.hasApiKey === true,
    savedEndpoints: list(raw.savedEndpoints)
      .filter((e) => typeof e.endpointUrl === 'string')
      .map((e) => ({ endpointUrl: e.endpointUrl as string, hasApiKey: e.hasApiKey === true })),
    presetEndpoint: text(raw.presetEndpoint),
    connection: conn
      ? { state: text(conn.state), latencyMs: num(conn.latencyMs), error: text(conn.error) }
      : null,
    activeUpstreamStreams: num(raw.activeUpstreamStreams) ?? 0,
    rateLimitRemaining: num(raw.rateLimitRemaining),
    rateLimitCapacity: num(raw.rateLimitCapacity),
    lastSyncMs: num(raw.lastSyncMs),
    catalogSize: num(raw.catalogSize),
    lastError: text(raw.lastError),
  };
}

export interface EndpointRow {
  key: string;
  status: SourceStatus;
  market: SourceMarket;
  url: string;
  active: boolean;
  hasKey: boolean;
  preset: boolean;
  bridge: boolean;
  current: boolean;
  preferred: boolean;
  canPrefer: boolean;
  canRemove: boolean;
  canClearKey: boolean;
}

/** The rows of one provider in one market: the current endpoint, saved ones, then the preset. */
export function endpointRows(status: SourceStatus, market: SourceMarket): EndpointRow[] {
  const urls: string[] = [];
  const add = (u: string | null) => {
    if (u && !urls.includes(u)) urls.push(u);
  };
  add(status.endpointUrl);
  for (const e of status.savedEndpoints) add(e.endpointUrl);
  add(status.presetEndpoint);
  const routes = status.chartRoutes.filter((r) => r.market === market);
  return urls.map((url) => {
    const current = url === status.endpointUrl;
    const active = current && status.enabled;
    const saved = status.savedEndpoints.find((e) => e.endpointUrl === url);
    const hasKey = current ? status.hasApiKey : (saved?.hasApiKey ?? false);
    const preset = url === status.presetEndpoint;
    return {
      key: `${status.id}|${market}|${url}`,
      status,
      market,
      url,
      active,
      hasKey,
      preset,
      bridge: status.id.startsWith('bridge-'),
      current,
      preferred: active && routes.some((r) => r.selectable && r.selected),
      canPrefer: active && routes.some((r) => r.selectable && !r.selected),
      canRemove: !active && (!preset || (hasKey && !current)),
      canClearKey: active && hasKey,
    };
  });
}

/** Every row of a market, in the order of the statuses. */
export function marketRows(statuses: readonly SourceStatus[], market: SourceMarket): EndpointRow[] {
  return statuses.filter((s) => s.markets.includes(market)).flatMap((s) => endpointRows(s, market));
}

export type Health = 'healthy' | 'pending' | 'degraded' | 'error' | 'disabled';

/** A row's health: its provider's switch, then the connection state. */
export function rowHealth(row: Pick<EndpointRow, 'status' | 'active'>): Health {
  if (!row.status.enabled || !row.active) return 'disabled';
  switch (row.status.connection?.state ?? null) {
    case 'healthy':
      return 'healthy';
    case null:
    case 'checking':
    case 'retrying':
    case 'checkingStream':
      return 'pending';
    case 'streamUnavailable':
      return 'degraded';
    default:
      return 'error';
  }
}

/** The worst health of the enabled rows; "disabled" when none is enabled. */
export function setHealth(rows: readonly Pick<EndpointRow, 'status' | 'active'>[]): Health {
  const healths = rows.map(rowHealth).filter((h) => h !== 'disabled');
  if (healths.length === 0) return 'disabled';
  for (const h of ['error', 'degraded', 'pending'] as const) if (healths.includes(h)) return h;
  return 'healthy';
}

export interface StatusText {
  text: string;
  hint: string;
}

const STATE_KEYS: Record<string, string> = {
  healthy: 'sources.healthy',
  disconnected: 'sources.disconnected',
  timedOut: 'sources.disconnected',
  checking: 'sources.checking',
  retrying: 'sources.retrying',
  checkingStream: 'sources.checkingStream',
  streamUnavailable: 'sources.streamUnavailable',
};

/** A row's status line and its hint. */
export function statusText(status: SourceStatus, t: Translate): StatusText {
  const c = status.connection;
  const state = c?.state ?? 'checking';
  let line = t(STATE_KEYS[state] ?? 'sources.disconnected');
  if (state === 'timedOut') line += ` · ${t('sources.checkTimeout')}`;
  if (c?.latencyMs != null) line += ` · ${Math.round(c.latencyMs)} ms`;
  const isError = !(state in STATE_KEYS) || state === 'disconnected' || state === 'timedOut';
  const hint = c?.error ? c.error : isError ? t('sources.streamTimeout') : t('sources.checkTiming');
  return { text: line, hint };
}

/** The header line: nothing active, issues, degraded, checking, or all healthy. */
export function summaryText(statuses: readonly SourceStatus[] | null, t: Translate): string {
  if (!statuses) return t('sources.loading');
  const rows = SOURCE_MARKETS.flatMap((m) => marketRows(statuses, m)).filter((r) => r.active);
  // A provider in two markets counts once.
  const seen = new Map<string, EndpointRow>();
  for (const r of rows) seen.set(r.status.id, r);
  const active = [...seen.values()];
  if (active.length === 0) return t('sources.noActive');
  const healths = active.map(rowHealth);
  const count = (h: Health) => healths.filter((x) => x === h).length;
  if (count('error') > 0)
    return `${active.length} ${t('ds.activeSep')} ${count('error')} ${t('ds.issues')}`;
  if (count('degraded') > 0)
    return `${active.length} ${t('ds.activeSep')} ${count('degraded')} ${t('ds.degraded')}`;
  if (count('pending') > 0) return `${active.length} ${t('ds.activeSep')} ${t('sources.checking')}`;
  return `${active.length} ${t('ds.feedsHealthy')}`;
}

/**
 * The provider's local request budget in whole requests (the core's bucket refills in
 * fractions of a token); none when the core gave no budget.
 */
export function requestBudget(s: SourceStatus): { rem: number; cap: number } | null {
  if (s.rateLimitRemaining == null || s.rateLimitCapacity == null) return null;
  return { rem: Math.floor(s.rateLimitRemaining), cap: Math.floor(s.rateLimitCapacity) };
}

/** The name a row shows: the venue table's for a crypto preset, the provider's otherwise. */
export function sourceName(status: SourceStatus, locale: Locale): string {
  const venue = CRYPTO_VENUES.find((v) => v.id === status.id);
  if (venue) return venueLabel(venue.exchange, locale);
  return PRESET_SOURCES.find((s) => s.id === status.id)?.name ?? status.displayName;
}

export interface VenueGroup {
  venue: string;
  rows: EndpointRow[];
}

const VENUE_ORDER = ['Binance', 'OKX', 'Bitget'];

/** Crypto rows by venue: Binance, OKX and Bitget first, then the others by name, then bridges. */
export function cryptoGroups(rows: readonly EndpointRow[]): VenueGroup[] {
  const groups = new Map<string, EndpointRow[]>();
  const venueOf = (r: EndpointRow) =>
    r.bridge
      ? '\u0000bridge'
      : (CRYPTO_VENUES.find((v) => v.id === r.status.id)?.venue ?? r.status.displayName);
  for (const r of rows) {
    const v = venueOf(r);
    groups.set(v, [...(groups.get(v) ?? []), r]);
  }
  const rank = (v: string) =>
    v === '\u0000bridge' ? 1000 : VENUE_ORDER.includes(v) ? VENUE_ORDER.indexOf(v) : 100;
  return [...groups.entries()]
    .sort(([a], [b]) => rank(a) - rank(b) || a.localeCompare(b))
    .map(([venue, list]) => ({ venue: venue === '\u0000bridge' ? '' : venue, rows: list }));
}

/** The main provider that "Quick enable" switches on for a market. */
export const MAIN_PROVIDER: Record<SourceMarket, string> = {
  CRYPTO: 'binance',
  US: 'us-equities',
  CN: 'cn-equities',
};

const ADD_API_OUTCOMES: Record<string, string> = {
  'invalid-address': 'sources.invalidAddress',
  'unsupported-format': 'sources.unsupported',
  'access-denied': 'sources.denied',
  unreachable: 'sources.unreachable',
  'rate-limited': 'sources.limited',
};

/** The dictionary key of an outcome code of `add_market_api`; none for any other text. */
export const addApiOutcomeKey = (message: string): string | undefined =>
  ADD_API_OUTCOMES[message.trim()];

/** Replaces each secret of a request (four characters or more) in a text by "***". */
export function maskSecrets(text: string, secrets: readonly string[]): string {
  let out = text;
  for (const s of secrets) if (s.length >= 4) out = out.split(s).join('***');
  return out;
}

/**
 * A failed action's text: the known codes translated, anything else as the core said it after a
 * plain sentence. A secret of the request never reaches the screen, even if echoed back.
 */
export function failureText(error: unknown, t: Translate, secrets: readonly string[] = []): string {
  const message = error instanceof Error ? error.message : String(error);
  const key = addApiOutcomeKey(message);
  if (key) return t(key);
  return t('ds.actionFailed', { err: maskSecrets(message, secrets) });
}
