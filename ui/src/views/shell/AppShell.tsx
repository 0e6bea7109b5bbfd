// The top-level view of a chart window: workspace tabs, the top bar, the chart
// stage with its tiled panes, keyboard handling, toasts and the shell's dialogs.

import {
  startTransition,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';
import { releaseChartFramesAfterPaint } from '../../chart/firstPaint';
import { publishLinkGroupSync, setWindowTitle } from '../../core/commands';
import { isTimeframeSupported } from '../../core/capabilities';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { closeTab, newTabId, parseQuickTimeframe, type WorkspaceTab } from '../../workspace/tabs';
import {
  addCompareSymbol,
  applyPreset,
  closePane,
  DEFAULT_SYMBOL,
  defaultWorkspace,
  joinLinkGroup,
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
  type WorkspaceState,
} from '../../workspace/workspace';
import { ChartPane, type PaneAction, type PaneController } from '../chart/ChartPane';
import type { FeedSnapshot } from '../../pane/paneLogic';
import { afterPaintWhenIdle, later, prefetchLaterViews } from '../common/later';
import { MenuTips } from '../common/MenuTips';
import { Dock } from '../dock/Dock';
import { DOCK_VIEWS, OBJECT_TREE_ID, WATCHLIST_ID } from '../dock/registry';
import { DrawingToolbar } from '../drawings/DrawingToolbar';
import { DrawingViewsProvider, type DrawingViewsValue } from '../drawings/DrawingViews';
import { useDrawingShell } from '../drawings/DrawingShell';
import type { DrawingManagerPort } from '../drawings/managerPort';
import { ServicesProvider, type ShellServices } from '../services/ShellServices';
import { useSourcesDialogs } from '../settings/SourcesDialogs';
import { useSettingsDialogs } from '../settings/SettingsDialogs';
import { LegalDialog } from '../settings/LegalView';
import { useIndicatorViews } from '../indicators/useIndicatorViews';
import { WatchlistProvider, type WatchlistShell } from '../watchlist/context';
import { useWatchlistGroups } from '../watchlist/useWatchlistGroups';
import { NewTabPage } from './NewTabPage';
import { PaneFeeds } from './paneFeeds';
import { takeSnapshot } from './snapshot';
import { probeShellCommands } from './useCommandAvailable';
import { useShellKeys } from './useShellKeys';
import { useWindowActions } from './useWindowActions';
import { useSavedLayouts } from './useSavedLayouts';
import { useTimeframePrefs } from './TimeframeStrip';
import { ReplayBar, useReplay } from './Replay';
import { detachedWindowTitle, readWindowIdentity } from './identity';
import { Stage } from './Stage';
import { TabBar } from './TabBar';
import { TopBar, useClosedByOtherMenus, type Popover } from './TopBar';
import { useWindowData } from './useWindowData';
import { WindowProblems } from './WindowProblems';
import { useWindowSession } from './useWindowSession';
import { PlanBanner, PlanLayer } from '../plans/PlanLayer';
import { applyScope, scopeTarget } from '../../plans/scopeOnChart';

const ShortcutsDialog = later('ShortcutsDialog');
const SymbolSearch = later('SymbolSearch');

export function AppShell({ firstRun = false }: { firstRun?: boolean }) {
  const { t } = useLocale();
  const identity = useMemo(() => readWindowIdentity(location.search), []);
  const { windowId, detached } = identity;
  const {
    tabSet,
    setTabSet,
    activeTab,
    ws,
    activePane,
    updateTab,
    layouts,
    reloadLayouts,
    autosaveBaseline,
  } = useWindowSession(detached, identity.pane);
  const [toast, setToast] = useState<string | null>(null);
  const [search, setSearch] = useState<{
    paneId: string;
    query: string;
    mode?: 'SWITCH_PANE' | 'ADD_COMPARE' | 'ADD_WATCHLIST';
  } | null>(null);
  const [popover, setPopover] = useState<Popover | null>(null);
  const [perfMonitor, setPerfMonitor] = useState(false);
  // The open side panel: the one that starts open in the main window (the watchlist), none in a
  // detached one.
  const [panel, setPanel] = useState<string | null>(() =>
    detached ? null : (DOCK_VIEWS.find((v) => v.startsOpen)?.id ?? null),
  );
  const [quickTf, setQuickTf] = useState('');
  const paneFeeds = useMemo(() => new PaneFeeds(), []);
  const [noticesOpen, setNoticesOpen] = useState(false);
  // The shortcuts dialog, with where the focus goes back when its opener has gone (a menu).
  const [shortcuts, setShortcuts] = useState<{ returnFocus?: string } | null>(null);
  const shortcutsOpen = shortcuts !== null;
  const setShortcutsOpen = useCallback((open: boolean) => setShortcuts(open ? {} : null), []);
  const tfPrefs = useTimeframePrefs();
  const controllers = useRef(new Map<string, PaneController>());
  const [drawingManager, setDrawingManager] = useState<DrawingManagerPort | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | 0>(0);

  const stateRef = useRef({ tabSet, activeTab, ws, activePane, panel });
  stateRef.current = { tabSet, activeTab, ws, activePane, panel };

  const showToast = useCallback((text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), 1800);
  }, []);

  const replay = useReplay({
    engineOf: useCallback((id: string) => controllers.current.get(id)?.engine() ?? null, []),
    paneIds: useCallback(() => Object.keys(stateRef.current.ws.panes), []),
    symbolOf: useCallback((id: string) => stateRef.current.ws.panes[id]?.symbolId, []),
    timeframeOf: useCallback((id: string) => stateRef.current.ws.panes[id]?.timeframe, []),
    toast: showToast,
  });
  const replayExit = replay.exit;
  const replayRunning = replay.state !== null;
  useEffect(() => {
    // Replay belongs to the tab it started on.
    if (replayRunning) replayExit();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeTab.id]);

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

  const windowData = useWindowData(windowId, setTabSet);
  const { sync, catalog, windows, reloadWindows, dropWindow, providerRevision, firstStatuses } =
    windowData;

  // Window title.
  const brand = t('brand.title');
  const title = activeTab.isNewTab
    ? `${brand} · ${t('tabs.newTabTitle')}`
    : detached
      ? detachedWindowTitle(brand, activePane.symbolId, activePane.timeframe)
      : `${brand} · ${symbolCode(activePane.symbolId)} ${activePane.timeframe}`;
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
  }, [reloadLayouts, setTabSet]);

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

  const sources = useSourcesDialogs({
    detached,
    firstStatuses,
    firstRun,
    openSymbol: (symbolId) => changeSymbol(stateRef.current.ws.activePaneId, symbolId),
    toast: showToast,
  });
  const openSources = sources.openManager;
  const settingsDialogs = useSettingsDialogs({
    detached,
    toast: showToast,
    openSources: () => openSources('ALL'),
    reload: () => {
      void reloadLayouts();
      sync.handlers.watchlistUpdated?.();
      windowData.raiseProviderRevision();
    },
  });

  const indicatorViews = useIndicatorViews({
    catalog,
    pane: activePane,
    ws,
    setTabSet,
    setIndicators: (paneId, fn) =>
      setWorkspace((w) =>
        w.panes[paneId] ? updatePane(w, paneId, { indicators: fn(w.panes[paneId].indicators) }) : w,
      ),
    putCatalogEntry: windowData.putCatalogEntry,
    dropCatalogEntry: windowData.dropCatalogEntry,
    toast: showToast,
    openDataSources: openSources,
  });
  const watchlist = useWatchlistGroups(windowId, sync, showToast, t);
  const watchlistShell = useMemo<WatchlistShell>(
    () => ({
      groups: watchlist,
      activeSymbol: activePane.symbolId,
      openSymbol: (symbolId) => changeSymbol(stateRef.current.ws.activePaneId, symbolId),
      addSymbol: () =>
        setSearch({ paneId: stateRef.current.ws.activePaneId, query: '', mode: 'ADD_WATCHLIST' }),
      collapse: () => setPanel(null),
    }),
    [watchlist, activePane.symbolId, changeSymbol],
  );

  const indicatorsRef = useRef(indicatorViews);
  indicatorsRef.current = indicatorViews;
  const closeIndicatorViews = indicatorViews.closeAll;
  useEffect(() => closeIndicatorViews(), [activeTab.id, closeIndicatorViews]);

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

  const { detach, focusListedWindow, closeListedWindow } = useWindowActions(
    showToast,
    reloadWindows,
    dropWindow,
  );

  // The drawing views' openers, for the pane actions that ask for a drawing's menu or settings.
  const drawingRef = useRef<DrawingViewsValue | null>(null);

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
          return openSources(a.market);
        case 'drawingMenu':
          return drawingRef.current?.openMenu(a.id, a.clientX, a.clientY);
        case 'drawingSettings':
          return drawingRef.current?.openSettings(a.id);
        case 'toast':
          return showToast(a.text);
        case 'indicatorSettings':
          return indicatorsRef.current.openSettings(paneId, a.instanceId);
        case 'indicators':
          return indicatorsRef.current.openPicker();
        default:
      }
    },
    [changeTimeframe, detach, openSources, setWorkspace, showToast],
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

  useEffect(() => {
    setDrawingManager(controllers.current.get(activePane.paneId)?.drawings?.() ?? null);
  }, [activePane.paneId]);
  const drawing = useDrawingShell(drawingManager, showToast, activeTab.id);
  drawingRef.current = drawing.value;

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
    drawingManager,
    drawingDialogOpen: drawing.settingsOpen,
    closeObjectPanel: () => {
      if (stateRef.current.panel !== OBJECT_TREE_ID) return false;
      setPanel(null);
      return true;
    },
    quickTf,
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
    toggleWatchlist: () => setPanel((p) => (p === WATCHLIST_ID ? null : WATCHLIST_ID)),
    watchlistStep: (current, delta) => watchlist.step(current, delta),
    changeSymbol,
    t,
  });

  useClosedByOtherMenus(useCallback(() => setPopover(null), []));

  const onFeed = useCallback(
    (paneId: string, feed: FeedSnapshot) => paneFeeds.set(paneId, feed),
    [paneFeeds],
  );
  const register = useCallback((paneId: string, c: PaneController | null) => {
    if (c) controllers.current.set(paneId, c);
    else controllers.current.delete(paneId);
    // The active pane's drawings are the toolbar's; another pane's registration changes nothing
    // the window shows.
    if (paneId === stateRef.current.activePane.paneId)
      startTransition(() => setDrawingManager(c?.drawings?.() ?? null));
  }, []);

  // The views the first paint leaves out come once it has been made and the page is idle, and so
  // do the answers on the commands that some controls need (which this build of the core may
  // lack): one wait for both.
  useEffect(
    () =>
      afterPaintWhenIdle(() => {
        prefetchLaterViews();
        probeShellCommands();
      }),
    [],
  );
  // The charts draw once the window's first frame has been painted (held from the start): a
  // frame after the shell's first commit, whose time the layout effect takes before any paint.
  const committedAt = useRef(Infinity);
  useLayoutEffect(() => {
    committedAt.current = performance.now();
  }, []);
  useEffect(() => releaseChartFramesAfterPaint(committedAt.current), []);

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
        sync,
      });
    });
    return () => {
      alive = false;
      off?.();
    };
  }, [setWorkspace, sync]);

  const snapshot = useCallback(async () => {
    const pane = stateRef.current.activePane;
    showToast(await takeSnapshot(pane, controllers.current.get(pane.paneId)?.engine() ?? null, t));
  }, [showToast, t]);
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;

  const services = useMemo<ShellServices>(
    () => ({
      windowId,
      detached,
      sync,
      indicatorCatalog: catalog,
      providerRevision,
      toast: showToast,
    }),
    [windowId, detached, sync, catalog, providerRevision, showToast],
  );

  const lastPrice = useCallback(() => {
    const buffer = controllers.current.get(stateRef.current.activePane.paneId)?.engine()?.buffer;
    return buffer && buffer.length > 0 ? buffer.closes[buffer.length - 1] : null;
  }, []);
  const capturePane = useCallback(
    (caption: string) =>
      controllers.current
        .get(stateRef.current.activePane.paneId)
        ?.engine()
        ?.captureSnapshot(caption) ?? null,
    [],
  );
  const captureSymbol = useCallback((symbol: string, caption: string) => {
    const pane = Object.values(stateRef.current.ws.panes).find((x) => x.symbolId === symbol);
    return pane
      ? (controllers.current.get(pane.paneId)?.engine()?.captureSnapshot(caption) ?? null)
      : null;
  }, []);
  const paneDrawings = useCallback(
    () =>
      controllers.current.get(stateRef.current.activePane.paneId)?.drawings?.()?.getState()
        .drawings ?? [],
    [],
  );
  const openPlanScope = useCallback(
    (scope: Parameters<typeof applyScope>[1], refs: readonly string[]) => {
      setWorkspace((w) => applyScope(w, scope, refs, catalog));
      return scopeTarget(stateRef.current.ws, scope);
    },
    [setWorkspace, catalog],
  );

  const multi = Object.keys(ws.panes).length > 1;
  const quickParsed = quickTf ? parseQuickTimeframe(quickTf) : null;

  return (
    <ServicesProvider value={services}>
      <DrawingViewsProvider value={drawing.value}>
        <PlanLayer
          activePane={activePane}
          lastPrice={lastPrice}
          openScope={openPlanScope}
          capture={capturePane}
          captureSymbol={captureSymbol}
          paneDrawings={paneDrawings}
          mainWindow={!detached}
          openPush={settingsDialogs.openPush}
        >
          <div
            className="kx-app"
            data-window-id={windowId}
            data-detached={detached ? '1' : '0'}
            data-onboarding={sources.onboarding}
          >
            {!detached && (
              <TabBar
                tabSet={tabSet}
                onSelect={(id) => setTabSet((s) => ({ ...s, activeTabId: id }))}
                onClose={(id) => setTabSet((s) => closeTab(s, id))}
                onNew={newTab}
                onRename={(id, title) =>
                  updateTab(id, (tab) => ({ ...tab, customTitle: title || undefined }))
                }
                onReorder={(tabs) => setTabSet((s) => ({ ...s, tabs }))}
              />
            )}
            <WindowProblems problems={windowData.problems} onDismiss={windowData.dismissProblem} />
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
                <TopBar
                  pane={activePane}
                  paneCount={Object.keys(ws.panes).length}
                  activeLayoutId={activeTab.activeLayoutId}
                  feeds={paneFeeds}
                  popover={popover}
                  setPopover={setPopover}
                  tfPrefs={tfPrefs}
                  replay={replay}
                  windows={windows}
                  layouts={layouts}
                  perfMonitor={perfMonitor}
                  setPerfMonitor={setPerfMonitor}
                  onSearch={(mode) => setSearch({ paneId: activePane.paneId, query: '', mode })}
                  onIndicators={indicatorViews.openPicker}
                  onTimeframe={(tf) => changeTimeframe(activePane.paneId, tf)}
                  onPaneAction={(a) => onPaneAction(activePane.paneId, a)}
                  onMagnet={(m) => setWorkspace((w) => setMagnetMode(w, m))}
                  onPreset={applyGrid}
                  onDetach={() => void detach(activePane)}
                  onFocusWindow={focusListedWindow}
                  onCloseWindow={closeListedWindow}
                  onSaveLayout={saveLayout}
                  onLoadLayout={loadLayout}
                  onDeleteLayout={(l) => void removeLayout(l)}
                  onReloadWindows={reloadWindows}
                  onSnapshot={() => void snapshot()}
                  onShortcuts={() => setShortcuts({ returnFocus: '.kx-settings-btn' })}
                  onNotices={() => setNoticesOpen(true)}
                  onDataSources={(market) => sources.openManager(market ?? 'ALL')}
                  onBackup={settingsDialogs.openBackup}
                  onPush={settingsDialogs.openPush}
                  onUpdates={settingsDialogs.openUpdates}
                  update={{ offered: settingsDialogs.offered, running: settingsDialogs.running }}
                />
                <div className="kx-work">
                  <DrawingToolbar
                    magnet={activePane.magnetMode}
                    onMagnet={(m) => setWorkspace((w) => setMagnetMode(w, m))}
                  />
                  <Stage
                    workspace={ws}
                    onResize={(id, r) => setWorkspace((w) => resizeSplit(w, id, r))}
                    renderPane={(paneId) => {
                      const pane = ws.panes[paneId];
                      return (
                        <ChartPane
                          key={`${activeTab.id}:${paneId}`}
                          pane={pane}
                          active={paneId === ws.activePaneId}
                          multi={multi}
                          maximized={ws.maximizedPaneId === paneId}
                          timeframes={tfPrefs.paneTimeframes}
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
                  <WatchlistProvider value={watchlistShell}>
                    <Dock
                      views={DOCK_VIEWS}
                      open={panel}
                      onToggle={(id) => setPanel((p) => (p === id ? null : id))}
                    />
                  </WatchlistProvider>
                  <ReplayBar replay={replay} />
                  <PlanBanner />
                  {quickTf && (
                    <div className="kx-quick-tf" data-buffer={quickTf}>
                      <span className="kx-muted">{t('quickTf.label')}</span> <b>{quickTf}</b>{' '}
                      {quickParsed ? (
                        <span>→ {quickParsed} ↵</span>
                      ) : (
                        <span className="kx-muted">{t('quickTf.hint')}</span>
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
                watchGroup={watchlist.active}
                onToggleWatch={(s) => watchlist.toggle(s.id)}
                onClose={() => setSearch(null)}
                onPick={(s) => {
                  if (search.mode === 'ADD_WATCHLIST') {
                    watchlist.add(s.id);
                    return;
                  }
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
            {sources.dialogs}
            {settingsDialogs.dialogs}
            {indicatorViews.overlays}
            {shortcuts && (
              <ShortcutsDialog
                returnFocus={shortcuts.returnFocus}
                onClose={() => setShortcuts(null)}
              />
            )}
            {noticesOpen && <LegalDialog onClose={() => setNoticesOpen(false)} />}
            <MenuTips />
            {toast && (
              <div className="kx-toast" role="status">
                {toast}
              </div>
            )}
            {drawing.overlays}
          </div>
        </PlanLayer>
      </DrawingViewsProvider>
    </ServicesProvider>
  );
}
