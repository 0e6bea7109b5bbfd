// The one seam between the views and whatever answers their commands: inside
// the desktop shell the core over IPC, in a plain browser the preview. Every
// command wrapper is one member here, so an answerer that lacks one does not
// compile. `backend()` makes the choice on each call; tests inject their own.

import type { ColumnarBars, IndicatorSnapshot } from '../packets/packets';
import type { ShellInvokeOptions } from './bridge';
import { inShell } from './bridge';
import { shellBackend } from './shellBackend';
import type {
  BarFetchMeta,
  ChartLiveStreamEvent,
  ChartRequest,
  EarlierRequest,
  IndicatorInstance,
  IndicatorMetadata,
  IndicatorSpecRequest,
  IndicatorTemplate,
  JournalEntry,
  LiveStreamRequest,
  NotificationChannelRecord,
  PlanAccount,
  PlanRunLog,
  PlanSignalItem,
  PlanView,
  ProviderStatus,
  StoredDrawing,
  SymbolInfo,
  WatchlistGroup,
  WindowSummary,
  WorkspaceBackupPayload,
  WorkspaceLayoutRecord,
} from './types';

export interface ChartLoad {
  bars: ColumnarBars;
  ipcMs: number;
  byteLength: number;
  meta: BarFetchMeta | null;
}

export interface EarlierPage extends ChartLoad {
  page?: { indicators: IndicatorSnapshot[]; prefix: boolean; before: number; reason: number };
}

export interface IndicatorColumns {
  snapshot: IndicatorSnapshot;
  ipcMs: number;
  byteLength: number;
}

export interface ProviderConfigUpdate {
  providerId: string;
  enabled: boolean;
  apiKey: string | null;
  clearApiKey: boolean;
  endpointUrl: string | null;
}

export interface CrosshairSync {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  utcMs: number | null;
  visible: boolean;
}

export interface ViewportSync {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  centerUtcMs: number;
}

export interface LinkGroupSync {
  sourceWindowId: string;
  sourcePaneId: string;
  linkGroup: string;
  symbolId: string | null;
  timeframe: string | null;
}

export interface DetachedWindowArgs {
  symbolId: string;
  timeframe: string;
  linkGroup: string;
  adjustment: string;
  regularHours: boolean;
  scaleMode: string;
  magnetMode: string;
}

export interface DrawingPreviewCleared {
  sourceWindowId: string;
  sourcePaneId: string;
  symbolId: string;
  drawingId: string;
}

export type Unsubscribe = () => void;

/**
 * One member per command wrapper. The wrappers in `commands.ts`,
 * `userCommands.ts`, `chart.ts` and `live.ts` check and complete the arguments
 * the same way for both answerers, then hand over to the chosen backend.
 */
export interface Backend {
  /** 'shell' answers through the core; 'preview' from the browser. */
  readonly kind: 'shell' | 'preview';
  /** Calls a command with no arguments only to learn whether it exists. */
  probe(command: string): Promise<unknown>;

  startupStorageError(): Promise<string | null>;
  getCoreRuntimeStats(): Promise<unknown>;

  searchLocalSymbols(query: string, market: string | null | undefined): Promise<SymbolInfo[]>;
  listSymbols(query: string, market: string | null, providerId?: string): Promise<SymbolInfo[]>;
  listProviderStatuses(): Promise<ProviderStatus[]>;
  updateProviderConfig(update: ProviderConfigUpdate): Promise<ProviderStatus>;
  addMarketApi(args: {
    market: string;
    endpointUrl: string;
    apiKey: string | null;
    providerHint: string | null;
  }): Promise<ProviderStatus>;
  forgetSavedEndpoint(providerId: string, endpointUrl: string): Promise<null>;
  preferChartSource(market: string, providerId: string): Promise<null>;
  getNetworkProxy(): Promise<string | null>;
  setNetworkProxy(proxyUrl: string | null): Promise<string | null>;

  listWatchlistGroups(): Promise<WatchlistGroup[]>;
  saveWatchlistGroup(group: WatchlistGroup, sourceWindowId: string): Promise<WatchlistGroup>;
  renameWatchlistGroup(groupId: string, name: string, sourceWindowId: string): Promise<void>;
  deleteWatchlistGroup(groupId: string, sourceWindowId: string): Promise<void>;
  setWatchlistGroupSymbols(
    groupId: string,
    symbols: string[],
    sourceWindowId: string,
  ): Promise<void>;

