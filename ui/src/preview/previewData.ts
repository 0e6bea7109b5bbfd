// The preview's answers for symbols, providers, watchlists, quotes, templates,
// drawings, layouts and the sync bus: local storage and the broadcast channel.

import type { Backend } from '../core/backend';
import { DesktopOnly } from '../core/backend';
import { PRESET_SOURCES } from '../market/vocabulary';
import { postSyncEvent, syncBusChannel } from './browserStore';
import { previewDrawings } from './drawings';
import { builtinIndicatorCatalog } from './indicatorCatalog';
import { listSimSymbols, searchSimSymbols } from './simulation';
import {
  drawingTemplates,
  indicatorTemplates,
  networkProxy,
  watchlists,
  workspaceLayouts,
} from './stores';

type DataMembers = keyof typeof import('../core/shell/shellData').shellData;

const desktopOnly = (command: string) => () => Promise.reject(new DesktopOnly(command));

export const previewData: Pick<Backend, DataMembers> = {
  searchLocalSymbols: async (query, market) => searchSimSymbols(query, market),
  listSymbols: async (query, market) => listSimSymbols(query, market),
  listProviderStatuses: async () =>
    PRESET_SOURCES.map((s) => ({
      chartRoutes: [],
      timeframeRanges: [],
      id: s.id,
      displayName: s.name,
      markets: [s.market],
      supportsWebsocket: s.liveStream,
      requiresApiKey: s.needsKey,
      supportsEndpointConfig: true,
      enabled: false,
      endpointUrl: s.endpoint,
      hasApiKey: false,
      savedEndpoints: [],
      presetEndpoint: s.endpoint,
      connection: null,
      activeUpstreamStreams: 0,
      rateLimitRemaining: 0,
      rateLimitCapacity: 0,
      lastError: null,
      lastSyncMs: null,
      catalogSize: null,
    })),
  updateProviderConfig: () =>
    Promise.reject(
      new DesktopOnly('update_provider_config', 'Open the desktop app to configure market data.'),
    ),
  addMarketApi: desktopOnly('add_market_api'),
  forgetSavedEndpoint: desktopOnly('forget_saved_endpoint'),
  preferChartSource: desktopOnly('prefer_chart_source'),
  getNetworkProxy: async () => networkProxy.get(),
  setNetworkProxy: async (proxyUrl) => networkProxy.set(proxyUrl),

  listWatchlistGroups: () => watchlists.list(),
  saveWatchlistGroup: (group, sourceWindowId) => watchlists.save(group, sourceWindowId),
  renameWatchlistGroup: async (groupId, name, sourceWindowId) => {
    await watchlists.rename(groupId, name, sourceWindowId);
  },
  deleteWatchlistGroup: async (groupId, sourceWindowId) => {
    await watchlists.remove(groupId, sourceWindowId);
  },
  setWatchlistGroupSymbols: async (groupId, symbols, sourceWindowId) => {
    await watchlists.setSymbols(groupId, symbols, sourceWindowId);
  },

  // The preview has no quote source: rounds are empty and nothing is ever pushed.
  fetchQuoteRound: async () => [],
  setWatchlistViewport: async () => [],
  quoteIssues: async () => ({}),
  subscribeWatchlistQuotes: async () => () => {},

  listIndicators: async () => builtinIndicatorCatalog(),
  listIndicatorTemplates: () => indicatorTemplates.list(),
  saveIndicatorTemplate: (id, name, items) => indicatorTemplates.save(id, name, items),
  deleteIndicatorTemplate: async (id) => {
    await indicatorTemplates.remove(id);
  },

  listDrawings: (symbolId) => previewDrawings.list(symbolId),
  upsertDrawing: async (drawing, sourceWindowId, expectedRevision, restore) => {
    await previewDrawings.upsert(drawing, sourceWindowId, expectedRevision, restore);
  },
  upsertDrawingsBatch: (drawings, sourceWindowId) =>
    previewDrawings.upsertBatch(drawings, sourceWindowId),
  reorderDrawings: async (symbolId, orderedIds, sourceWindowId) => {
    await previewDrawings.reorder(symbolId, orderedIds, sourceWindowId);
  },
  deleteDrawing: async (drawingId, symbolId, sourceWindowId, expectedRevision) => {
    await previewDrawings.remove(drawingId, symbolId, sourceWindowId, expectedRevision);
  },
  clearSymbolDrawings: async (symbolId, sourceWindowId, expectedRevisions) => {
    await previewDrawings.clear(symbolId, sourceWindowId, expectedRevisions);
  },
  listDrawingTemplates: () => drawingTemplates.list(),
  saveDrawingTemplate: (kind, name, payloadJson) => drawingTemplates.save(kind, name, payloadJson),
  deleteDrawingTemplate: (kind, name) => drawingTemplates.remove(kind, name),
  saveDrawingImage: desktopOnly('save_drawing_image'),
  loadDrawingImage: desktopOnly('load_drawing_image'),
  publishDrawingPreview: (sourceWindowId, sourcePaneId, drawing) =>
    postSyncEvent({
      type: 'DrawingPreview',
      sourceWindowId,
      sourcePaneId,
      symbolId: drawing.symbolId,
      drawing,
      sentAtMs: Date.now(),
    }),
  publishDrawingPreviewCleared: (event) =>
    postSyncEvent({ type: 'DrawingPreviewCleared', ...event }),

  listWorkspaceLayouts: () => workspaceLayouts.list(),
  saveWorkspaceLayout: (layout) => workspaceLayouts.save(layout),
  setActiveWorkspaceLayout: async (layoutId) => {
    await workspaceLayouts.setActive(layoutId);
  },
  deleteWorkspaceLayout: async (layoutId) => {
    await workspaceLayouts.remove(layoutId);
  },

  subscribeSyncBus: async (windowId, onEvent) => {
    const channel = syncBusChannel();
    if (!channel) return () => {};
    const listener = (e: MessageEvent) => {
      const data = e.data as Record<string, unknown> | null;
      if (data && data.sourceWindowId !== windowId) onEvent(data);
    };
    channel.addEventListener('message', listener);
    return () => channel.removeEventListener('message', listener);
  },
  publishCrosshairSync: (event) =>
    postSyncEvent({ type: 'CrosshairMoved', ...event, sentAtMs: Date.now() }),
  publishViewportSync: (event) =>
    postSyncEvent({ type: 'ViewportCenterMoved', ...event, sentAtMs: Date.now() }),
  publishLinkGroupSync: (event) => postSyncEvent({ type: 'LinkGroupChanged', ...event }),
};
