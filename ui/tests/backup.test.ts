// The backup file as the interface handles it: its name, the checks a chosen file passes, the
// counts shown for the core's payload and restore summary, and the carried preferences.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { WorkspaceBackupPayload } from '../src/core/types';
import {
  backupFileName,
  collectFrontendPrefs,
  INVALID_BACKUP,
  parseBackupFile,
  payloadCounts,
  restoreFrontendPrefs,
  summaryCounts,
} from '../src/views/settings/backup';
import { MemoryStorage } from './memoryStorage';

const REPLIES =
  process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
const reply = (name: string) => JSON.parse(readFileSync(`${REPLIES}/${name}`, 'utf8'));

describe('the backup file', () => {
  it.each([
    [Date.UTC(2026, 11, 18, 13, 5, 59, 999), 'nuvor-backup-2026-12-18-13-05.json'],
    [Date.UTC(2027, 0, 1, 0, 0), 'nuvor-backup-2027-01-01-00-00.json'],
    [Date.UTC(2026, 2, 9, 23, 59, 30), 'nuvor-backup-2026-03-09-23-59.json'],
  ])('is named by the UTC minute of %d', (ms, name) => {
    expect(backupFileName(new Date(ms))).toBe(name);
  });

  it.each([
    ['{"version":2,"watchlists":[]}'],
    ['{"version":"1"}'],
    ['{"watchlists":[]}'],
    ['[{"version":1}]'],
    ['1'],
    ['null'],
    ['{"version":1'],
    [''],
  ])('refuses %j with the one text', (text) => {
    expect(() => parseBackupFile(text)).toThrow(INVALID_BACKUP);
  });

  it('counts the lists of the payload the core exports and of its restore summary', () => {
    const payload = reply('workspace_backup.json') as WorkspaceBackupPayload;
    expect(parseBackupFile(JSON.stringify(payload))).toEqual(payload);
    expect(payloadCounts(payload)).toEqual({
      watchlists: 1,
      drawings: 2,
      plans: 1,
      journal: 1,
      customFormulas: 1,
      templates: 2,
      layouts: 1,
    });
    expect(summaryCounts(reply('workspace_backup_summary.json'))).toEqual(payloadCounts(payload));
    // Missing or odd members count nothing.
    expect(summaryCounts({ watchlists: 'x', drawings: 3 })).toMatchObject({
      watchlists: 0,
      drawings: 3,
      templates: 0,
    });
  });

  it('carries the three interface preferences that parse, and writes back only those', () => {
    const from = new MemoryStorage();
    from.setItem('nuvor.watchlist.flags.v1', '{"AAPL":"red"}');
    from.setItem('nuvor.watchlist.sections.v1', 'not json');
    from.setItem('nuvor.workspace.tabs.v1', '{"activeTabId":"tab-1","tabs":[]}');
    from.setItem('nuvor.locale.v1', 'en');
    const prefs = collectFrontendPrefs(from);
    expect(prefs).toEqual({
      'nuvor.watchlist.flags.v1': { AAPL: 'red' },
      'nuvor.workspace.tabs.v1': { activeTabId: 'tab-1', tabs: [] },
    });
    const to = new MemoryStorage();
    restoreFrontendPrefs(
      { version: 1, exportedAtMs: 0, frontendPrefs: { ...prefs, 'nuvor.locale.v1': 'zh' } },
      to,
    );
    expect(to.getItem('nuvor.watchlist.flags.v1')).toBe('{"AAPL":"red"}');
    expect(to.getItem('nuvor.workspace.tabs.v1')).toBe('{"activeTabId":"tab-1","tabs":[]}');
    expect(to.getItem('nuvor.locale.v1')).toBeNull();
    expect(to.length).toBe(2);
  });
});
