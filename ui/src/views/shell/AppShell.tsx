// The top-level view of a chart window: workspace tabs, the top bar, the chart
// stage with its tiled panes, keyboard handling, toasts and the shell's dialogs.

import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  deleteWorkspaceLayout,
  listOpenWindows,
  listProviderStatuses,
  listWorkspaceLayouts,
  openDetachedWindow,
  publishCrosshairSync,
  publishLinkGroupSync,
  publishViewportSync,
  saveWorkspaceLayout,
  setActiveWorkspaceLayout,
  setWindowTitle,
  subscribeSyncBus,
} from '../../core/commands';
import { listIndicators, saveBase64Download } from '../../core/userCommands';
import { inShell, listen } from '../../core/bridge';
import { COMPARE_COLORS } from '../../chart/engine';
import { isTimeframeSupported, setTimeframeCapabilities } from '../../core/capabilities';
import type { WindowSummary, WorkspaceLayoutRecord } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode, venueLabel } from '../../market/vocabulary';
import { builtinIndicatorCatalog, type IndicatorMetadata } from '../../preview/indicatorCatalog';
import { SyncCoordinator } from '../../workspace/sync';
import {
  AUTOSAVE_DELAY_MS,
  AUTOSAVE_ID,
  AUTOSAVE_NAME,
  byDuration,
  closeTab,
  freshTabSet,
  newTabId,
  parseQuickTimeframe,
  readTabSet,
  readTimeframePrefs,
  TABS_KEY,
  TABS_SAVE_DELAY_MS,
  TIMEFRAMES_KEY,
  writeTabSet,
  type TabSet,
  type WorkspaceTab,
} from '../../workspace/tabs';
import {
  addCompareSymbol,
  applyPreset,
  applyRemoteLinkGroup,
  closePane,
  DEFAULT_SYMBOL,
  defaultWorkspace,
  GRID_PRESETS,
  joinLinkGroup,
  MAX_COMPARE,
  moveToSupported,
  paneOrder,
  parseWorkspace,
  removeCompareSymbol,
  resizeSplit,
  serializeWorkspace,
  setMagnetMode,
  setPaneSymbol,
  setPaneTimeframe,
  setSyncFlag,
  splitPane,
  toggleMaximize,
  updatePane,
  type GridPreset,
  type PaneConfig,
  type WorkspaceState,
} from '../../workspace/workspace';
import {
  ChartPane,
  LinkGroupPicker,
  type PaneAction,
  type PaneController,
} from '../chart/ChartPane';
import type { FeedSnapshot } from '../chart/paneLogic';
import { NewTabPage } from './NewTabPage';
import { ReplayBar, useReplay } from './Replay';
import { ShortcutsDialog } from './ShortcutsDialog';
import { readWindowIdentity } from './identity';
import { Stage } from './Stage';
import { SymbolSearch } from './SymbolSearch';
import { TabBar } from './TabBar';

const ThirdPartyNotices = lazy(() => import('../../legal/ThirdPartyNotices'));

