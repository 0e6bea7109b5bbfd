// The shell's answers for symbols, providers, watchlists, quotes, templates,
// drawings, layouts and the sync bus: each one the core command of that name.

import type { Backend } from '../backend';
import { Channel, invoke } from '../bridge';
import { noteRejection } from '../rejections';
import { templatesFromRecords, type StoredTemplateRecord } from '../records';

type DataMembers =
  | 'searchLocalSymbols'
  | 'listSymbols'
  | 'listProviderStatuses'
  | 'updateProviderConfig'
  | 'addMarketApi'
  | 'forgetSavedEndpoint'
  | 'preferChartSource'
  | 'getNetworkProxy'
  | 'setNetworkProxy'
  | 'listWatchlistGroups'
  | 'saveWatchlistGroup'
  | 'renameWatchlistGroup'
  | 'deleteWatchlistGroup'
  | 'setWatchlistGroupSymbols'
  | 'fetchQuoteRound'
  | 'setWatchlistViewport'
  | 'quoteIssues'
  | 'subscribeWatchlistQuotes'
  | 'listIndicators'
  | 'listIndicatorTemplates'
  | 'saveIndicatorTemplate'
  | 'deleteIndicatorTemplate'
  | 'listDrawings'
  | 'upsertDrawing'
  | 'upsertDrawingsBatch'
  | 'reorderDrawings'
  | 'deleteDrawing'
  | 'clearSymbolDrawings'
  | 'listDrawingTemplates'
  | 'saveDrawingTemplate'
  | 'deleteDrawingTemplate'
  | 'saveDrawingImage'
  | 'loadDrawingImage'
  | 'publishDrawingPreview'
  | 'publishDrawingPreviewCleared'
  | 'listWorkspaceLayouts'
  | 'saveWorkspaceLayout'
  | 'setActiveWorkspaceLayout'
  | 'deleteWorkspaceLayout'
  | 'subscribeSyncBus'
  | 'publishCrosshairSync'
  | 'publishViewportSync'
  | 'publishLinkGroupSync';

const quietly = (cmd: string, args: Record<string, unknown>) => {
  invoke(cmd, args).catch(() => {});
};

/**
 * Subscribes with a fresh channel as the argument `channelKey`; yields the subscription id.
 * A refused subscription gives its callback back to the shell.
 */
async function subscribe<T>(
  cmd: string,
  args: Record<string, unknown>,
  channelKey: string,
  handler: (message: T) => void,
): Promise<number> {
  const channel = new Channel(handler);
  try {
    return await invoke<number>(cmd, { ...args, [channelKey]: channel });
  } catch (e) {
    channel.close();
    throw e;
  }
}

