// The preview's answers for windows, side services, plans, the journal, push
// channels and custom formulas. What only the desktop can do is refused as such.

import type { Backend } from '../core/backend';
import { DesktopOnly } from '../core/backend';
import { APP_RELEASES_URL, APP_REPOSITORY_URL } from '../core/commands';
import type { WatchlistGroup, WorkspaceBackupPayload, WorkspaceLayoutRecord } from '../core/types';
import { symbolCode } from '../market/vocabulary';
import { journal, readPlanAccount, watchlists, workspaceLayouts, writePlanAccount } from './stores';

type ServiceMembers = keyof typeof import('../core/shell/shellServices').shellServices;

const PREVIEW_VERSION = '0.2.1';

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

const desktopOnly = (command: string) => () => Promise.reject(new DesktopOnly(command));
const nothing = async () => {};

function browserDownload(href: string, filename: string): void {
  const link = document.createElement('a');
  link.href = href;
  link.download = filename;
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export const previewServices: Pick<Backend, ServiceMembers> = {
  // Every command "exists" in the preview: the views offer what it answers.
  probe: async () => null,
  startupStorageError: async () => null,
  getCoreRuntimeStats: desktopOnly('get_core_runtime_stats'),

  openDetachedWindow: async (args) => {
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
  },
  listOpenWindows: async () => [{ label: 'main', title: 'Nuvor', isMain: true }],
  // Browser windows keep their own titles.
  setWindowTitle: () => {},
  focusWindow: nothing,
  closeDetachedWindow: nothing,

  getAppVersion: async () => ({
    version: PREVIEW_VERSION,
    os: 'browser',
    arch: 'preview',
    repositoryUrl: APP_REPOSITORY_URL,
    releasesUrl: APP_RELEASES_URL,
  }),
  checkForUpdates: async () => ({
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
  }),
  fetchBridgeStudies: async () => ({ enabled: false, endpoint: null, studies: [], markers: [] }),
  openExternal: async (url) => {
    window.open(url, '_blank', 'noopener,noreferrer');
  },
  exportWorkspaceBackup: async () => {
    const payload: WorkspaceBackupPayload = {
      version: 1,
      exportedAtMs: Date.now(),
      secretsExcluded: true,
    };
    for (const section of BACKUP_SECTIONS) payload[section] = [];
    payload.watchlists = await watchlists.list();
    payload.workspaceLayouts = await workspaceLayouts.list();
    return payload;
  },
  importWorkspaceBackup: async (payload) => {
    const summary: Record<string, number> = Object.fromEntries(BACKUP_SECTIONS.map((s) => [s, 0]));
    for (const group of (payload.watchlists as WatchlistGroup[] | undefined) ?? []) {
      await watchlists.save(group, '');
      summary.watchlists += 1;
    }
    for (const layout of (payload.workspaceLayouts as WorkspaceLayoutRecord[] | undefined) ?? []) {
      await workspaceLayouts.save(layout);
      summary.workspaceLayouts += 1;
    }
    return summary;
  },
  saveTextDownload: async (filename, contents, mimeType) => {
    const url = URL.createObjectURL(new Blob([contents], { type: mimeType }));
    browserDownload(url, filename);
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    return null;
  },
  saveBase64Download: async (filename, base64Data) => {
    browserDownload(base64Data, filename);
    return null;
  },
  revealSavedFile: nothing,

  getPlanAccountProfile: async () => readPlanAccount(),
  savePlanAccountProfile: async (profile) => {
    writePlanAccount(profile);
    return profile;
  },
  listJournalEntries: (limit) => journal.list(limit),
  upsertJournalEntry: (entry) => journal.upsert(entry),
  deleteJournalEntry: (id) => journal.remove(id),
  listTradePlans: desktopOnly('list_trade_plans'),
  saveTradePlan: desktopOnly('save_trade_plan'),
  deleteTradePlan: desktopOnly('delete_trade_plan'),
  listPlanSignals: desktopOnly('list_plan_signals'),
  takePlanFocus: desktopOnly('take_plan_focus'),
  planRunLog: desktopOnly('plan_run_log'),
  planSessions: desktopOnly('plan_sessions'),
  testPlanNotification: desktopOnly('test_plan_notification'),

  listNotificationChannels: desktopOnly('list_notification_channels'),
  saveNotificationChannel: desktopOnly('save_notification_channel'),
  deleteNotificationChannel: desktopOnly('delete_notification_channel'),
  testNotificationChannel: desktopOnly('test_notification_channel'),

  listCustomIndicators: async () => [],
  validateCustomIndicator: async (source) => {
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
  },
  saveCustomIndicator: () =>
    Promise.reject(
      new DesktopOnly('save_custom_indicator', 'Custom formulas need the Nuvor desktop app.'),
    ),
  deleteCustomIndicator: nothing,
};
