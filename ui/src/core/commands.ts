// Command wrappers for the views. Each one asks the core inside the shell and
// takes the browser preview's branch outside it.

import { PRESET_SOURCES, symbolCode } from '../market/vocabulary';
import { previewDrawings, type StoredDrawing } from '../preview/drawings';
import { searchSimSymbols, listSimSymbols } from '../preview/simulation';
import {
  indicatorTemplates,
  isIndicatorInstance,
  journal,
  networkProxy,
  normalizePlanAccount,
  readPlanAccount,
  watchlists,
  workspaceLayouts,
  writePlanAccount,
  type IndicatorInstance,
  type IndicatorTemplate,
  type JournalEntry,
} from '../preview/stores';
import { postSyncEvent, syncBusChannel } from '../preview/browserStore';
import { Channel, inShell, invoke } from './bridge';
import { noteRejection } from './rejections';
import type {
  CoreRuntimeStats,
  PlanAccount,
  ProviderStatus,
  SymbolInfo,
  WatchlistGroup,
  WindowSummary,
  WorkspaceLayoutRecord,
} from './types';

export const APP_REPOSITORY_URL = 'https://github.com/Ordwyn/Nuvor';
export const APP_RELEASES_URL = 'https://github.com/Ordwyn/Nuvor/releases';
const PREVIEW_VERSION = '0.2.1';

// ---- start-up

