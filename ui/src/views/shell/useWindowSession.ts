// The tab set of a window and what keeps it: restoring it at start-up (tab storage, else the
// session autosave or the active saved workspace), writing tab storage 350 ms after the last
// change and the session autosave 900 ms after the last change of the active workspace, and
// both at once when the page is hidden or goes away.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { listWorkspaceLayouts, saveWorkspaceLayout } from '../../core/commands';
import { noteIfMissing } from '../../core/availability';
import { noteRejection } from '../../core/rejections';
import type { WorkspaceLayoutRecord } from '../../core/types';
import { storageGet, storageSet } from '../../locale/locale';
import {
  activePaneOf,
  activeTabOf,
  AUTOSAVE_DELAY_MS,
  AUTOSAVE_ID,
  AUTOSAVE_NAME,
  freshTabSet,
  readTabSet,
  TABS_KEY,
  TABS_SAVE_DELAY_MS,
  writeTabSet,
  type TabSet,
  type WorkspaceTab,
} from '../../workspace/tabs';
import {
  defaultWorkspace,
  parseWorkspace,
  serializeWorkspace,
  type PaneConfig,
} from '../../workspace/workspace';
import { DelayedWrite, onPageHide } from './sessionWrites';

/** The saved workspace to restore: the newer of the autosave and the active one, else the first. */
function restoreCandidates(list: readonly WorkspaceLayoutRecord[]): WorkspaceLayoutRecord[] {
  const auto = list.find((l) => l.id === AUTOSAVE_ID);
  const activeSaved = list.find((l) => l.isActive && l.id !== AUTOSAVE_ID);
  const candidates = [auto, activeSaved]
    .filter((l): l is WorkspaceLayoutRecord => !!l)
    .sort((a, b) => b.updatedAtMs - a.updatedAtMs || (a.id === AUTOSAVE_ID ? -1 : 1));
  const firstSaved = list.find((l) => l.id !== AUTOSAVE_ID);
  if (firstSaved && !candidates.includes(firstSaved)) candidates.push(firstSaved);
  return candidates;
}

export function useWindowSession(detached: boolean, initialPane: Partial<PaneConfig>) {
  const fromStorage = useRef(false);
  const [tabSet, setTabSet] = useState<TabSet>(() => {
    if (!detached) {
      const stored = readTabSet(storageGet(TABS_KEY));
      if (stored) {
        fromStorage.current = true;
        return stored;
      }
    }
    return freshTabSet(defaultWorkspace(initialPane));
  });
  const [restored, setRestored] = useState(false);
  const [layouts, setLayouts] = useState<WorkspaceLayoutRecord[]>([]);
  // The payload last saved or loaded; the autosave skips a workspace equal to it.
  const autosaveBaseline = useRef<string | null>(null);
  const [tabsWrite] = useState(() => new DelayedWrite(TABS_SAVE_DELAY_MS));
  const [autosaveWrite] = useState(() => new DelayedWrite(AUTOSAVE_DELAY_MS));

  const activeTab = activeTabOf(tabSet);
  const ws = activeTab.workspace;
  const activePane = activePaneOf(ws);

  const reloadLayouts = useCallback(async () => {
    try {
      const list = await listWorkspaceLayouts();
      setLayouts(list.filter((l) => l.id !== AUTOSAVE_ID));
      return list;
    } catch {
      return null;
    }
  }, []);

  const updateTab = useCallback((id: string, fn: (tab: WorkspaceTab) => WorkspaceTab) => {
    setTabSet((s) => ({ ...s, tabs: s.tabs.map((x) => (x.id === id ? fn(x) : x)) }));
  }, []);

  // Restore. Start-up counts as restored even when listing fails.
  useEffect(() => {
    let alive = true;
    void (async () => {
      const list = await reloadLayouts();
      if (!alive) return;
      if (!detached && !fromStorage.current && list) {
        for (const c of restoreCandidates(list)) {
          const parsed = typeof c.payloadJson === 'string' ? parseWorkspace(c.payloadJson) : null;
          if (!parsed) continue;
          autosaveBaseline.current = c.payloadJson as string;
          setTabSet((s) => ({
            ...s,
            tabs: s.tabs.map((x, i) =>
              i === 0
                ? { ...x, workspace: parsed, activeLayoutId: c.id === AUTOSAVE_ID ? null : c.id }
                : x,
            ),
          }));
          break;
        }
      }
      setRestored(true);
    })();
    return () => {
      alive = false;
    };
  }, [detached, reloadLayouts]);

  // Tab storage, 350 ms after the last change.
  useEffect(() => {
    if (detached || !restored) return;
    tabsWrite.request(() => storageSet(TABS_KEY, writeTabSet(tabSet)));
    return () => tabsWrite.cancel();
  }, [tabSet, detached, restored, tabsWrite]);

  // Session autosave, 900 ms after the last change of the active workspace.
  const payload = useMemo(() => serializeWorkspace(ws), [ws]);
  useEffect(() => {
    if (detached || !restored || activeTab.isNewTab) return;
    if (payload === autosaveBaseline.current) return;
    autosaveWrite.request(() => {
      autosaveBaseline.current = payload;
      saveWorkspaceLayout({
        id: AUTOSAVE_ID,
        name: AUTOSAVE_NAME,
        isActive: false,
        payloadJson: payload,
        updatedAtMs: Date.now(),
      }).catch((e) => {
        if (!noteIfMissing('save_workspace_layout', e)) noteRejection('save_workspace_layout', e);
      });
    });
    return () => autosaveWrite.cancel();
  }, [payload, detached, restored, activeTab.isNewTab, autosaveWrite]);

  // Hidden or going away (its window closing among others): whatever waits is written now.
  useEffect(
    () =>
      onPageHide(window, document, () => {
        tabsWrite.flush();
        autosaveWrite.flush();
      }),
    [tabsWrite, autosaveWrite],
  );

  return {
    tabSet,
    setTabSet,
    activeTab,
    ws,
    activePane,
    updateTab,
    layouts,
    reloadLayouts,
    autosaveBaseline,
  };
}