export const shellData: Pick<Backend, DataMembers> = {
  searchLocalSymbols: (query, market) => invoke('search_local_symbols', { query, market }),
  listSymbols: (query, market, providerId) => invoke('list_symbols', { query, market, providerId }),
  listProviderStatuses: () => invoke('list_provider_statuses'),
  updateProviderConfig: (update) => invoke('update_provider_config', { ...update }),
  addMarketApi: (args) => invoke('add_market_api', { ...args }),
  forgetSavedEndpoint: (providerId, endpointUrl) =>
    invoke('forget_saved_endpoint', { providerId, endpointUrl }),
  preferChartSource: (market, providerId) => invoke('prefer_chart_source', { market, providerId }),
  getNetworkProxy: () => invoke('get_network_proxy'),
  setNetworkProxy: (proxyUrl) => invoke('set_network_proxy', { proxyUrl }),

  listWatchlistGroups: () => invoke('list_watchlist_groups'),
  saveWatchlistGroup: (group, sourceWindowId) =>
    invoke('save_watchlist_group', { group, sourceWindowId }),
  renameWatchlistGroup: async (groupId, name, sourceWindowId) => {
    await invoke('rename_watchlist_group', { groupId, name, sourceWindowId });
  },
  deleteWatchlistGroup: async (groupId, sourceWindowId) => {
    await invoke('delete_watchlist_group', { groupId, sourceWindowId });
  },
  setWatchlistGroupSymbols: async (groupId, symbols, sourceWindowId) => {
    await invoke('set_watchlist_group_symbols', { groupId, symbols, sourceWindowId });
  },

  fetchQuoteRound: (symbols) => invoke('fetch_quote_round', { symbols }),
  setWatchlistViewport: (watcherId, symbolIds) =>
    invoke('set_watchlist_viewport', { watcherId, symbolIds }),
  quoteIssues: (symbols) => invoke('quote_issues', { symbols }),
  subscribeWatchlistQuotes: async (watcherId, onQuote) => {
    const subId = await subscribe('subscribe_watchlist_quotes', { watcherId }, 'onQuote', onQuote);
    return () => {
      invoke('unsubscribe_watchlist_quotes', { watcherId, subId }).catch((e) =>
        noteRejection('unsubscribe_watchlist_quotes', e),
      );
    };
  },

  listIndicators: () => invoke('list_indicators'),
  listIndicatorTemplates: async () =>
    templatesFromRecords(await invoke<StoredTemplateRecord[]>('list_indicator_templates')),
  saveIndicatorTemplate: async (id, name, items) => {
    const record = await invoke<{ id: string; name: string; updatedAtMs: number }>(
      'save_indicator_template',
      { id, name, payloadJson: JSON.stringify(items) },
    );
    return { id: record.id, name: record.name, updatedAtMs: record.updatedAtMs, items };
  },
  deleteIndicatorTemplate: async (id) => {
    await invoke('delete_indicator_template', { id });
  },

  listDrawings: (symbolId) => invoke('list_drawings', { symbolId }),
  upsertDrawing: async (drawing, sourceWindowId, expectedRevision, restore) => {
    await invoke('upsert_drawing', { drawing, sourceWindowId, expectedRevision, restore });
  },
  upsertDrawingsBatch: async (drawings, sourceWindowId) => {
    await invoke('upsert_drawings_batch', { drawings, sourceWindowId });
    return drawings.length;
  },
  reorderDrawings: async (symbolId, orderedIds, sourceWindowId) => {
    await invoke('reorder_drawings', { symbolId, orderedIds, sourceWindowId });
  },
  deleteDrawing: async (drawingId, symbolId, sourceWindowId, expectedRevision) => {
    await invoke('delete_drawing', { drawingId, symbolId, sourceWindowId, expectedRevision });
  },
  clearSymbolDrawings: async (symbolId, sourceWindowId, expectedRevisions) => {
    await invoke('clear_symbol_drawings', { symbolId, sourceWindowId, expectedRevisions });
  },
  listDrawingTemplates: () => invoke('list_drawing_templates'),
  saveDrawingTemplate: (kind, name, payloadJson) =>
    invoke('save_drawing_template', { kind, name, payloadJson }),
  deleteDrawingTemplate: (kind, name) => invoke('delete_drawing_template', { kind, name }),
  saveDrawingImage: (assetKey, mimeType, bytes) =>
    invoke('save_drawing_image', bytes, {
      headers: { 'x-asset-key': assetKey, 'x-mime-type': mimeType },
    }),
  loadDrawingImage: (assetKey) => invoke('load_drawing_image', { assetKey }),
  publishDrawingPreview: (sourceWindowId, sourcePaneId, drawing) =>
    quietly('publish_drawing_preview', { sourceWindowId, sourcePaneId, drawing }),
  publishDrawingPreviewCleared: (event) => quietly('publish_drawing_preview_cleared', { ...event }),

  listWorkspaceLayouts: () => invoke('list_workspace_layouts'),
  saveWorkspaceLayout: (layout) => invoke('save_workspace_layout', { layout }),
  setActiveWorkspaceLayout: async (layoutId) => {
    await invoke('set_active_workspace_layout', { layoutId });
  },
  deleteWorkspaceLayout: async (layoutId) => {
    await invoke('delete_workspace_layout', { layoutId });
  },

  subscribeSyncBus: async (windowId, onEvent) => {
    const subId = await subscribe('subscribe_sync_bus', { windowId }, 'onEvent', onEvent);
    return () => {
      invoke('unsubscribe_sync_bus', { windowId, subId }).catch(() => {});
    };
  },
  publishCrosshairSync: (event) => quietly('publish_crosshair_sync', { ...event }),
  publishViewportSync: (event) => quietly('publish_viewport_sync', { ...event }),
  publishLinkGroupSync: (event) => quietly('publish_link_group_sync', { ...event }),
};
