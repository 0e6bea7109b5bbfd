// The workspace backup as the interface handles it: the interface preferences that travel with
// it, the file's name, the counts shown for a payload or a restore, and the checks a chosen file
// passes before anything of it reaches the core.

import type { WorkspaceBackupPayload } from '../../core/types';

/** The browser-storage values a backup carries, under the payload's `frontendPrefs`. */
export const FRONTEND_PREF_KEYS = [
  'nuvor.watchlist.flags.v1',
  'nuvor.watchlist.sections.v1',
  'nuvor.workspace.tabs.v1',
] as const;

/**
 * The largest file one import request carries: the largest file the program saves to
 * Downloads (64 MiB), so every backup it exported fits.
 */
export const MAX_BACKUP_BYTES = 64 * 1024 * 1024;

export const INVALID_BACKUP = 'Invalid Nuvor backup file (unsupported version)';

/** Each carried preference that is stored and parses, by key. */
export function collectFrontendPrefs(storage: Storage): Record<string, unknown> {
  const prefs: Record<string, unknown> = {};
  for (const key of FRONTEND_PREF_KEYS) {
    const text = storage.getItem(key);
    if (text === null) continue;
    try {
      prefs[key] = JSON.parse(text);
    } catch {
      // An unreadable value means the defaults, which need no carrying.
    }
  }
  return prefs;
}

/** Writes back the carried preferences of a restored payload; other members are ignored. */
export function restoreFrontendPrefs(payload: WorkspaceBackupPayload, storage: Storage): void {
  const prefs = payload.frontendPrefs;
  if (typeof prefs !== 'object' || prefs === null) return;
  for (const key of FRONTEND_PREF_KEYS) {
    const value = (prefs as Record<string, unknown>)[key];
    if (value !== undefined) storage.setItem(key, JSON.stringify(value));
  }
}

/** "nuvor-backup-" and the UTC date and time to the minute: nuvor-backup-2026-12-18-13-05.json. */
export function backupFileName(now: Date): string {
  return `nuvor-backup-${now.toISOString().replace(/[:T]/g, '-').slice(0, 16)}.json`;
}

/** The counts a backup's lists give, by the names the dialog shows them under. */
export interface BackupCounts {
  watchlists: number;
  drawings: number;
  plans: number;
  journal: number;
  customFormulas: number;
  templates: number;
  layouts: number;
}

const lengthOf = (v: unknown) => (Array.isArray(v) ? v.length : 0);
const numberOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The counts of a payload's lists. */
export function payloadCounts(payload: WorkspaceBackupPayload): BackupCounts {
  return {
    watchlists: lengthOf(payload.watchlists),
    drawings: lengthOf(payload.drawings),
    plans: lengthOf(payload.plans),
    journal: lengthOf(payload.journalEntries),
    customFormulas: lengthOf(payload.customIndicators),
    templates: lengthOf(payload.indicatorTemplates) + lengthOf(payload.drawingTemplates),
    layouts: lengthOf(payload.workspaceLayouts),
  };
}

/** The counts of the core's restore summary. */
export function summaryCounts(summary: Record<string, unknown>): BackupCounts {
  return {
    watchlists: numberOf(summary.watchlists),
    drawings: numberOf(summary.drawings),
    plans: numberOf(summary.plans),
    journal: numberOf(summary.journalEntries),
    customFormulas: numberOf(summary.customIndicators),
    templates: numberOf(summary.indicatorTemplates) + numberOf(summary.drawingTemplates),
    layouts: numberOf(summary.workspaceLayouts),
  };
}

/** A chosen file's payload; throws the refusal for anything but a JSON object of version 1. */
export function parseBackupFile(text: string): WorkspaceBackupPayload {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(INVALID_BACKUP);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value))
    throw new Error(INVALID_BACKUP);
  if ((value as { version?: unknown }).version !== 1) throw new Error(INVALID_BACKUP);
  return value as WorkspaceBackupPayload;
}
