// Command wrappers for the views. Each one checks and completes its arguments
// the same way everywhere, then asks the backend chosen for the call (the core
// inside the shell, the browser preview outside it).

import { backend, via } from './backend';
import type { CoreRuntimeStats, PlanAccount, StoredDrawing, WindowSummary } from './types';
import { normalizePlanAccount } from './planAccountMirror';

export const APP_REPOSITORY_URL = 'https://github.com/Ordwyn/Nuvor';
export const APP_RELEASES_URL = 'https://github.com/Ordwyn/Nuvor/releases';

// ---- start-up

/** The start-up storage error text, or null when the store opened. */
export const startupStorageError = via('startupStorageError');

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
  return readRuntimeStats(await backend().getCoreRuntimeStats());
}

// ---- symbols and providers

export const searchLocalSymbols = (query: string, market?: string | null) =>
  backend().searchLocalSymbols(query, market);
export const listSymbols = (query = '', market: string | null = null, providerId?: string) =>
  backend().listSymbols(query, market, providerId);
export const listProviderStatuses = via('listProviderStatuses');

export function updateProviderConfig(args: {
  providerId: string;
  enabled: boolean;
  apiKey?: string | null;
  clearApiKey?: boolean;
  endpointUrl?: string | null;
}) {
  return backend().updateProviderConfig({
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
) {
  return backend().addMarketApi({
    market,
    endpointUrl,
    apiKey: emptyToNull(apiKey),
    providerHint: emptyToNull(providerHint),
  });
}

export const forgetSavedEndpoint = via('forgetSavedEndpoint');
export const preferChartSource = via('preferChartSource');
export const getNetworkProxy = via('getNetworkProxy');
export const setNetworkProxy = (proxyUrl: string | null) =>
  backend().setNetworkProxy(emptyToNull(proxyUrl));

// ---- watchlists

export const listWatchlistGroups = via('listWatchlistGroups');
export const saveWatchlistGroup = via('saveWatchlistGroup');
export const renameWatchlistGroup = via('renameWatchlistGroup');
export const deleteWatchlistGroup = via('deleteWatchlistGroup');
export const setWatchlistGroupSymbols = via('setWatchlistGroupSymbols');

// ---- quotes

export const fetchQuoteRound = via('fetchQuoteRound');
export const setWatchlistViewport = via('setWatchlistViewport');
export async function quoteIssues(symbols: string[]): Promise<Record<string, string>> {
  if (symbols.length === 0) return {};
  return backend().quoteIssues(symbols);
}
export const subscribeWatchlistQuotes = via('subscribeWatchlistQuotes');

// ---- indicator templates

export const listIndicatorTemplates = via('listIndicatorTemplates');
export const saveIndicatorTemplate = via('saveIndicatorTemplate');
export const deleteIndicatorTemplate = via('deleteIndicatorTemplate');

// ---- drawings

export const listDrawings = via('listDrawings');
export const upsertDrawing = (
  drawing: StoredDrawing,
  sourceWindowId: string,
  expectedRevision: number | null,
  restore = false,
) => backend().upsertDrawing(drawing, sourceWindowId, expectedRevision, restore);
export async function upsertDrawingsBatch(
  drawings: StoredDrawing[],
  sourceWindowId: string,
): Promise<number> {
  if (drawings.length === 0) return 0;
  return backend().upsertDrawingsBatch(drawings, sourceWindowId);
}
export async function reorderDrawings(
  symbolId: string,
  orderedIds: string[],
  sourceWindowId: string,
): Promise<void> {
  if (orderedIds.length === 0) return;
  return backend().reorderDrawings(symbolId, orderedIds, sourceWindowId);
}
export const deleteDrawing = via('deleteDrawing');
export const clearSymbolDrawings = via('clearSymbolDrawings');

// ---- workspace layouts

export const listWorkspaceLayouts = via('listWorkspaceLayouts');
export const saveWorkspaceLayout = via('saveWorkspaceLayout');
export const setActiveWorkspaceLayout = via('setActiveWorkspaceLayout');
export const deleteWorkspaceLayout = via('deleteWorkspaceLayout');

// ---- sync bus

export const subscribeSyncBus = via('subscribeSyncBus');

export function publishCrosshairSync(a: {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  utcMs: number;
  visible: boolean;
}): void {
  if (a.linkGroup === 'NONE') return;
  const utcMs = a.visible && Number.isFinite(a.utcMs) ? Math.round(a.utcMs) : null;
  backend().publishCrosshairSync({ ...a, utcMs });
}

export function publishViewportSync(a: {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  centerUtcMs: number;
}): void {
  if (a.linkGroup === 'NONE' || !Number.isFinite(a.centerUtcMs)) return;
  backend().publishViewportSync({ ...a, centerUtcMs: Math.round(a.centerUtcMs) });
}

export function publishLinkGroupSync(a: {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  symbolId?: string | null;
  timeframe?: string | null;
}): void {
  if (a.linkGroup === 'NONE') return;
  backend().publishLinkGroupSync({
    ...a,
    symbolId: a.symbolId ?? null,
    timeframe: a.timeframe ?? null,
  });
}

// ---- windows

export function openDetachedWindow(a: {
  symbolId: string;
  timeframe: string;
  linkGroup: string;
  adjustment?: string;
  regularHours?: boolean;
  scaleMode?: string;
  magnetMode?: string;
}): Promise<WindowSummary> {
  return backend().openDetachedWindow({
    symbolId: a.symbolId,
    timeframe: a.timeframe,
    linkGroup: a.linkGroup,
    adjustment: a.adjustment ?? 'QFQ',
    regularHours: a.regularHours ?? false,
    scaleMode: a.scaleMode ?? 'LINEAR',
    magnetMode: a.magnetMode ?? 'WEAK',
  });
}

export const listOpenWindows = via('listOpenWindows');
export const setWindowTitle = via('setWindowTitle');
export const focusWindow = via('focusWindow');
export const closeDetachedWindow = via('closeDetachedWindow');

// ---- side services

export const getAppVersion = via('getAppVersion');
export const checkForUpdates = via('checkForUpdates');
export const fetchBridgeStudies = via('fetchBridgeStudies');

// ---- plan account and journal

export const getPlanAccountProfile = via('getPlanAccountProfile');
export const savePlanAccountProfile = (profile: PlanAccount) =>
  backend().savePlanAccountProfile(normalizePlanAccount(profile));
export const listJournalEntries = (limit = 200) => backend().listJournalEntries(limit);
export const deleteJournalEntry = via('deleteJournalEntry');

// ---- external pages

export const openExternal = via('openExternal');
