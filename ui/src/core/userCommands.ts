// Command wrappers for the user's own records and the desktop's side services:
// indicators, plans, the journal, push channels, drawing templates and images,
// windows, backups, downloads and custom formulas.

import { backend, via } from './backend';
import type { WorkspaceBackupPayload } from './types';

export type { WorkspaceBackupPayload } from './types';
export { fetchLastBarMeta } from './chart';

// ---- indicators and chart sources

export const listIndicators = via('listIndicators');
export const forgetSavedEndpoint = via('forgetSavedEndpoint');
export const preferChartSource = via('preferChartSource');

// ---- trade plans

export const listTradePlans = via('listTradePlans');
export const saveTradePlan = (plan: unknown, expectedRevision: number | null, restart = false) =>
  backend().saveTradePlan(plan, expectedRevision, restart);
export const deleteTradePlan = via('deleteTradePlan');
export const listPlanSignals = (before: number | null = null) => backend().listPlanSignals(before);
export const takePlanFocus = via('takePlanFocus');
export const planRunLog = via('planRunLog');
export const planSessions = via('planSessions');
export const testPlanNotification = via('testPlanNotification');

// ---- journal

export const upsertJournalEntry = via('upsertJournalEntry');

// ---- push channels

export const listNotificationChannels = via('listNotificationChannels');
export const saveNotificationChannel = via('saveNotificationChannel');
export const deleteNotificationChannel = via('deleteNotificationChannel');
export const testNotificationChannel = via('testNotificationChannel');

// ---- drawing templates and images

export const listDrawingTemplates = via('listDrawingTemplates');
export const saveDrawingTemplate = via('saveDrawingTemplate');
export const deleteDrawingTemplate = via('deleteDrawingTemplate');
export const saveDrawingImage = via('saveDrawingImage');

const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];

/** A stored image: the first byte names its type; a reply of one byte or less means none is stored. */
export async function loadDrawingImage(assetKey: string): Promise<Blob | null> {
  const reply = new Uint8Array(await backend().loadDrawingImage(assetKey));
  if (reply.length <= 1) return null;
  const type = IMAGE_TYPES[reply[0]];
  if (!type) throw new Error(`Unknown image type ${reply[0]}`);
  return new Blob([reply.subarray(1)], { type });
}

// ---- drawing previews across windows

export const publishDrawingPreview = via('publishDrawingPreview');
export function publishDrawingPreviewCleared(
  sourceWindowId: string,
  sourcePaneId: string,
  symbolId: string,
  drawingId: string,
): void {
  backend().publishDrawingPreviewCleared({ sourceWindowId, sourcePaneId, symbolId, drawingId });
}

// ---- windows

export const focusWindow = via('focusWindow');
export const closeDetachedWindow = via('closeDetachedWindow');

// ---- backup

export const exportWorkspaceBackup = (includeSnapshots = true) =>
  backend().exportWorkspaceBackup(includeSnapshots);
export const importWorkspaceBackup = (payload: WorkspaceBackupPayload) =>
  backend().importWorkspaceBackup(payload);

// ---- downloads

export const saveTextDownload = (
  filename: string,
  contents: string,
  mimeType = 'application/json',
) => backend().saveTextDownload(filename, contents, mimeType);
export const saveBase64Download = via('saveBase64Download');
export const revealSavedFile = via('revealSavedFile');

// ---- custom formulas

export const listCustomIndicators = via('listCustomIndicators');
export const validateCustomIndicator = via('validateCustomIndicator');
export const saveCustomIndicator = via('saveCustomIndicator');
export const deleteCustomIndicator = via('deleteCustomIndicator');
