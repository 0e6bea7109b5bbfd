// The update check of a window: the running version, the user's update preferences, the last
// result and the one check that may run at a time. In the main window of the desktop app a
// silent check runs shortly after the start when one is due; silent checks show no errors.

import { useCallback, useEffect, useRef, useState } from 'react';
import { backendKind } from '../../core/backend';
import { checkForUpdates, getAppVersion } from '../../core/commands';
import {
  offeredVersion,
  parseUpdatePrefs,
  silentCheckDue,
  SILENT_CHECK_DELAY_MS,
  UPDATE_PREFS_KEY,
  type UpdatePrefs,
} from './updates';

function readPrefs(): UpdatePrefs {
  try {
    return parseUpdatePrefs(localStorage.getItem(UPDATE_PREFS_KEY));
  } catch {
    return parseUpdatePrefs(null);
  }
}

function writePrefs(prefs: UpdatePrefs): void {
  try {
    localStorage.setItem(UPDATE_PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // Kept for this session only.
  }
}

export type UpdateResult = Record<string, unknown>;

export function useUpdateCheck(mainWindow: boolean) {
  const [prefs, setPrefsState] = useState<UpdatePrefs>(readPrefs);
  const [version, setVersion] = useState<Record<string, unknown> | null>(null);
  const [result, setResult] = useState<UpdateResult | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const setPrefs = useCallback((change: (p: UpdatePrefs) => UpdatePrefs) => {
    setPrefsState((p) => {
      const next = change(p);
      writePrefs(next);
      return next;
    });
  }, []);

  const check = useCallback(
    async (manual: boolean) => {
      if (running.current) return;
      running.current = true;
      setChecking(true);
      if (manual) setError(null);
      try {
        const r = await checkForUpdates();
        setResult(r);
        const at = typeof r.checkedAtMs === 'number' ? r.checkedAtMs : Date.now();
        setPrefs((p) => ({ ...p, lastCheckedAtMs: at }));
      } catch (e) {
        if (manual) setError(e instanceof Error ? e.message : String(e));
      } finally {
        running.current = false;
        setChecking(false);
      }
    },
    [setPrefs],
  );

  useEffect(() => {
    getAppVersion().then(setVersion, () => {});
    if (!mainWindow || backendKind() !== 'shell') return;
    const now = Date.now();
    if (!silentCheckDue(readPrefs(), now)) return;
    const timer = setTimeout(() => {
      setPrefs((p) => ({ ...p, lastCheckedAtMs: Date.now() }));
      void check(false);
    }, SILENT_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [mainWindow, check, setPrefs]);

  return {
    prefs,
    version,
    result,
    checking,
    error,
    offered: offeredVersion(result, prefs),
    check,
    setAutoCheck: (on: boolean) => setPrefs((p) => ({ ...p, autoCheckEnabled: on })),
    setSkipped: (v: string | null) => setPrefs((p) => ({ ...p, skippedVersion: v })),
  };
}

export type UpdateCheck = ReturnType<typeof useUpdateCheck>;
