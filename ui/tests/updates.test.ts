// The update check's rules on the interface side: the trusted-link rule shared with the core
// (testdata/ui/trusted_links.json, written by the core's release evaluation test), when a silent
// check is due, the stored preferences and when a result offers an update.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  DEFAULT_UPDATE_PREFS,
  formatSize,
  isTrustedReleaseUrl,
  offeredVersion,
  parseUpdatePrefs,
  platformLabel,
  silentCheckDue,
} from '../src/views/settings/updates';

const TABLE = JSON.parse(
  readFileSync(new URL('../../testdata/ui/trusted_links.json', import.meta.url), 'utf8'),
) as Array<{ link: string; trusted: boolean }>;

const DAY = 24 * 60 * 60 * 1000;
const NOW = Date.UTC(2026, 11, 18, 12);

describe('the update check', () => {
  it('trusts exactly the links the core trusts', () => {
    expect(TABLE.length).toBeGreaterThan(10);
    expect(TABLE.map((r) => [r.link, isTrustedReleaseUrl(r.link)])).toEqual(
      TABLE.map((r) => [r.link, r.trusted]),
    );
  });

  it.each([
    [{}, true],
    [{ lastCheckedAtMs: NOW - DAY }, true],
    [{ lastCheckedAtMs: NOW - DAY + 1 }, false],
    [{ lastCheckedAtMs: NOW - 5 * DAY }, true],
    [{ lastCheckedAtMs: NOW - 5 * DAY, autoCheckEnabled: false }, false],
    [{ autoCheckEnabled: false }, false],
    // A clock set back: the stored check lies ahead, so none is due.
    [{ lastCheckedAtMs: NOW + DAY }, false],
  ])('with %j a silent check is due: %s', (prefs, due) => {
    expect(silentCheckDue({ ...DEFAULT_UPDATE_PREFS, ...prefs }, NOW)).toBe(due);
  });

  it.each([
    [null, DEFAULT_UPDATE_PREFS],
    ['garbage', DEFAULT_UPDATE_PREFS],
    ['[1]', DEFAULT_UPDATE_PREFS],
    [
      '{"autoCheckEnabled":false,"skippedVersion":"0.3.0","lastCheckedAtMs":5}',
      { autoCheckEnabled: false, skippedVersion: '0.3.0', lastCheckedAtMs: 5 },
    ],
    ['{"autoCheckEnabled":"no","skippedVersion":3,"lastCheckedAtMs":"5"}', DEFAULT_UPDATE_PREFS],
  ])('reads the stored preferences %j', (text, prefs) => {
    expect(parseUpdatePrefs(text)).toEqual(prefs);
  });

  it('offers an available version unless it is the skipped one', () => {
    const available = { status: 'update_available', latestVersion: '0.3.0' };
    const skip = (v: string | null) => ({ ...DEFAULT_UPDATE_PREFS, skippedVersion: v });
    expect(offeredVersion(available, skip(null))).toBe('0.3.0');
    expect(offeredVersion(available, skip('0.3.0'))).toBeNull();
    expect(offeredVersion({ ...available, latestVersion: '0.3.1' }, skip('0.3.0'))).toBe('0.3.1');
    expect(offeredVersion({ status: 'up_to_date', latestVersion: '0.3.0' }, skip(null))).toBeNull();
    expect(offeredVersion(null, skip(null))).toBeNull();
  });

  it.each([
    ['macos', 'aarch64', 'macOS · Apple Silicon / ARM64'],
    ['windows', 'x86_64', 'Windows · x86_64'],
    ['linux', 'x86_64', 'Linux · x86_64'],
    ['browser', 'preview', 'browser · preview'],
  ])('names the platform %s %s', (os, arch, label) => {
    expect(platformLabel(os, arch)).toBe(label);
  });

  it.each([
    [512, '512 B'],
    [2048, '2.0 KB'],
    [87_654_321, '83.6 MB'],
  ])('writes %d bytes as %s', (n, s) => expect(formatSize(n)).toBe(s));
});