/** The start-up storage error text, or null when the store opened. */
export async function startupStorageError(): Promise<string | null> {
  try {
    const reply = await invoke<unknown>('startup_storage_error');
    return typeof reply === 'string' ? reply : null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// ---- diagnostics

/** The core's counts, from its reply; a member that is not a count reads as 0. */
export function readRuntimeStats(value: unknown): CoreRuntimeStats {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const count = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : 0);
  return {
    activeUpstreamStreams: count(v.activeUpstreamStreams),
    activeChartSessions: count(v.activeChartSessions),
    activeWatchlistSymbols: count(v.activeWatchlistSymbols),
    syncBusReceivers: count(v.syncBusReceivers),
  };
}

export async function getCoreRuntimeStats(): Promise<CoreRuntimeStats> {
  return readRuntimeStats(await invoke<unknown>('get_core_runtime_stats'));
}

// ---- symbols and providers

export async function searchLocalSymbols(
  query: string,
  market?: string | null,
): Promise<SymbolInfo[]> {
  if (!inShell()) return searchSimSymbols(query, market);
  return invoke('search_local_symbols', { query, market });
}

export async function listSymbols(
  query = '',
  market: string | null = null,
  providerId?: string,
): Promise<SymbolInfo[]> {
  if (!inShell()) return listSimSymbols(query, market);
  return invoke('list_symbols', { query, market, providerId });
}

export async function listProviderStatuses(): Promise<ProviderStatus[]> {
  if (inShell()) return invoke('list_provider_statuses');
  return PRESET_SOURCES.map((s) => ({
    id: s.id,
    name: s.name,
    market: s.market,
    supportsEndpointConfig: true,
    enabled: false,
    endpointUrl: s.endpoint,
    presetEndpoint: s.endpoint,
    savedEndpoints: [],
    hasApiKey: false,
    activeStreams: 0,
    requestBudget: 0,
    chartRoutes: [],
    timeframeRanges: [],
  }));
}

export async function updateProviderConfig(args: {
  providerId: string;
  enabled: boolean;
  apiKey?: string | null;
  clearApiKey?: boolean;
  endpointUrl?: string | null;
}): Promise<ProviderStatus> {
  if (!inShell()) throw new Error('Open the desktop app to configure market data.');
  return invoke('update_provider_config', {
    providerId: args.providerId,
    enabled: args.enabled,
    apiKey: args.apiKey ?? null,
    clearApiKey: args.clearApiKey ?? false,
    endpointUrl: args.endpointUrl ?? null,
  });
}

const emptyToNull = (text: string | null | undefined) => {
  const t = (text ?? '').trim();
  return t === '' ? null : t;
};

export function addMarketApi(
  market: string,
  endpointUrl: string,
  apiKey?: string,
  providerHint?: string,
): Promise<ProviderStatus> {
  return invoke('add_market_api', {
    market,
    endpointUrl,
    apiKey: emptyToNull(apiKey),
    providerHint: emptyToNull(providerHint),
  });
}

export async function getNetworkProxy(): Promise<string | null> {
  return inShell() ? invoke('get_network_proxy') : networkProxy.get();
}

export async function setNetworkProxy(proxyUrl: string | null): Promise<string | null> {
  return inShell()
    ? invoke('set_network_proxy', { proxyUrl: emptyToNull(proxyUrl) })
    : networkProxy.set(proxyUrl);
}

// ---- watchlists

export async function listWatchlistGroups(): Promise<WatchlistGroup[]> {
  return inShell() ? invoke('list_watchlist_groups') : watchlists.list();
}
export async function saveWatchlistGroup(
  group: WatchlistGroup,
  sourceWindowId: string,
): Promise<WatchlistGroup> {
  return inShell()
    ? invoke('save_watchlist_group', { group, sourceWindowId })
    : watchlists.save(group, sourceWindowId);
}
export async function renameWatchlistGroup(
  groupId: string,
  name: string,
  sourceWindowId: string,
): Promise<void> {
  if (inShell()) await invoke('rename_watchlist_group', { groupId, name, sourceWindowId });
  else await watchlists.rename(groupId, name, sourceWindowId);
}
export async function deleteWatchlistGroup(groupId: string, sourceWindowId: string): Promise<void> {
  if (inShell()) await invoke('delete_watchlist_group', { groupId, sourceWindowId });
  else await watchlists.remove(groupId, sourceWindowId);
}
export async function setWatchlistGroupSymbols(
  groupId: string,
  symbols: string[],
  sourceWindowId: string,
): Promise<void> {
  if (inShell()) await invoke('set_watchlist_group_symbols', { groupId, symbols, sourceWindowId });
  else await watchlists.setSymbols(groupId, symbols, sourceWindowId);
}

// ---- quotes

export async function fetchQuoteRound(symbols: string[]): Promise<unknown[]> {
  return inShell() ? invoke('fetch_quote_round', { symbols }) : [];
}
export async function setWatchlistViewport(
  watcherId: string,
  symbolIds: string[],
): Promise<unknown[]> {
  return inShell() ? invoke('set_watchlist_viewport', { watcherId, symbolIds }) : [];
}
export async function quoteIssues(symbols: string[]): Promise<Record<string, string>> {
  if (symbols.length === 0 || !inShell()) return {};
  return invoke('quote_issues', { symbols });
}
export async function subscribeWatchlistQuotes(
  watcherId: string,
  onQuote: (quote: unknown) => void,
): Promise<() => void> {
  if (!inShell()) return () => {};
  const channel = new Channel(onQuote);
  let subId: number;
  try {
    subId = await invoke<number>('subscribe_watchlist_quotes', { watcherId, onQuote: channel });
  } catch (e) {
    channel.close();
    throw e;
  }
  return () => {
    invoke('unsubscribe_watchlist_quotes', { watcherId, subId }).catch((e) =>
      noteRejection('unsubscribe_watchlist_quotes', e),
    );
  };
}

// ---- indicator templates

function templatesFromRecords(
  records: Array<{ id: string; name: string; payloadJson: string; updatedAtMs: number }>,
): IndicatorTemplate[] {
  const out: IndicatorTemplate[] = [];
  for (const r of records) {
    let payload: unknown;
    try {
      payload = JSON.parse(r.payloadJson);
    } catch {
      continue;
    }
    if (Array.isArray(payload)) {
      out.push({
        id: r.id,
        name: r.name,
        items: payload.filter(isIndicatorInstance),
        updatedAtMs: r.updatedAtMs,
      });
    }
  }
  return out;
}

export async function listIndicatorTemplates(): Promise<IndicatorTemplate[]> {
  if (!inShell()) return indicatorTemplates.list();
  return templatesFromRecords(await invoke('list_indicator_templates'));
}
export async function saveIndicatorTemplate(
  id: string,
  name: string,
  items: IndicatorInstance[],
): Promise<IndicatorTemplate> {
  if (!inShell()) return indicatorTemplates.save(id, name, items);
  const record = await invoke<{ id: string; name: string; updatedAtMs: number }>(
    'save_indicator_template',
    {
      id,
      name,
      payloadJson: JSON.stringify(items),
    },
  );
  return { id: record.id, name: record.name, updatedAtMs: record.updatedAtMs, items };
}
export async function deleteIndicatorTemplate(id: string): Promise<void> {
  if (inShell()) await invoke('delete_indicator_template', { id });
  else await indicatorTemplates.remove(id);
}

// ---- drawings

export async function listDrawings(symbolId: string): Promise<StoredDrawing[]> {
  return inShell() ? invoke('list_drawings', { symbolId }) : previewDrawings.list(symbolId);
}
export async function upsertDrawing(
  drawing: StoredDrawing,
  sourceWindowId: string,
  expectedRevision: number | null,
  restore = false,
): Promise<void> {
  if (inShell())
    await invoke('upsert_drawing', { drawing, sourceWindowId, expectedRevision, restore });
  else await previewDrawings.upsert(drawing, sourceWindowId, expectedRevision, restore);
}
export async function upsertDrawingsBatch(
  drawings: StoredDrawing[],
  sourceWindowId: string,
): Promise<number> {
  if (drawings.length === 0) return 0;
  if (!inShell()) return previewDrawings.upsertBatch(drawings, sourceWindowId);
  await invoke('upsert_drawings_batch', { drawings, sourceWindowId });
  return drawings.length;
}
export async function reorderDrawings(
  symbolId: string,
  orderedIds: string[],
  sourceWindowId: string,
): Promise<void> {
  if (orderedIds.length === 0) return;
  if (inShell()) await invoke('reorder_drawings', { symbolId, orderedIds, sourceWindowId });
  else await previewDrawings.reorder(symbolId, orderedIds, sourceWindowId);
}
export async function deleteDrawing(
  drawingId: string,
  symbolId: string,
  sourceWindowId: string,
  expectedRevision: number | null,
): Promise<void> {
  if (inShell())
    await invoke('delete_drawing', { drawingId, symbolId, sourceWindowId, expectedRevision });
  else await previewDrawings.remove(drawingId, symbolId, sourceWindowId, expectedRevision);
}
export async function clearSymbolDrawings(
  symbolId: string,
  sourceWindowId: string,
  expectedRevisions: Record<string, number> | null,
): Promise<void> {
  if (inShell())
    await invoke('clear_symbol_drawings', { symbolId, sourceWindowId, expectedRevisions });
  else await previewDrawings.clear(symbolId, sourceWindowId, expectedRevisions);
}

// ---- workspace layouts

export async function listWorkspaceLayouts(): Promise<WorkspaceLayoutRecord[]> {
  return inShell() ? invoke('list_workspace_layouts') : workspaceLayouts.list();
}
export async function saveWorkspaceLayout(
  layout: WorkspaceLayoutRecord,
): Promise<WorkspaceLayoutRecord> {
  return inShell() ? invoke('save_workspace_layout', { layout }) : workspaceLayouts.save(layout);
}
export async function setActiveWorkspaceLayout(layoutId: string): Promise<void> {
  if (inShell()) await invoke('set_active_workspace_layout', { layoutId });
  else await workspaceLayouts.setActive(layoutId);
}
export async function deleteWorkspaceLayout(layoutId: string): Promise<void> {
  if (inShell()) await invoke('delete_workspace_layout', { layoutId });
  else await workspaceLayouts.remove(layoutId);
}

// ---- sync bus

export async function subscribeSyncBus(
  windowId: string,
  onEvent: (event: Record<string, unknown>) => void,
): Promise<() => void> {
  if (!inShell()) {
    const channel = syncBusChannel();
    if (!channel) return () => {};
    const listener = (e: MessageEvent) => {
      const data = e.data as Record<string, unknown> | null;
      if (data && data.sourceWindowId !== windowId) onEvent(data);
    };
    channel.addEventListener('message', listener);
    return () => channel.removeEventListener('message', listener);
  }
  const subId = await invoke<number>('subscribe_sync_bus', {
    windowId,
    onEvent: new Channel(onEvent),
  });
  return () => {
    invoke('unsubscribe_sync_bus', { windowId, subId }).catch(() => {});
  };
}

export function publishCrosshairSync(a: {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  utcMs: number;
  visible: boolean;
}): void {
  if (a.linkGroup === 'NONE') return;
  const utcMs = a.visible && Number.isFinite(a.utcMs) ? Math.round(a.utcMs) : null;
  const event = { ...a, utcMs };
  if (inShell()) invoke('publish_crosshair_sync', event).catch(() => {});
  else postSyncEvent({ type: 'CrosshairMoved', ...event, sentAtMs: Date.now() });
}

export function publishViewportSync(a: {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  centerUtcMs: number;
}): void {
  if (a.linkGroup === 'NONE' || !Number.isFinite(a.centerUtcMs)) return;
  const event = { ...a, centerUtcMs: Math.round(a.centerUtcMs) };
  if (inShell()) invoke('publish_viewport_sync', event).catch(() => {});
  else postSyncEvent({ type: 'ViewportCenterMoved', ...event, sentAtMs: Date.now() });
}

export function publishLinkGroupSync(a: {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  symbolId?: string | null;
  timeframe?: string | null;
}): void {
  if (a.linkGroup === 'NONE') return;
  const event = { ...a, symbolId: a.symbolId ?? null, timeframe: a.timeframe ?? null };
  if (inShell()) invoke('publish_link_group_sync', event).catch(() => {});
  else postSyncEvent({ type: 'LinkGroupChanged', ...event });
}

// ---- windows

export async function openDetachedWindow(a: {
  symbolId: string;
  timeframe: string;
  linkGroup: string;
  adjustment?: string;
  regularHours?: boolean;
  scaleMode?: string;
  magnetMode?: string;
}): Promise<WindowSummary> {
  const args = {
    symbolId: a.symbolId,
    timeframe: a.timeframe,
    linkGroup: a.linkGroup,
    adjustment: a.adjustment ?? 'QFQ',
    regularHours: a.regularHours ?? false,
    scaleMode: a.scaleMode ?? 'LINEAR',
    magnetMode: a.magnetMode ?? 'WEAK',
  };
  if (inShell()) return invoke('open_detached_window', args);
  const label = `kx-win-${Date.now().toString(36)}`;
  const q = new URLSearchParams({
    windowId: label,
    detached: '1',
    symbol: args.symbolId,
    tf: args.timeframe,
    linkGroup: args.linkGroup,
    adj: args.adjustment,
    scale: args.scaleMode,
    regularHours: args.regularHours ? '1' : '0',
    magnet: args.magnetMode,
  });
  window.open(`${location.pathname}?${q.toString()}`, label, 'width=1160,height=760');
  return {
    label,
    title: `Nuvor — ${symbolCode(args.symbolId)} (${args.timeframe})`,
    isMain: false,
  };
}

export async function listOpenWindows(): Promise<WindowSummary[]> {
  return inShell()
    ? invoke('list_open_windows')
    : [{ label: 'main', title: 'Nuvor', isMain: true }];
}

export function setWindowTitle(label: string, title: string): void {
  if (inShell()) invoke('set_window_title', { label, title }).catch(() => {});
}

// ---- side services

export async function getAppVersion(): Promise<Record<string, unknown>> {
  if (inShell()) return invoke('get_app_version');
  return {
    version: PREVIEW_VERSION,
    os: 'browser',
    arch: 'preview',
    repositoryUrl: APP_REPOSITORY_URL,
    releasesUrl: APP_RELEASES_URL,
  };
}

export async function checkForUpdates(): Promise<Record<string, unknown>> {
  if (inShell()) return invoke('check_for_updates');
  return {
    status: 'up_to_date',
    currentVersion: PREVIEW_VERSION,
    latestVersion: PREVIEW_VERSION,
    releaseName: null,
    releaseNotes: null,
    publishedAt: null,
    releaseUrl: APP_RELEASES_URL,
    assets: [],
    recommendedAsset: null,
    checkedAtMs: Date.now(),
    os: 'browser',
    arch: 'preview',
  };
}

export async function fetchBridgeStudies(
  symbol: string,
  timeframe: string,
): Promise<Record<string, unknown>> {
  if (inShell()) return invoke('fetch_bridge_studies', { symbol, timeframe });
  return { enabled: false, endpoint: null, studies: [], markers: [] };
}

// ---- plan account and journal

export async function getPlanAccountProfile(): Promise<PlanAccount> {
  if (!inShell()) return readPlanAccount();
  try {
    const profile = await invoke<PlanAccount>('get_plan_account_profile');
    writePlanAccount(profile);
    return profile;
  } catch {
    return readPlanAccount();
  }
}

export async function savePlanAccountProfile(profile: PlanAccount): Promise<PlanAccount> {
  const normalized = normalizePlanAccount(profile);
  writePlanAccount(normalized);
  if (!inShell()) return normalized;
  const saved = await invoke<PlanAccount>('save_plan_account_profile', { profile: normalized });
  writePlanAccount(saved);
  return saved;
}

export async function listJournalEntries(limit = 200): Promise<JournalEntry[]> {
  return inShell() ? invoke('list_journal_entries', { limit }) : journal.list(limit);
}
export async function deleteJournalEntry(id: string): Promise<void> {
  if (inShell()) await invoke('delete_journal_entry', { id });
  else await journal.remove(id);
}

// ---- external pages

export async function openExternal(url: string): Promise<void> {
  if (inShell()) {
    await invoke('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
