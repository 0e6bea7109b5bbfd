// The top-level view of a chart window: workspace tabs, the top bar, the chart
// stage with its tiled panes, keyboard handling, toasts and the shell's dialogs.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  listOpenWindows,
  listProviderStatuses,
  listWorkspaceLayouts,
  openDetachedWindow,
  publishCrosshairSync,
  publishLinkGroupSync,
  publishViewportSync,
  saveWorkspaceLayout,
  setWindowTitle,
  subscribeSyncBus,
} from '../../core/commands';
import { listIndicators } from '../../core/userCommands';
import { noteIfMissing } from '../../core/availability';
import { noteRejection } from '../../core/rejections';
import { inShell, listen } from '../../core/bridge';
import { isTimeframeSupported, setTimeframeCapabilities } from '../../core/capabilities';
import type { WindowSummary, WorkspaceLayoutRecord } from '../../core/types';
import { storageGet, storageSet } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode, venueLabel } from '../../market/vocabulary';
import { builtinIndicatorCatalog, type IndicatorMetadata } from '../../preview/indicatorCatalog';
import { SyncCoordinator } from '../../workspace/sync';
import {
  AUTOSAVE_DELAY_MS,
  AUTOSAVE_ID,
  AUTOSAVE_NAME,
  closeTab,
  freshTabSet,
  newTabId,
  parseQuickTimeframe,
  readTabSet,
  TABS_KEY,
  TABS_SAVE_DELAY_MS,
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
  joinLinkGroup,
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
import { ChartPane, type PaneAction, type PaneController } from '../chart/ChartPane';
import type { FeedSnapshot } from '../chart/paneLogic';
import { CandleMenu } from './CandleMenu';
import { CompareMenu } from './CompareMenu';
import { FeedPill } from './FeedPill';
import { keyLabel } from './keys';
import { LayoutMenu } from './LayoutMenu';
import { NewTabPage } from './NewTabPage';
import { NoticesDialog } from './NoticesDialog';
import { SettingsMenu } from './SettingsMenu';
import { takeSnapshot } from './snapshot';
import { useCommandAvailable } from './useCommandAvailable';
import { useShellKeys } from './useShellKeys';
import { useSavedLayouts } from './useSavedLayouts';
import { TimeframeStrip, useTimeframePrefs } from './TimeframeStrip';
import { ReplayBar, useReplay } from './Replay';
import { ShortcutsDialog } from './ShortcutsDialog';
import { readWindowIdentity } from './identity';
import { Stage } from './Stage';
import { SymbolSearch } from './SymbolSearch';
import { TabBar, tabTitle } from './TabBar';

export function AppShell() {
  const { t, locale } = useLocale();
  const identity = useMemo(() => readWindowIdentity(location.search), []);
  const { windowId, detached } = identity;
  const fromStorage = useRef(false);
  const [tabSet, setTabSet] = useState<TabSet>(() => {
    if (!detached) {
      const stored = readTabSet(storageGet(TABS_KEY));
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
  const [noticesOpen, setNoticesOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const { prefs: tfPrefs, togglePin, paneTimeframes } = useTimeframePrefs();
  const controllers = useRef(new Map<string, PaneController>());
  // Controls whose commands this build of the core may lack appear once they are known to work.
  const canDetach = useCommandAvailable('open_detached_window');
  const canSave = useCommandAvailable('save_workspace_layout');
  const canSnapshot = useCommandAvailable('save_base64_download');
  const autosaveBaseline = useRef<string | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | 0>(0);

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
    // The first statuses only tell what each source supports; a change of sources afterwards
    // reloads the charts (the revision), the first answer does not load them twice.
    const loadStatuses = (changed: boolean) =>
      listProviderStatuses()
        .then((s) => {
          if (!alive) return;
          setTimeframeCapabilities(s);
          setTabSet((set) => ({
            ...set,
            tabs: set.tabs.map((x) => ({ ...x, workspace: moveToSupported(x.workspace) })),
          }));
          if (changed) setProviderRevision((r) => r + 1);
        })
        .catch((e) => noteRejection('list_provider_statuses', e));
    void loadStatuses(false);
    // Every change of sources, chart-source preferences or the proxy: the statuses again.
    let unlistenProviders: (() => void) | null = null;
    listen('market-provider-changed', () => void loadStatuses(true))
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
    const timer = setTimeout(() => storageSet(TABS_KEY, writeTabSet(tabSet)), TABS_SAVE_DELAY_MS);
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
      }).catch((e) => {
        if (!noteIfMissing('save_workspace_layout', e)) noteRejection('save_workspace_layout', e);
      });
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
        default:
      }
    },
    [changeTimeframe, detach, setWorkspace],
  );

  const { saveLayout, loadLayout, removeLayout } = useSavedLayouts({
    ws,
    activeTab,
    detached,
    updateTab,
    setTabSet,
    autosaveBaseline,
    reloadLayouts,
    showToast,
  });

  useShellKeys({
    state: () => ({
      tab: stateRef.current.activeTab,
      ws: stateRef.current.ws,
      pane: stateRef.current.activePane,
    }),
    detached,
    searchOpen: search !== null,
    noticesOpen,
    shortcutsOpen,
    popoverOpen: popover !== null,
    quickTf,
    canSnapshot,
    replay,
    setShortcutsOpen,
    newTab,
    toggleSearch: (paneId) => setSearch((s) => (s ? null : { paneId, query: '' })),
    openSearch: (paneId, query) => setSearch({ paneId, query }),
    closePopover: () => setPopover(null),
    setWorkspace,
    setQuickTf,
    snapshot: () => snapshotRef.current(),
    applyGrid,
    showToast,
    changeTimeframe,
  });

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
    showToast(await takeSnapshot(pane, controllers.current.get(pane.paneId)?.engine() ?? null));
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
              <span className="kx-muted">{keyLabel('⌘K')}</span>
            </button>
            <TimeframeStrip
              pane={activePane}
              prefs={tfPrefs}
              togglePin={togglePin}
              moreOpen={popover === 'tfMore'}
              onToggleMore={() => openPopover('tfMore')}
              onTimeframe={(tf) => changeTimeframe(activePane.paneId, tf)}
            />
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
                <CandleMenu
                  activePane={activePane}
                  onChange={(change) => onPaneAction(activePane.paneId, { kind: 'change', change })}
                  onMagnet={(m) => setWorkspace((w) => setMagnetMode(w, m))}
                />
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
                <CompareMenu
                  pane={activePane}
                  onRemove={(sym) =>
                    setWorkspace((w) => removeCompareSymbol(w, activePane.paneId, sym))
                  }
                  onAdd={() => {
                    setPopover(null);
                    setSearch({ paneId: activePane.paneId, query: '', mode: 'ADD_COMPARE' });
                  }}
                  onClear={() => {
                    setPopover(null);
                    setWorkspace((w) => removeCompareSymbol(w, activePane.paneId, null));
                  }}
                />
              )}
            </span>
            <button
              type="button"
              className={replay.state ? 'kx-btn kx-replay-btn active' : 'kx-btn kx-replay-btn'}
              onClick={() => replay.start(activePane.paneId)}
            >
              {locale === 'zh' ? '复盘' : 'Replay'}
            </button>
            {canSnapshot && (
              <button
                type="button"
                className="kx-btn kx-snapshot-btn"
                title={`Chart snapshot (${keyLabel('⌘⇧S')})`}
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
            )}
            <span className="kx-spacer" />
            <FeedPill feed={feed} />
            <span className="kx-menu-anchor">
              <button
                type="button"
                className="kx-btn kx-layout-btn"
                onClick={() => openPopover('layout')}
              >
                ▦{multi ? ` ${Object.keys(ws.panes).length}P` : ''}
              </button>
              {popover === 'layout' && (
                <LayoutMenu
                  paneCount={Object.keys(ws.panes).length}
                  activePane={activePane}
                  activeLayoutId={activeTab.activeLayoutId}
                  windows={windows}
                  layouts={layouts}
                  canDetach={canDetach}
                  canSave={canSave}
                  onPreset={applyGrid}
                  onPaneAction={(a) => onPaneAction(activePane.paneId, a)}
                  onDetach={() => void detach(activePane)}
                  onSave={saveLayout}
                  onLoad={loadLayout}
                  onDelete={(l) => void removeLayout(l)}
                />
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
                <SettingsMenu
                  perfMonitor={perfMonitor}
                  onPerfMonitor={setPerfMonitor}
                  onShortcuts={() => {
                    setPopover(null);
                    setShortcutsOpen(true);
                  }}
                  onNotices={() => {
                    setPopover(null);
                    setNoticesOpen(true);
                  }}
                />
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
                    canDetach={canDetach}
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
      {shortcutsOpen && (
        <ShortcutsDialog onClose={() => setShortcutsOpen(false)} snapshot={canSnapshot} />
      )}
      {noticesOpen && <NoticesDialog onClose={() => setNoticesOpen(false)} />}
      {toast && (
        <div className="kx-toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