  fetchQuoteRound(symbols: string[]): Promise<unknown[]>;
  setWatchlistViewport(watcherId: string, symbolIds: string[]): Promise<unknown[]>;
  quoteIssues(symbols: string[]): Promise<Record<string, string>>;
  subscribeWatchlistQuotes(
    watcherId: string,
    onQuote: (quote: unknown) => void,
  ): Promise<Unsubscribe>;

  listIndicators(): Promise<IndicatorMetadata[]>;
  listIndicatorTemplates(): Promise<IndicatorTemplate[]>;
  saveIndicatorTemplate(
    id: string,
    name: string,
    items: IndicatorInstance[],
  ): Promise<IndicatorTemplate>;
  deleteIndicatorTemplate(id: string): Promise<void>;

  listDrawings(symbolId: string): Promise<StoredDrawing[]>;
  upsertDrawing(
    drawing: StoredDrawing,
    sourceWindowId: string,
    expectedRevision: number | null,
    restore: boolean,
  ): Promise<void>;
  upsertDrawingsBatch(drawings: StoredDrawing[], sourceWindowId: string): Promise<number>;
  reorderDrawings(symbolId: string, orderedIds: string[], sourceWindowId: string): Promise<void>;
  deleteDrawing(
    drawingId: string,
    symbolId: string,
    sourceWindowId: string,
    expectedRevision: number | null,
  ): Promise<void>;
  clearSymbolDrawings(
    symbolId: string,
    sourceWindowId: string,
    expectedRevisions: Record<string, number> | null,
  ): Promise<void>;
  listDrawingTemplates(): Promise<unknown[]>;
  saveDrawingTemplate(kind: string, name: string, payloadJson: string): Promise<null>;
  deleteDrawingTemplate(kind: string, name: string): Promise<null>;
  saveDrawingImage(assetKey: string, mimeType: string, bytes: Uint8Array): Promise<null>;
  /** The stored bytes: a type byte in front of the image, or nothing. */
  loadDrawingImage(assetKey: string): Promise<ArrayBuffer>;
  publishDrawingPreview(
    sourceWindowId: string,
    sourcePaneId: string,
    drawing: { symbolId: string },
  ): void;
  publishDrawingPreviewCleared(event: DrawingPreviewCleared): void;

  listWorkspaceLayouts(): Promise<WorkspaceLayoutRecord[]>;
  saveWorkspaceLayout(layout: WorkspaceLayoutRecord): Promise<WorkspaceLayoutRecord>;
  setActiveWorkspaceLayout(layoutId: string): Promise<void>;
  deleteWorkspaceLayout(layoutId: string): Promise<void>;

  subscribeSyncBus(
    windowId: string,
    onEvent: (event: Record<string, unknown>) => void,
  ): Promise<Unsubscribe>;
  publishCrosshairSync(event: CrosshairSync): void;
  publishViewportSync(event: ViewportSync): void;
  publishLinkGroupSync(event: LinkGroupSync): void;

  openDetachedWindow(args: DetachedWindowArgs): Promise<WindowSummary>;
  listOpenWindows(): Promise<WindowSummary[]>;
  setWindowTitle(label: string, title: string): void;
  focusWindow(label: string): Promise<void>;
  closeDetachedWindow(label: string): Promise<void>;

  getAppVersion(): Promise<Record<string, unknown>>;
  checkForUpdates(): Promise<Record<string, unknown>>;
  fetchBridgeStudies(symbol: string, timeframe: string): Promise<Record<string, unknown>>;
  openExternal(url: string): Promise<void>;
  exportWorkspaceBackup(includeSnapshots: boolean): Promise<WorkspaceBackupPayload>;
  importWorkspaceBackup(payload: WorkspaceBackupPayload): Promise<Record<string, number>>;
  saveTextDownload(filename: string, contents: string, mimeType: string): Promise<unknown>;
  saveBase64Download(filename: string, base64Data: string): Promise<unknown>;
  revealSavedFile(path: string): Promise<void>;