const storage = {
  get: (k: string) => {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set: (k: string, v: string) => {
    try {
      localStorage.setItem(k, v);
    } catch {
      // ignored
    }
  },
};

const MORE_SECTIONS: Array<[string, string[]]> = [
  ['Seconds', ['1s']],
  ['Minutes', ['1m', '3m', '5m', '15m', '30m']],
  ['Hours', ['1h', '2h', '4h', '6h', '12h']],
  ['Days / Weeks / Months', ['1d', '3d', '1w', '1M']],
];

const isEditable = (el: Element | null) =>
  !!el &&
  (el.tagName === 'INPUT' ||
    el.tagName === 'TEXTAREA' ||
    el.tagName === 'SELECT' ||
    (el as HTMLElement).isContentEditable);

function tabTitle(tab: WorkspaceTab): string {
  if (tab.customTitle) return tab.customTitle;
  if (tab.isNewTab) return 'New Tab';
  const ws = tab.workspace;
  const active = ws.panes[ws.activePaneId];
  const n = Object.keys(ws.panes).length;
  const code = symbolCode(active?.symbolId ?? DEFAULT_SYMBOL);
  return n > 1 ? `${code} · ${n}P` : `${code} · ${active?.timeframe ?? ''}`;
}

const FEED_LABEL: Record<string, string> = {
  LOADING: 'SYNC',
  QUIET: 'No new trades',
  STALE: 'Stale feed',
  ERROR: 'ERR',
  SIM: 'SIM',
};

export function AppShell() {
  const { t, locale, setLocale, themeMode, setThemeMode, priceColors, setPriceColors } =
    useLocale();
  const identity = useMemo(() => readWindowIdentity(location.search), []);
  const { windowId, detached } = identity;
  const fromStorage = useRef(false);
  const [tabSet, setTabSet] = useState<TabSet>(() => {
    if (!detached) {
      const stored = readTabSet(storage.get(TABS_KEY));
      if (stored) {
        fromStorage.current = true;
        return stored;
      }
    }
    return freshTabSet(defaultWorkspace(identity.pane));
  });
  const [restored, setRestored] = useState(false);
  const [layouts, setLayouts] = useState<WorkspaceLayoutRecord[]>([]);
  const [windows, setWindows] = useState<WindowSummary[]>([]);
  const [catalog, setCatalog] = useState<IndicatorMetadata[]>(() => builtinIndicatorCatalog());
  const [providerRevision, setProviderRevision] = useState(0);
  const [toast, setToast] = useState<string | null>(null);
  const [search, setSearch] = useState<{
    paneId: string;
    query: string;
    mode?: 'SWITCH_PANE' | 'ADD_COMPARE';
  } | null>(null);
  const [popover, setPopover] = useState<
    'layout' | 'settings' | 'candle' | 'tfMore' | 'compare' | null
  >(null);
  const [perfMonitor, setPerfMonitor] = useState(false);
  const [quickTf, setQuickTf] = useState('');
  const [feeds, setFeeds] = useState<Record<string, FeedSnapshot>>({});
  const [saveName, setSaveName] = useState('');
  const [noticesOpen, setNoticesOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [tfPrefs, setTfPrefs] = useState(() => readTimeframePrefs(storage.get(TIMEFRAMES_KEY)));
  const controllers = useRef(new Map<string, PaneController>());
  const autosaveBaseline = useRef<string | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | 0>(0);
  const quickTimer = useRef<ReturnType<typeof setTimeout> | 0>(0);

  const activeTab = tabSet.tabs.find((x) => x.id === tabSet.activeTabId) ?? tabSet.tabs[0];
  const ws = activeTab.workspace;
  const activePane = ws.panes[ws.activePaneId] ?? ws.panes[paneOrder(ws.root)[0]];
  const stateRef = useRef({ tabSet, activeTab, ws, activePane });
  stateRef.current = { tabSet, activeTab, ws, activePane };

  const showToast = useCallback((text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), 1800);
  }, []);

  const replay = useReplay({
    engineOf: useCallback((id: string) => controllers.current.get(id)?.engine() ?? null, []),
    paneIds: useCallback(() => Object.keys(stateRef.current.ws.panes), []),
    symbolOf: useCallback((id: string) => stateRef.current.ws.panes[id]?.symbolId, []),
    toast: showToast,
  });
  const replayRef = useRef(replay);
  replayRef.current = replay;
  const replayExit = replay.exit;
  const replayRunning = replay.state !== null;
  useEffect(() => {
    // Replay belongs to the tab it started on.
    if (replayRunning) replayExit();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeTab.id]);

  const sync = useMemo(
    () =>
      new SyncCoordinator(windowId, {
        crosshair: publishCrosshairSync,
        viewport: publishViewportSync,
      }),
    [windowId],
  );

  const updateTab = useCallback((id: string, fn: (tab: WorkspaceTab) => WorkspaceTab) => {
    setTabSet((s) => ({ ...s, tabs: s.tabs.map((x) => (x.id === id ? fn(x) : x)) }));
  }, []);

  const setWorkspace = useCallback(
    (fn: (w: WorkspaceState) => WorkspaceState) => {
      const id = stateRef.current.activeTab.id;
      updateTab(id, (tab) => {
        const next = fn(tab.workspace);
        return next === tab.workspace ? tab : { ...tab, workspace: next };
      });
    },
    [updateTab],
  );

  const reloadLayouts = useCallback(async () => {
    try {
      const list = await listWorkspaceLayouts();
      setLayouts(list.filter((l) => l.id !== AUTOSAVE_ID));
      return list;
    } catch {
      return null;
    }
  }, []);

  // Start-up.
  useEffect(() => {
    let alive = true;
    listIndicators()
      .then((c) => alive && c.length > 0 && setCatalog(c))
      .catch(() => {});
    listOpenWindows()
      .then((w) => alive && setWindows(w))
      .catch(() => {});
    void (async () => {
      const list = await reloadLayouts();
      if (!alive) return;
      if (!detached && !fromStorage.current && list) {
        const auto = list.find((l) => l.id === AUTOSAVE_ID);
        const activeSaved = list.find((l) => l.isActive && l.id !== AUTOSAVE_ID);
        const candidates = [auto, activeSaved]
          .filter((l): l is WorkspaceLayoutRecord => !!l)
          .sort((a, b) => b.updatedAtMs - a.updatedAtMs || (a.id === AUTOSAVE_ID ? -1 : 1));
        const firstSaved = list.find((l) => l.id !== AUTOSAVE_ID);
        if (firstSaved && !candidates.includes(firstSaved)) candidates.push(firstSaved);
        for (const c of candidates) {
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
    const loadStatuses = () =>
      listProviderStatuses()
        .then((s) => {
          if (!alive) return;
          setTimeframeCapabilities(s);
          setTabSet((set) => ({
            ...set,
            tabs: set.tabs.map((x) => ({ ...x, workspace: moveToSupported(x.workspace) })),
          }));
          setProviderRevision((r) => r + 1);
        })
        .catch(() => {});
    void loadStatuses();
    // Every change of sources, chart-source preferences or the proxy: the statuses again.
    let unlistenProviders: (() => void) | null = null;
    listen('market-provider-changed', () => void loadStatuses())
      .then((u) => (alive ? (unlistenProviders = u) : u()))
      .catch(() => {});
    let unsubscribe: (() => void) | null = null;
    sync.handlers = {
      linkGroupChanged: (group, symbolId, timeframe) =>
        setTabSet((s) => ({
          ...s,
          tabs: s.tabs.map((x) => ({
            ...x,
            workspace: applyRemoteLinkGroup(x.workspace, group, symbolId, timeframe),
          })),
        })),
    };
    void subscribeSyncBus(windowId, (event) => sync.receive(event))
      .then((u) => (alive ? (unsubscribe = u) : u()))
      .catch(() => {});
    return () => {
      alive = false;
      unlistenProviders?.();
      unsubscribe?.();
      sync.teardown();
    };
  }, [detached, reloadLayouts, sync, windowId]);

  // Tab storage, 350 ms after the last change.
  useEffect(() => {
    if (detached || !restored) return;
    const timer = setTimeout(() => storage.set(TABS_KEY, writeTabSet(tabSet)), TABS_SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [tabSet, detached, restored]);

  // Session autosave, 900 ms after the last change of the active workspace.
  const payload = useMemo(() => serializeWorkspace(ws), [ws]);
  useEffect(() => {
    if (detached || !restored || activeTab.isNewTab) return;
    if (payload === autosaveBaseline.current) return;
    const timer = setTimeout(() => {
      autosaveBaseline.current = payload;
      saveWorkspaceLayout({
        id: AUTOSAVE_ID,
        name: AUTOSAVE_NAME,
        isActive: false,
        payloadJson: payload,
        updatedAtMs: Date.now(),
      }).catch(() => {});
    }, AUTOSAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [payload, detached, restored, activeTab.isNewTab]);

  // Window title.
  const title = activeTab.isNewTab
    ? 'Nuvor · New Tab'
    : detached
      ? `Nuvor — ${symbolCode(activePane.symbolId)} (${activePane.timeframe})`
      : `Nuvor · ${symbolCode(activePane.symbolId)} ${activePane.timeframe}`;
  useEffect(() => {
    document.title = title;
    setWindowTitle(windowId, title);
  }, [title, windowId]);

  // ---- tab and pane actions

  const newTab = useCallback(() => {
    const { tabSet: s } = stateRef.current;
    const source =
      s.tabs.find((x) => x.id === s.activeTabId && !x.isNewTab) ??
      [...s.tabs].reverse().find((x) => !x.isNewTab);
    const sp = source ? source.workspace.panes[source.workspace.activePaneId] : null;
    const tab: WorkspaceTab = {
      id: newTabId(),
      activeLayoutId: null,
      isNewTab: true,
      workspace: defaultWorkspace({
        symbolId: sp?.symbolId ?? DEFAULT_SYMBOL,
        timeframe: sp?.timeframe ?? '15m',
      }),
    };
    setTabSet({ tabs: [...s.tabs, tab], activeTabId: tab.id });
    void reloadLayouts();
  }, [reloadLayouts]);

  const changeSymbol = useCallback(
    (paneId: string, symbolId: string) => {
      const { ws: w } = stateRef.current;
      const pane = w.panes[paneId];
      const { ws: next, publish } = setPaneSymbol(w, paneId, symbolId);
      setWorkspace(() => next);
      if (publish && pane)
        publishLinkGroupSync({
          sourceWindowId: windowId,
          sourcePaneId: paneId,
          linkGroup: pane.linkGroup,
          symbolId,
        });
    },
    [setWorkspace, windowId],
  );

  const changeTimeframe = useCallback(
    (paneId: string, timeframe: string): boolean => {
      const { ws: w } = stateRef.current;
      const pane = w.panes[paneId];
      if (!pane || !isTimeframeSupported(pane.symbolId, timeframe)) return false;
      const { ws: next, publish } = setPaneTimeframe(w, paneId, timeframe);
      setWorkspace(() => next);
      if (publish)
        publishLinkGroupSync({
          sourceWindowId: windowId,
          sourcePaneId: paneId,
          linkGroup: pane.linkGroup,
          timeframe,
        });
      return true;
    },
    [setWorkspace, windowId],
  );

  const applyGrid = useCallback(
    (preset: GridPreset) => {
      const id = stateRef.current.activeTab.id;
      updateTab(id, (tab) => ({
        ...tab,
        isNewTab: undefined,
        workspace: applyPreset(tab.workspace, preset),
      }));
    },
    [updateTab],
  );

  const detach = useCallback(
    async (pane: PaneConfig) => {
      try {
        const w = await openDetachedWindow({
          symbolId: pane.symbolId,
          timeframe: pane.timeframe,
          linkGroup: pane.linkGroup,
          adjustment: pane.adjustment,
          scaleMode: pane.scaleMode,
          regularHours: pane.regularHours,
          magnetMode: pane.magnetMode,
        });
        showToast(`Opened detached window: ${w.title}`);
        listOpenWindows()
          .then(setWindows)
          .catch(() => {});
      } catch (e) {
        showToast(`Detach failed: ${e instanceof Error ? e.message : String(e)}`);
      }
    },
    [showToast],
  );

  const onPaneAction = useCallback(
    (paneId: string, a: PaneAction) => {
      const pane = stateRef.current.ws.panes[paneId];
      switch (a.kind) {
        case 'splitRight':
          return setWorkspace((w) => splitPane(w, paneId, 'HORIZONTAL'));
        case 'splitDown':
          return setWorkspace((w) => splitPane(w, paneId, 'VERTICAL'));
        case 'close':
          return setWorkspace((w) => closePane(w, paneId));
        case 'maximize':
          return setWorkspace((w) => toggleMaximize(w, paneId));
        case 'detach':
          if (pane) void detach(pane);
          return;
        case 'symbol':
          return setSearch({ paneId, query: '' });
        case 'timeframe':
          changeTimeframe(paneId, a.timeframe);
          return;
        case 'linkGroup':
          return setWorkspace((w) => joinLinkGroup(w, paneId, a.group));
        case 'syncFlag':
          return setWorkspace((w) => setSyncFlag(w, paneId, a.flag, a.value));
        case 'change':
          return setWorkspace((w) => updatePane(w, paneId, a.change));
        case 'removeCompare':
          return setWorkspace((w) => removeCompareSymbol(w, paneId, a.symbolId));
        case 'openDataSources':
          return;
        default:
      }
    },
    [changeTimeframe, detach, setWorkspace],
  );

  const saveLayout = async () => {
    const name = saveName.trim();
    if (!name) return;
    const record: WorkspaceLayoutRecord = {
      id: `ws-${Date.now().toString(36)}`,
      name,
      isActive: !detached,
      payloadJson: serializeWorkspace(ws),
      updatedAtMs: Date.now(),
    };
    try {
      await saveWorkspaceLayout(record);
      updateTab(activeTab.id, (tab) => ({ ...tab, activeLayoutId: record.id }));
      if (!detached) autosaveBaseline.current = record.payloadJson as string;
      setSaveName('');
      void reloadLayouts();
      showToast(locale === 'zh' ? `已保存工作区「${name}」` : `Saved workspace "${name}"`);
    } catch (e) {
      showToast(`Save failed: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  const loadLayout = (layout: WorkspaceLayoutRecord) => {
    const parsed =
      typeof layout.payloadJson === 'string' ? parseWorkspace(layout.payloadJson) : null;
    if (!parsed) {
      showToast('Invalid workspace layout JSON');
      return;
    }
    updateTab(activeTab.id, (tab) => ({
      ...tab,
      workspace: parsed,
      isNewTab: undefined,
      activeLayoutId: layout.id,
    }));
    if (!detached) {
      setActiveWorkspaceLayout(layout.id).catch(() => {});
      void reloadLayouts();
    }
    showToast(
      locale === 'zh' ? `已载入工作区「${layout.name}」` : `Loaded workspace "${layout.name}"`,
    );
  };

  const removeLayout = async (layout: WorkspaceLayoutRecord) => {
    try {
      await deleteWorkspaceLayout(layout.id);
    } catch {
      return;
    }
    setTabSet((s) => ({
      ...s,
      tabs: s.tabs.map((x) =>
        x.activeLayoutId === layout.id ? { ...x, activeLayoutId: null } : x,
      ),
    }));
    void reloadLayouts();
  };

  const pinnedShown = useMemo(() => {
    const list = [...tfPrefs.pinned];
    if (!list.includes(activePane.timeframe)) list.push(activePane.timeframe);
    return list.filter((tf) => isTimeframeSupported(activePane.symbolId, tf)).sort(byDuration);
  }, [tfPrefs, activePane.symbolId, activePane.timeframe]);

  // The pane header's choices: presets and custom timeframes (each pane keeps the supported ones).
  const paneTimeframes = useMemo(
    () => [...new Set([...MORE_SECTIONS.flatMap(([, list]) => list), ...tfPrefs.custom])],
    [tfPrefs.custom],
  );

  const togglePin = (tf: string) => {
    setTfPrefs((p) => {
      const pinned = p.pinned.includes(tf)
        ? p.pinned.length > 1
          ? p.pinned.filter((x) => x !== tf)
          : p.pinned
        : [...p.pinned, tf].sort(byDuration);
      const next = { ...p, pinned };
      storage.set(TIMEFRAMES_KEY, JSON.stringify(next));
      return next;
    });
  };

  // ---- keyboard

  const keyState = useRef({ quickTf });
  keyState.current.quickTf = quickTf;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing) return;
      const { activeTab: tab, ws: w, activePane: pane } = stateRef.current;
      const cmd = e.metaKey || e.ctrlKey;
      const dialogOpen = search !== null || noticesOpen;
      const inField = isEditable(document.activeElement);
      if (shortcutsOpen) {
        if (e.key === 'Escape' || e.key === '?') {
          e.preventDefault();
          setShortcutsOpen(false);
        }
        return;
      }
      if (cmd && e.key.toLowerCase() === 't' && !detached) {
        e.preventDefault();
        newTab();
        return;
      }
      if (cmd && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setSearch((s) => (s ? null : { paneId: w.activePaneId, query: '' }));
        return;
      }
      if (dialogOpen || inField) return;
      if (e.key === 'Escape') {
        if (popover) setPopover(null);
        else if (w.maximizedPaneId) setWorkspace((x) => ({ ...x, maximizedPaneId: null }));
        if (keyState.current.quickTf) setQuickTf('');
        return;
      }
      if (tab.isNewTab) return;
      const rp = replayRef.current;
      if (rp.state?.picked && (e.key === 'ArrowRight' || e.key === 'ArrowLeft')) {
        e.preventDefault();
        rp.step(e.key === 'ArrowRight' ? 1 : -1);
        return;
      }
      if (cmd && e.shiftKey && e.key.toLowerCase() === 's') {
        e.preventDefault();
        void snapshotRef.current();
        return;
      }
      if (cmd) {
        const presets: Record<string, GridPreset> = {
          '1': '1',
          '2': e.shiftKey ? '2V' : '2H',
          '4': '4',
          '6': '6',
          '8': '8',
        };
        const key = e.code.startsWith('Digit') ? e.code.slice(5) : e.key;
        const preset = presets[key];
        if (preset) {
          e.preventDefault();
          applyGrid(preset);
          showToast(`Layout preset: ${preset}`);
        }
        return;
      }
      if (e.altKey && e.key === 'Enter') {
        e.preventDefault();
        setWorkspace((x) => toggleMaximize(x, x.activePaneId));
        return;
      }
      if (e.key === 'Tab' && Object.keys(w.panes).length > 1) {
        e.preventDefault();
        const order = paneOrder(w.root);
        const i = order.indexOf(w.activePaneId);
        const next = order[(i + (e.shiftKey ? order.length - 1 : 1)) % order.length];
        setWorkspace((x) => ({
          ...x,
          activePaneId: next,
          maximizedPaneId: x.maximizedPaneId ? next : null,
        }));
        return;
      }
      if (e.altKey) return;
      const buf = keyState.current.quickTf;
      const restartTimer = () => {
        clearTimeout(quickTimer.current);
        quickTimer.current = setTimeout(() => setQuickTf(''), 2800);
      };
      if (/^\d$/.test(e.key) || (buf && /^[smhdwoM]$/.test(e.key))) {
        if (buf.length < 5) setQuickTf(buf + e.key);
        restartTimer();
        e.preventDefault();
        return;
      }
      if (buf && e.key === 'Backspace') {
        setQuickTf(buf.slice(0, -1));
        restartTimer();
        return;
      }
      if (buf && e.key === 'Enter') {
        const tf = parseQuickTimeframe(buf);
        setQuickTf('');
        if (tf && changeTimeframe(pane.paneId, tf)) showToast(`Timeframe → ${tf}`);
        else showToast('Unsupported timeframe');
        return;
      }
      if (e.key === '?') {
        setShortcutsOpen(true);
        return;
      }
      if (/^[a-zA-Z]$/.test(e.key) && !buf) {
        e.preventDefault();
        setSearch({ paneId: w.activePaneId, query: e.key.toUpperCase() });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [
    applyGrid,
    changeTimeframe,
    detached,
    newTab,
    noticesOpen,
    shortcutsOpen,
    popover,
    search,
    setWorkspace,
    showToast,
  ]);

  useEffect(() => {
    const close = (e: Event) => {
      if ((e as CustomEvent).detail !== '__none__') setPopover(null);
    };
    window.addEventListener('kx-close-link-popovers', close);
    return () => window.removeEventListener('kx-close-link-popovers', close);
  }, []);

  const openPopover = (which: 'layout' | 'settings' | 'candle' | 'tfMore') => {
    if (popover === which) {
      setPopover(null);
      return;
    }
    if (which === 'layout' || which === 'settings')
      window.dispatchEvent(new CustomEvent('kx-close-link-popovers', { detail: '__none__' }));
    if (which === 'layout')
      listOpenWindows()
        .then(setWindows)
        .catch(() => {});
    setPopover(which);
  };

  const onFeed = useCallback((paneId: string, feed: FeedSnapshot) => {
    setFeeds((f) => ({ ...f, [paneId]: feed }));
  }, []);
  const register = useCallback((paneId: string, c: PaneController | null) => {
    if (c) controllers.current.set(paneId, c);
    else controllers.current.delete(paneId);
  }, []);

  // The end-to-end test's page hook: only in the test build of the interface.
  useEffect(() => {
    if (!__NUVOR_TEST_HOOK__) return;
    let off: (() => void) | null = null;
    let alive = true;
    void import('../../testing/pageHook').then(({ installPageHook }) => {
      if (!alive) return;
      off = installPageHook({
        workspace: () => stateRef.current.ws,
        controller: (paneId) => controllers.current.get(paneId),
        openChart: (paneId, symbolId, timeframe) => {
          if (!isTimeframeSupported(symbolId, timeframe))
            throw new Error(`Unsupported timeframe: ${timeframe}`);
          setWorkspace(
            (w) => setPaneTimeframe(setPaneSymbol(w, paneId, symbolId).ws, paneId, timeframe).ws,
          );
        },
        changePane: (paneId, change) =>
          setWorkspace((w) =>
            w.panes[paneId]
              ? updatePane(
                  w,
                  paneId,
                  typeof change === 'function' ? change(w.panes[paneId]) : change,
                )
              : w,
          ),
      });
    });
    return () => {
      alive = false;
      off?.();
    };
  }, [setWorkspace]);

  const snapshot = useCallback(async () => {
    const pane = stateRef.current.activePane;
    const code = symbolCode(pane.symbolId);
    const caption = [code, pane.timeframe, new Date().toLocaleString(), 'Nuvor'].join(' · ');
    const url = controllers.current.get(pane.paneId)?.engine()?.captureSnapshot(caption);
    if (!url) {
      showToast('Could not capture chart snapshot');
      return;
    }
    try {
      if (navigator.clipboard?.write && typeof ClipboardItem !== 'undefined') {
        const raw = atob(url.slice(url.indexOf(',') + 1));
        const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
        const blob = new Blob([bytes], { type: 'image/png' });
        await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
        showToast('Chart snapshot copied to clipboard');
        return;
      }
    } catch {
      // Not allowed here: saved as a file instead.
    }
    const name = `Nuvor_${code}_${pane.timeframe}_${Date.now()}.png`;
    try {
      const saved = (await saveBase64Download(name, url)) as { filename?: unknown } | null;
      showToast(
        saved && typeof saved.filename === 'string'
          ? `Saved chart snapshot: ${saved.filename}`
          : 'Chart snapshot PNG downloaded',
      );
    } catch (e) {
      showToast(`Failed to save snapshot: ${e instanceof Error ? e.message : String(e)}`);
    }
  }, [showToast]);
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;

  const feed = feeds[activePane.paneId] ?? { status: 'LOADING', latencyMs: null, errorMsg: null };
  const multi = Object.keys(ws.panes).length > 1;
  const quickParsed = quickTf ? parseQuickTimeframe(quickTf) : null;
  const exchange = activePane.symbolId.split(':')[1] ?? '';
  const market = activePane.symbolId.split(':')[0];

  return (
    <div className="kx-app" data-window-id={windowId} data-detached={detached ? '1' : '0'}>
      {!detached && (
        <TabBar
          tabSet={tabSet}
          titleOf={tabTitle}
          onSelect={(id) => setTabSet((s) => ({ ...s, activeTabId: id }))}
          onClose={(id) => setTabSet((s) => closeTab(s, id))}
          onNew={newTab}
          onRename={(id, title) =>
            updateTab(id, (tab) => ({ ...tab, customTitle: title || undefined }))
          }
          onReorder={(tabs) => setTabSet((s) => ({ ...s, tabs }))}
        />
      )}
      {activeTab.isNewTab ? (
        <NewTabPage
          layouts={layouts}
          canDuplicate={tabSet.tabs.some((x) => !x.isNewTab && x.id !== activeTab.id)}
          onLoad={loadLayout}
          onDelete={(l) => void removeLayout(l)}
          onPreset={applyGrid}
          onOpenSymbol={() => setSearch({ paneId: ws.activePaneId, query: '' })}
          onDuplicate={() => {
            const at = tabSet.tabs.findIndex((x) => x.id === activeTab.id);
            const source =
              [...tabSet.tabs.slice(0, at)].reverse().find((x) => !x.isNewTab) ??
              tabSet.tabs.find((x) => !x.isNewTab && x.id !== activeTab.id);
            const copy = source && parseWorkspace(serializeWorkspace(source.workspace));
            if (source && copy)
              updateTab(activeTab.id, (tab) => ({
                ...tab,
                workspace: copy,
                isNewTab: undefined,
                activeLayoutId: source.activeLayoutId,
              }));
          }}
        />
      ) : (
        <>
          <header className="kx-topbar">
            <span className="kx-brand">Nuvor</span>
            {detached && <span className="kx-tag">{locale === 'zh' ? '副屏' : 'EXT'}</span>}
            {!inShell() && <span className="kx-sim-badge">{t('topbar.sim')}</span>}
            <button
              type="button"
              className="kx-symbol-btn"
              onClick={() => setSearch({ paneId: ws.activePaneId, query: '' })}
            >
              <span className="kx-tag">
                {market === 'CRYPTO' ? venueLabel(exchange, locale) : market}
              </span>
              <b>{symbolCode(activePane.symbolId)}</b>
              <span className="kx-muted">⌘K</span>
            </button>
            <div className="kx-tf-strip" role="group" aria-label="timeframes">
              {pinnedShown.map((tf) => (
                <button
                  key={tf}
                  type="button"
                  data-tf={tf}
                  className={tf === activePane.timeframe ? 'kx-btn active' : 'kx-btn'}
                  onClick={() => changeTimeframe(activePane.paneId, tf)}
                >
                  {tf}
                </button>
              ))}
              <span className="kx-menu-anchor">
                <button type="button" className="kx-btn" onClick={() => openPopover('tfMore')}>
                  ▾
                </button>
                {popover === 'tfMore' && (
                  <div className="kx-popover kx-tf-more">
                    {[
                      ...MORE_SECTIONS,
                      ['Custom Intervals', tfPrefs.custom] as [string, string[]],
                    ].map(([name, list]) => (
                      <div key={name} className="kx-section">
                        <div className="kx-popover-title">{name}</div>
                        {list
                          .filter((tf) => isTimeframeSupported(activePane.symbolId, tf))
                          .map((tf) => (
                            <span key={tf} className="kx-tf-item">
                              <button
                                type="button"
                                className="kx-btn"
                                onClick={() => changeTimeframe(activePane.paneId, tf)}
                              >
                                {tf}
                              </button>
                              <button
                                type="button"
                                className="kx-icon-btn"
                                onClick={() => togglePin(tf)}
                              >
                                {tfPrefs.pinned.includes(tf) ? '★' : '☆'}
                              </button>
                            </span>
                          ))}
                      </div>
                    ))}
                  </div>
                )}
              </span>
            </div>
            <span className="kx-menu-anchor">
              <button
                type="button"
                className="kx-btn"
                title="Candlestick settings"
                onClick={() => openPopover('candle')}
              >
                {locale === 'zh' ? 'K 线设置' : 'Candlestick settings'}
              </button>
              {popover === 'candle' && (
                <div className="kx-popover kx-candle-menu">
                  {(['SOLID', 'HOLLOW', 'HEIKIN_ASHI', 'LINE', 'AREA'] as const).map((s) => (
                    <button
                      key={s}
                      type="button"
                      data-candle-style={s}
                      className={activePane.candleStyle === s ? 'kx-btn active' : 'kx-btn'}
                      onClick={() =>
                        onPaneAction(activePane.paneId, {
                          kind: 'change',
                          change: { candleStyle: s },
                        })
                      }
                    >
                      {s}
                    </button>
                  ))}
                  <div className="kx-segmented" aria-label="price colours">
                    {(['greenUp', 'redUp'] as const).map((c) => (
                      <button
                        key={c}
                        type="button"
                        data-value={c}
                        className={priceColors === c ? 'kx-btn active' : 'kx-btn'}
                        onClick={() => setPriceColors(c)}
                      >
                        {c === 'greenUp' ? t('settings.greenUp') : t('settings.redUp')}
                      </button>
                    ))}
                  </div>
                  {(
                    [
                      ['showVolume', 'Volume'],
                      ['scalePriceOnly', 'Scale price chart only'],
                      ['showOverlayLabels', 'Show chart overlay labels'],
                    ] as const
                  ).map(([field, label]) => (
                    <label key={field} className="kx-check">
                      <input
                        type="checkbox"
                        checked={activePane[field]}
                        onChange={(e) =>
                          onPaneAction(activePane.paneId, {
                            kind: 'change',
                            change: { [field]: e.target.checked },
                          })
                        }
                      />
                      {label}
                    </label>
                  ))}
                  <div className="kx-segmented" aria-label="magnet">
                    {(['OFF', 'WEAK', 'STRONG'] as const).map((m) => (
                      <button
                        key={m}
                        type="button"
                        className={activePane.magnetMode === m ? 'kx-btn active' : 'kx-btn'}
                        onClick={() => setWorkspace((w) => setMagnetMode(w, m))}
                      >
                        {m}
                      </button>
                    ))}
                  </div>
                </div>
              )}
            </span>
            <span className="kx-menu-anchor">
              <button
                type="button"
                className="kx-btn kx-compare-btn"
                title="Compare"
                onClick={() =>
                  activePane.compareSymbols.length === 0
                    ? setSearch({ paneId: activePane.paneId, query: '', mode: 'ADD_COMPARE' })
                    : setPopover((p) => (p === 'compare' ? null : 'compare'))
                }
              >
                {locale === 'zh' ? '对比' : 'Compare'}
                {activePane.compareSymbols.length > 0 && (
                  <span className="kx-count">{activePane.compareSymbols.length}</span>
                )}
              </button>
              {popover === 'compare' && (
                <div className="kx-popover kx-compare-menu">
                  {activePane.compareSymbols.map((sym, i) => (
                    <div key={sym} className="kx-row" data-compare={sym}>
                      <b style={{ color: COMPARE_COLORS[i % COMPARE_COLORS.length] }}>
                        {symbolCode(sym)}
                      </b>
                      <span className="kx-spacer" />
                      <button
                        type="button"
                        className="kx-icon-btn"
                        title="Remove"
                        onClick={() =>
                          setWorkspace((w) => removeCompareSymbol(w, activePane.paneId, sym))
                        }
                      >
                        ×
                      </button>
                    </div>
                  ))}
                  <button
                    type="button"
                    className="kx-btn"
                    disabled={activePane.compareSymbols.length >= MAX_COMPARE}
                    onClick={() => {
                      setPopover(null);
                      setSearch({ paneId: activePane.paneId, query: '', mode: 'ADD_COMPARE' });
                    }}
                  >
                    + {locale === 'zh' ? '添加对比' : 'Add'}
                  </button>
                  <button
                    type="button"
                    className="kx-btn"
                    onClick={() => {
                      setPopover(null);
                      setWorkspace((w) => removeCompareSymbol(w, activePane.paneId, null));
                    }}
                  >
                    Clear all
                  </button>
                </div>
              )}
            </span>
            <button
              type="button"
              className={replay.state ? 'kx-btn kx-replay-btn active' : 'kx-btn kx-replay-btn'}
              onClick={() => replay.start(activePane.paneId)}
            >
              {locale === 'zh' ? '复盘' : 'Replay'}
            </button>
            <button
              type="button"
              className="kx-btn kx-snapshot-btn"
              title="Chart snapshot (⌘⇧S)"
              onClick={() => void snapshot()}
            >
              <svg width="15" height="15" viewBox="0 0 24 24" aria-hidden="true">
                <path
                  fill="none"
                  stroke="currentColor"
                  strokeWidth="2"
                  strokeLinejoin="round"
                  d="M4 7h3l2-3h6l2 3h3v13H4z"
                />
                <circle cx="12" cy="13" r="4" fill="none" stroke="currentColor" strokeWidth="2" />
              </svg>
            </button>
            <span className="kx-spacer" />
            <span
              className={`kx-feed-pill${feed.status === 'ERROR' ? ' error' : feed.status === 'STALE' ? ' warning' : ''}`}
              data-status={feed.status}
              title={
                (feed.status === 'QUIET'
                  ? 'Connected, no recent extended-hours trades'
                  : feed.status === 'STALE'
                    ? feed.errorMsg || 'No recent market updates for the active symbol'
                    : feed.status === 'ERROR'
                      ? (feed.errorMsg ?? 'ERR')
                      : (FEED_LABEL[feed.status] ?? 'Connected')) +
                (feed.latencyMs !== null
                  ? ` · Chart snapshot loaded in ${feed.latencyMs.toFixed(1)} ms`
                  : '')
              }
            >
              <span className={`kx-dot ${feed.status.toLowerCase()}`} />
              {FEED_LABEL[feed.status] ?? 'Connected'}
            </span>
            <span className="kx-menu-anchor">
              <button
                type="button"
                className="kx-btn kx-layout-btn"
                onClick={() => openPopover('layout')}
              >
                ▦{multi ? ` ${Object.keys(ws.panes).length}P` : ''}
              </button>
              {popover === 'layout' && (
                <div className="kx-popover kx-layout-menu">
                  <div className="kx-popover-title">
                    Grid Presets{' '}
                    <span className="kx-muted">{Object.keys(ws.panes).length} Panes</span>
                  </div>
                  <div className="kx-presets">
                    {GRID_PRESETS.map((p) => (
                      <button
                        key={p.id}
                        type="button"
                        className="kx-btn"
                        data-preset={p.id}
                        onClick={() => applyGrid(p.id)}
                      >
                        {locale === 'zh' ? p.zh : p.en} <span className="kx-muted">{p.keys}</span>
                      </button>
                    ))}
                  </div>
                  <div className="kx-popover-title">Active Pane Link Group</div>
                  <LinkGroupPicker
                    pane={activePane}
                    locale={locale}
                    onAction={(a) => onPaneAction(activePane.paneId, a)}
                  />
                  <div className="kx-popover-title">Multi-Screen Windows</div>
                  <button type="button" className="kx-btn" onClick={() => void detach(activePane)}>
                    + Detach Window
                  </button>
                  {windows.map((w) => (
                    <div key={w.label} className="kx-window-row">
                      <span className="kx-tag">{w.isMain ? 'MAIN' : 'EXT'}</span> {w.title}
                    </div>
                  ))}
                  <div className="kx-popover-title">Saved Workspaces</div>
                  <div className="kx-row">
                    <input
                      className="kx-input"
                      placeholder="Save current layout as..."
                      value={saveName}
                      onChange={(e) => setSaveName(e.target.value)}
                      onKeyDown={(e) =>
                        e.key === 'Enter' && !e.nativeEvent.isComposing && void saveLayout()
                      }
                    />
                    <button type="button" className="kx-btn" onClick={() => void saveLayout()}>
                      Save
                    </button>
                  </div>
                  {layouts.length === 0 && <div className="kx-empty">No saved workspaces</div>}
                  {layouts.map((l) => (
                    <div key={l.id} className="kx-row" data-layout-id={l.id}>
                      <button type="button" className="kx-btn" onClick={() => loadLayout(l)}>
                        {l.name}
                      </button>
                      {activeTab.activeLayoutId === l.id && <span className="kx-tag">ACTIVE</span>}
                      <button
                        type="button"
                        className="kx-icon-btn"
                        title="Delete workspace"
                        onClick={() => void removeLayout(l)}
                      >
                        ×
                      </button>
                    </div>
                  ))}
                </div>
              )}
            </span>
            <span className="kx-menu-anchor">
              <button
                type="button"
                className="kx-btn kx-settings-btn"
                onClick={() => openPopover('settings')}
              >
                ⚙
              </button>
              {popover === 'settings' && (
                <div className="kx-popover kx-settings-menu">
                  <label className="kx-check">
                    <input
                      type="checkbox"
                      checked={perfMonitor}
                      onChange={(e) => setPerfMonitor(e.target.checked)}
                    />
                    Performance monitor
                  </label>
                  <button
                    type="button"
                    className="kx-btn"
                    onClick={() => {
                      setPopover(null);
                      setShortcutsOpen(true);
                    }}
                  >
                    Keyboard shortcuts <span className="kx-muted">?</span>
                  </button>
                  <button type="button" className="kx-btn" onClick={() => setNoticesOpen(true)}>
                    Legal &amp; Privacy
                  </button>
                  <div className="kx-segmented" role="group" aria-label="theme">
                    {(['dark', 'light'] as const).map((m) => (
                      <button
                        key={m}
                        type="button"
                        data-value={m}
                        className={themeMode === m ? 'kx-btn active' : 'kx-btn'}
                        onClick={() => setThemeMode(m)}
                      >
                        {m === 'dark' ? t('settings.themeDark') : t('settings.themeLight')}
                      </button>
                    ))}
                  </div>
                  <div className="kx-segmented" role="group" aria-label="language">
                    {(['zh', 'en'] as const).map((l) => (
                      <button
                        key={l}
                        type="button"
                        data-value={l}
                        className={locale === l ? 'kx-btn active' : 'kx-btn'}
                        onClick={() => setLocale(l)}
                      >
                        {l === 'zh' ? t('settings.langZh') : t('settings.langEn')}
                      </button>
                    ))}
                  </div>
                </div>
              )}
            </span>
          </header>
          <div className="kx-work">
            <Stage
              workspace={ws}
              onResize={(id, r) => setWorkspace((w) => resizeSplit(w, id, r))}
              renderPane={(paneId) => {
                const pane = ws.panes[paneId];
                return (
                  <ChartPane
                    key={`${activeTab.id}:${paneId}`}
                    windowId={windowId}
                    tabId={activeTab.id}
                    pane={pane}
                    active={paneId === ws.activePaneId}
                    multi={multi}
                    maximized={ws.maximizedPaneId === paneId}
                    timeframes={paneTimeframes}
                    catalog={catalog}
                    sync={sync}
                    providerRevision={providerRevision}
                    perfMonitor={perfMonitor && (!multi || ws.maximizedPaneId === paneId)}
                    replaying={replay.state !== null}
                    onActivate={() => setWorkspace((w) => ({ ...w, activePaneId: paneId }))}
                    onFeed={onFeed}
                    onAction={onPaneAction}
                    register={register}
                  />
                );
              }}
            />
            <ReplayBar replay={replay} />
            {quickTf && (
              <div className="kx-quick-tf" data-buffer={quickTf}>
                <span className="kx-muted">TIMEFRAME</span> <b>{quickTf}</b>{' '}
                {quickParsed ? (
                  <span>→ {quickParsed} ↵</span>
                ) : (
                  <span className="kx-muted">Enter interval</span>
                )}
              </div>
            )}
          </div>
        </>
      )}
      {search && (
        <SymbolSearch
          initialQuery={search.query}
          mode={search.mode ?? 'SWITCH_PANE'}
          mainSymbol={ws.panes[search.paneId]?.symbolId ?? ''}
          compared={ws.panes[search.paneId]?.compareSymbols ?? []}
          onClose={() => setSearch(null)}
          onPick={(s) => {
            if (search.mode === 'ADD_COMPARE') {
              const compared = ws.panes[search.paneId]?.compareSymbols ?? [];
              setWorkspace((w) =>
                compared.includes(s.id)
                  ? removeCompareSymbol(w, search.paneId, s.id)
                  : addCompareSymbol(w, search.paneId, s.id),
              );
              return;
            }
            const tabId = stateRef.current.activeTab.id;
            if (stateRef.current.activeTab.isNewTab)
              updateTab(tabId, (tab) => ({ ...tab, isNewTab: undefined }));
            changeSymbol(search.paneId, s.id);
            setSearch(null);
          }}
        />
      )}
      {shortcutsOpen && <ShortcutsDialog onClose={() => setShortcutsOpen(false)} />}
      {noticesOpen && (
        <div className="kx-notices-overlay" onClick={() => setNoticesOpen(false)}>
          <Suspense fallback={null}>
            <ThirdPartyNotices />
          </Suspense>
        </div>
      )}
      {toast && (
        <div className="kx-toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
