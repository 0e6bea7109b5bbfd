// Command wrappers for plans, signals, the journal, push channels, drawing
// templates and images, windows, backups, downloads and custom indicators.
// Most are served only by the core; where the preview has an answer of its own
// it is taken outside the shell.

import { journal, type JournalEntry } from '../preview/stores';
import { builtinIndicatorCatalog, type IndicatorMetadata } from '../preview/indicatorCatalog';
import { postSyncEvent } from '../preview/browserStore';
import type { WatchlistGroup, WorkspaceLayoutRecord } from './types';
import { inShell, invoke } from './bridge';
import {
  listWatchlistGroups,
  listWorkspaceLayouts,
  saveWatchlistGroup,
  saveWorkspaceLayout,
} from './commands';

// ---- providers and symbols (core only)

export async function listIndicators(): Promise<IndicatorMetadata[]> {
  return inShell() ? invoke('list_indicators') : builtinIndicatorCatalog();
}
export const forgetSavedEndpoint = (providerId: string, endpointUrl: string) =>
  invoke<null>('forget_saved_endpoint', { providerId, endpointUrl });
export const preferChartSource = (market: string, providerId: string) =>
  invoke<null>('prefer_chart_source', { market, providerId });
export const fetchLastBarMeta = (sessionKey: string, symbolId: string, timeframe: string) =>
  invoke<unknown>('fetch_last_bar_meta', { sessionKey, symbolId, timeframe });

// ---- plans and signals (core only: the plan views offer their actions inside the shell)

export const listTradePlans = () => invoke<unknown[]>('list_trade_plans');
export const saveTradePlan = (plan: unknown, expectedRevision: number | null, restart = false) =>
  invoke<unknown>('save_trade_plan', { plan, expectedRevision, restart });
export const deleteTradePlan = (id: string, revision: number) =>
  invoke<null>('delete_trade_plan', { id, revision });
export const listPlanSignals = (before: number | null = null) =>
  invoke<unknown[]>('list_plan_signals', { before });
export const takePlanFocus = () => invoke<unknown>('take_plan_focus');
export const planRunLog = (id: string) => invoke<unknown>('plan_run_log', { id });
export const planSessions = (symbol: string, timeframe: string) =>
  invoke<string[]>('plan_sessions', { symbol, timeframe });
export const testPlanNotification = () => invoke<null>('test_plan_notification');

// ---- journal

export async function upsertJournalEntry(entry: JournalEntry): Promise<JournalEntry> {
  return inShell() ? invoke('upsert_journal_entry', { entry }) : journal.upsert(entry);
}

// ---- push channels (core only)

export const listNotificationChannels = () => invoke<unknown[]>('list_notification_channels');
export const saveNotificationChannel = (channel: unknown) =>
  invoke<unknown>('save_notification_channel', { channel });
export const deleteNotificationChannel = (id: string) =>
  invoke<null>('delete_notification_channel', { id });
export const testNotificationChannel = (channel: unknown) =>
  invoke<null>('test_notification_channel', { channel });

// ---- drawing templates and images (core only)

export const listDrawingTemplates = () => invoke<unknown[]>('list_drawing_templates');
export const saveDrawingTemplate = (kind: string, name: string, payloadJson: string) =>
  invoke<null>('save_drawing_template', { kind, name, payloadJson });
export const deleteDrawingTemplate = (kind: string, name: string) =>
  invoke<null>('delete_drawing_template', { kind, name });

export function saveDrawingImage(
  assetKey: string,
  mimeType: string,
  bytes: Uint8Array,
): Promise<null> {
  return invoke('save_drawing_image', bytes, {
    headers: { 'x-asset-key': assetKey, 'x-mime-type': mimeType },
  });
}

const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];

/** The stored image with its MIME type, or null when there is none. */
export async function loadDrawingImage(assetKey: string): Promise<Blob | null> {
  const reply = new Uint8Array(await invoke<ArrayBuffer>('load_drawing_image', { assetKey }));
  if (reply.length === 0) return null;
  const type = IMAGE_TYPES[reply[0]];
  if (!type) throw new Error(`Unknown image type ${reply[0]}`);
  return new Blob([reply.subarray(1)], { type });
}

// ---- windows and the sync bus