  getPlanAccountProfile(): Promise<PlanAccount>;
  /** Takes the normalised profile; answers the profile as saved. */
  savePlanAccountProfile(profile: PlanAccount): Promise<PlanAccount>;
  listJournalEntries(limit: number): Promise<JournalEntry[]>;
  upsertJournalEntry(entry: JournalEntry): Promise<JournalEntry>;
  deleteJournalEntry(id: string): Promise<void>;
  listTradePlans(): Promise<PlanView[]>;
  /** Answers the plan's new revision. */
  saveTradePlan(plan: unknown, expectedRevision: number | null, restart: boolean): Promise<number>;
  deleteTradePlan(id: string, revision: number): Promise<null>;
  /** At most 100 signals below `before` (all when null), newest first. */
  listPlanSignals(before: number | null): Promise<PlanSignalItem[]>;
  takePlanFocus(): Promise<unknown>;
  planRunLog(id: string): Promise<PlanRunLog>;
  planSessions(symbol: string, timeframe: string): Promise<string[]>;
  testPlanNotification(): Promise<null>;

  listNotificationChannels(): Promise<NotificationChannelRecord[]>;
  saveNotificationChannel(channel: NotificationChannelRecord): Promise<NotificationChannelRecord>;
  deleteNotificationChannel(id: string): Promise<null>;
  testNotificationChannel(channel: NotificationChannelRecord): Promise<null>;

  listCustomIndicators(): Promise<unknown[]>;
  validateCustomIndicator(source: string): Promise<Record<string, unknown>>;
  saveCustomIndicator(record: unknown): Promise<unknown>;
  deleteCustomIndicator(id: string): Promise<void>;

  /** The request comes with its session key and limit filled in. */
  fetchChartBars(req: ChartRequest & { sessionKey: string; limit: number }): Promise<ChartLoad>;
  fetchEarlierChartPage(
    req: EarlierRequest & { sessionKey: string; limit: number },
  ): Promise<EarlierPage>;
  fetchLastBarMeta(sessionKey: string, symbolId: string, timeframe: string): Promise<unknown>;
  snapshotSessionBars(
    sessionKey: string,
    symbolId: string,
    timeframe: string,
  ): Promise<{ bars: ColumnarBars; meta: BarFetchMeta | null }>;
  indicatorWarmupBars(specs: IndicatorSpecRequest[]): Promise<number>;
  computeChartIndicators(
    sessionKey: string,
    specs: IndicatorSpecRequest[],
  ): Promise<IndicatorColumns>;
  closeChartSession(sessionKey: string): Promise<void>;
  getAdjustmentScale(args: {
    symbolId: string;
    timeframe: string;
    adjustment: string;
    sessionKey: string;
    asOfUtcMs?: number;
  }): Promise<unknown>;
  subscribeLiveChartStream(
    req: LiveStreamRequest,
    onEvent: (event: ChartLiveStreamEvent) => void,
    onStatus: (status: string) => void,
  ): Promise<Unsubscribe>;
}

/** The rejection of a command that only the desktop build has. */
export class DesktopOnly extends Error {
  readonly command: string;
  constructor(command: string, message = `${command} is available only in the Nuvor desktop app`) {
    super(message);
    this.name = 'DesktopOnly';
    this.command = command;
  }
}

export type RawInvoke = (
  cmd: string,
  args?: Record<string, unknown> | Uint8Array,
  options?: ShellInvokeOptions,
) => Promise<unknown>;

let previewBackend: Backend | null = null;
let injected: Backend | null = null;

/** Registers the browser preview; the start of the bundle loads it outside the shell. */
export function providePreviewBackend(preview: Backend): void {
  previewBackend = preview;
}

/** Replaces the choice with one backend (tests); null goes back to choosing. */
export function injectBackend(backend: Backend | null): void {
  injected = backend;
}

/** The backend for this call: the shell's when its bridge is present, else the preview's. */
export function backend(): Backend {
  if (injected) return injected;
  if (inShell()) return shellBackend;
  if (!previewBackend) throw new Error('The desktop shell is not available');
  return previewBackend;
}

/** Which kind of backend answers this call; unlike `backend()` it never fails. */
export function backendKind(): Backend['kind'] {
  return injected ? injected.kind : inShell() ? 'shell' : 'preview';
}

type Member = Exclude<keyof Backend, 'kind'>;

/** A command wrapper that forwards to the member of the backend chosen at the call. */
export function via<K extends Member>(member: K): Backend[K] {
  return ((...args: unknown[]) => {
    let chosen: Backend;
    try {
      chosen = backend();
    } catch (e) {
      return Promise.reject(e);
    }
    return (chosen[member] as (...a: unknown[]) => unknown).apply(chosen, args);
  }) as Backend[K];
}
