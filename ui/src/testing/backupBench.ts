// The backup dialog's own work, for the browser benchmark's page: what it does to a payload on
// export (carried preferences, indented text, counts) and to a chosen file on import (reading,
// the version check, counts).

import type { WorkspaceBackupPayload } from '../core/types';
import { collectFrontendPrefs, parseBackupFile, payloadCounts } from '../views/settings/backup';

declare global {
  interface Window {
    __backupBench?: {
      exportWork(payload: WorkspaceBackupPayload): string;
      importWork(file: File): Promise<number>;
    };
  }
}

window.__backupBench = {
  exportWork(payload) {
    const full = { ...payload, frontendPrefs: collectFrontendPrefs(localStorage) };
    const text = JSON.stringify(full, null, 2);
    payloadCounts(payload);
    return text;
  },
  async importWork(file) {
    const chosen = parseBackupFile(await file.text());
    return payloadCounts(chosen).drawings;
  },
};