export function publishDrawingPreview(
  sourceWindowId: string,
  sourcePaneId: string,
  drawing: { symbolId: string },
): void {
  if (inShell()) {
    invoke('publish_drawing_preview', { sourceWindowId, sourcePaneId, drawing }).catch(() => {});
  } else {
    postSyncEvent({
      type: 'DrawingPreview',
      sourceWindowId,
      sourcePaneId,
      symbolId: drawing.symbolId,
      drawing,
      sentAtMs: Date.now(),
    });
  }
}

export function publishDrawingPreviewCleared(
  sourceWindowId: string,
  sourcePaneId: string,
  symbolId: string,
  drawingId: string,
): void {
  const event = { sourceWindowId, sourcePaneId, symbolId, drawingId };
  if (inShell()) invoke('publish_drawing_preview_cleared', event).catch(() => {});
  else postSyncEvent({ type: 'DrawingPreviewCleared', ...event });
}

export async function focusWindow(label: string): Promise<void> {
  if (inShell()) await invoke('focus_window', { label });
}

export async function closeDetachedWindow(label: string): Promise<void> {
  if (inShell()) await invoke('close_detached_window', { label });
}

// ---- workspace backup

const BACKUP_SECTIONS = [
  'watchlists',
  'drawings',
  'plans',
  'journalEntries',
  'indicatorTemplates',
  'customIndicators',
  'drawingTemplates',
  'workspaceLayouts',
] as const;

export interface WorkspaceBackupPayload {
  version: number;
  exportedAtMs: number;
  secretsExcluded?: boolean;
  [section: string]: unknown;
}

export async function exportWorkspaceBackup(
  includeSnapshots = true,
): Promise<WorkspaceBackupPayload> {
  if (inShell()) return invoke('export_workspace_backup', { includeSnapshots });
  const payload: WorkspaceBackupPayload = {
    version: 1,
    exportedAtMs: Date.now(),
    secretsExcluded: true,
  };
  for (const section of BACKUP_SECTIONS) payload[section] = [];
  payload.watchlists = await listWatchlistGroups();
  payload.workspaceLayouts = await listWorkspaceLayouts();
  return payload;
}

export async function importWorkspaceBackup(
  payload: WorkspaceBackupPayload,
): Promise<Record<string, number>> {
  if (inShell()) return invoke('import_workspace_backup', { payload });
  const summary: Record<string, number> = Object.fromEntries(BACKUP_SECTIONS.map((s) => [s, 0]));
  for (const group of (payload.watchlists as WatchlistGroup[] | undefined) ?? []) {
    await saveWatchlistGroup(group, '');
    summary.watchlists += 1;
  }
  for (const layout of (payload.workspaceLayouts as WorkspaceLayoutRecord[] | undefined) ?? []) {
    await saveWorkspaceLayout(layout);
    summary.workspaceLayouts += 1;
  }
  return summary;
}

// ---- downloads

function browserDownload(href: string, filename: string): void {
  const link = document.createElement('a');
  link.href = href;
  link.download = filename;
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export async function saveTextDownload(
  filename: string,
  contents: string,
  mimeType = 'application/json',
): Promise<unknown> {
  if (inShell()) return invoke('save_text_download', { filename, contents });
  const url = URL.createObjectURL(new Blob([contents], { type: mimeType }));
  browserDownload(url, filename);
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return null;
}

export async function saveBase64Download(filename: string, base64Data: string): Promise<unknown> {
  if (inShell()) return invoke('save_base64_download', { filename, base64Data });
  browserDownload(base64Data, filename);
  return null;
}

export async function revealSavedFile(path: string): Promise<void> {
  if (inShell()) await invoke('reveal_saved_file', { path });
}

// ---- custom indicators

export async function listCustomIndicators(): Promise<unknown[]> {
  return inShell() ? invoke('list_custom_indicators') : [];
}

export async function validateCustomIndicator(source: string): Promise<Record<string, unknown>> {
  if (inShell()) return invoke('validate_custom_indicator', { source });
  const valid = source.trim() !== '';
  return {
    valid,
    error: valid ? null : { message: 'Formula source cannot be empty', line: 1, column: 1 },
    params: [],
    outputs: [],
    referenceLines: [],
    recommendedWarmup: 20,
    formulaHash: '00000000',
  };
}

export async function saveCustomIndicator(record: unknown): Promise<unknown> {
  if (!inShell()) throw new Error('Custom formulas need the Nuvor desktop app.');
  return invoke('save_custom_indicator', { record });
}

export async function deleteCustomIndicator(id: string): Promise<void> {
  if (inShell()) await invoke('delete_custom_indicator', { id });
}
