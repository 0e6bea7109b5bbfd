// The shell's answers for windows, side services, plans, the journal, push
// channels and custom formulas: each one the core command of that name.

import type { Backend } from '../backend';
import { invoke } from '../bridge';
import { readPlanAccount, writePlanAccount } from '../planAccountMirror';
import type { PlanAccount } from '../types';

type ServiceMembers =
  | 'probe'
  | 'startupStorageError'
  | 'getCoreRuntimeStats'
  | 'openDetachedWindow'
  | 'listOpenWindows'
  | 'setWindowTitle'
  | 'focusWindow'
  | 'closeDetachedWindow'
  | 'getAppVersion'
  | 'checkForUpdates'
  | 'fetchBridgeStudies'
  | 'openExternal'
  | 'exportWorkspaceBackup'
  | 'importWorkspaceBackup'
  | 'saveTextDownload'
  | 'saveBase64Download'
  | 'revealSavedFile'
  | 'getPlanAccountProfile'
  | 'savePlanAccountProfile'
  | 'listJournalEntries'
  | 'upsertJournalEntry'
  | 'deleteJournalEntry'
  | 'listTradePlans'
  | 'saveTradePlan'
  | 'deleteTradePlan'
  | 'listPlanSignals'
  | 'takePlanFocus'
  | 'planRunLog'
  | 'planSessions'
  | 'testPlanNotification'
  | 'listNotificationChannels'
  | 'saveNotificationChannel'
  | 'deleteNotificationChannel'
  | 'testNotificationChannel'
  | 'listCustomIndicators'
  | 'validateCustomIndicator'
  | 'saveCustomIndicator'
  | 'deleteCustomIndicator';

export const shellServices: Pick<Backend, ServiceMembers> = {
  probe: (command) => invoke(command, {}),
  startupStorageError: async () => {
    try {
      const reply = await invoke<unknown>('startup_storage_error');
      return typeof reply === 'string' ? reply : null;
    } catch (e) {
      return e instanceof Error ? e.message : String(e);
    }
  },
  getCoreRuntimeStats: () => invoke('get_core_runtime_stats'),

  openDetachedWindow: (args) => invoke('open_detached_window', { ...args }),
  listOpenWindows: () => invoke('list_open_windows'),
  setWindowTitle: (label, title) => {
    invoke('set_window_title', { label, title }).catch(() => {});
  },
  focusWindow: async (label) => {
    await invoke('focus_window', { label });
  },
  closeDetachedWindow: async (label) => {
    await invoke('close_detached_window', { label });
  },

  getAppVersion: () => invoke('get_app_version'),
  checkForUpdates: () => invoke('check_for_updates'),
  fetchBridgeStudies: (symbol, timeframe) => invoke('fetch_bridge_studies', { symbol, timeframe }),
  openExternal: async (url) => {
    await invoke('plugin:opener|open_url', { url });
  },
  exportWorkspaceBackup: (includeSnapshots) =>
    invoke('export_workspace_backup', { includeSnapshots }),
  importWorkspaceBackup: (payload) => invoke('import_workspace_backup', { payload }),
  saveTextDownload: (filename, contents) => invoke('save_text_download', { filename, contents }),
  saveBase64Download: (filename, base64Data) =>
    invoke('save_base64_download', { filename, base64Data }),
  revealSavedFile: async (path) => {
    await invoke('reveal_saved_file', { path });
  },

  getPlanAccountProfile: async () => {
    try {
      const profile = await invoke<PlanAccount>('get_plan_account_profile');
      writePlanAccount(profile);
      return profile;
    } catch {
      return readPlanAccount();
    }
  },
  savePlanAccountProfile: async (profile) => {
    writePlanAccount(profile);
    const saved = await invoke<PlanAccount>('save_plan_account_profile', { profile });
    writePlanAccount(saved);
    return saved;
  },
  listJournalEntries: (limit) => invoke('list_journal_entries', { limit }),
  upsertJournalEntry: (entry) => invoke('upsert_journal_entry', { entry }),
  deleteJournalEntry: async (id) => {
    await invoke('delete_journal_entry', { id });
  },
  listTradePlans: () => invoke('list_trade_plans'),
  saveTradePlan: (plan, expectedRevision, restart) =>
    invoke('save_trade_plan', { plan, expectedRevision, restart }),
  deleteTradePlan: (id, revision) => invoke('delete_trade_plan', { id, revision }),
  listPlanSignals: (before) => invoke('list_plan_signals', { before }),
  takePlanFocus: () => invoke('take_plan_focus'),
  planRunLog: (id) => invoke('plan_run_log', { id }),
  planSessions: (symbol, timeframe) => invoke('plan_sessions', { symbol, timeframe }),
  testPlanNotification: () => invoke('test_plan_notification'),

  listNotificationChannels: () => invoke('list_notification_channels'),
  saveNotificationChannel: (channel) => invoke('save_notification_channel', { channel }),
  deleteNotificationChannel: (id) => invoke('delete_notification_channel', { id }),
  testNotificationChannel: (channel) => invoke('test_notification_channel', { channel }),

  listCustomIndicators: () => invoke('list_custom_indicators'),
  validateCustomIndicator: (source) => invoke('validate_custom_indicator', { source }),
  saveCustomIndicator: (record) => invoke('save_custom_indicator', { record }),
  deleteCustomIndicator: async (id) => {
    await invoke('delete_custom_indicator', { id });
  },
};
