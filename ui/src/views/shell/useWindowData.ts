// What a window loads at start and keeps current: the indicator catalog, the open windows,
// the market-data sources' timeframe support (again on every change of sources, which also
// bumps the provider revision that the charts reload on), the sync bus subscription, and the
// problems met on the way (shown by the shell until dismissed).

import {
  useCallback,
  useEffect,
  useMemo,
  useState,
  type Dispatch,
  type SetStateAction,
} from 'react';
import {
  listOpenWindows,
  listProviderStatuses,
  publishCrosshairSync,
  publishViewportSync,
  subscribeSyncBus,
} from '../../core/commands';
import { listIndicators } from '../../core/userCommands';
import { noteRejection } from '../../core/rejections';
import { listen } from '../../core/bridge';
import { setTimeframeCapabilities } from '../../core/capabilities';
import type { IndicatorMetadata, ProviderStatus, WindowSummary } from '../../core/types';
import { SyncCoordinator } from '../../workspace/sync';
import {
  routeDrawingCommitted,
  routeDrawingPreview,
  routeDrawingPreviewCleared,
} from '../../pane/drawingRoutes';
import type { TabSet } from '../../workspace/tabs';
import { applyRemoteLinkGroup, moveToSupported } from '../../workspace/workspace';
import { followWindowFeeds, type WindowProblem } from './windowFeeds';

export function useWindowData(windowId: string, setTabSet: Dispatch<SetStateAction<TabSet>>) {
  const [windows, setWindows] = useState<WindowSummary[]>([]);
  const [catalog, setCatalog] = useState<IndicatorMetadata[]>([]);
  const [problems, setProblems] = useState<WindowProblem[]>([]);
  const [providerRevision, setProviderRevision] = useState(0);
  const raiseProviderRevision = useCallback(() => setProviderRevision((r) => r + 1), []);
  // The first status load decides whether onboarding opens; "failed" when it was refused.
  const [firstStatuses, setFirstStatuses] = useState<ProviderStatus[] | 'failed' | null>(null);

  const reloadWindows = useCallback(() => {
    listOpenWindows()
      .then(setWindows)
      .catch(() => {});
  }, []);
  // A window closed on request leaves the list at once: the shell ends it a moment later.
  const dropWindow = useCallback(
    (label: string) => setWindows((ws) => ws.filter((w) => w.label !== label)),
    [],
  );

  const sync = useMemo(
    () =>
      new SyncCoordinator(windowId, {
        crosshair: publishCrosshairSync,
        viewport: publishViewportSync,
      }),
    [windowId],
  );

  useEffect(() => {
    let alive = true;
    listOpenWindows()
      .then((w) => alive && setWindows(w))
      .catch(() => {});
    // The first statuses only tell what each source supports; a change of sources afterwards
    // reloads the charts (the revision), the first answer does not load them twice.
    const stopFeeds = followWindowFeeds(
      { listIndicators, listProviderStatuses, listen },
      {
        catalog: setCatalog,
        statuses: (s, changed) => {
          setFirstStatuses((f) => f ?? s);
          setTimeframeCapabilities(s);
          setTabSet((set) => ({
            ...set,
            tabs: set.tabs.map((x) => ({ ...x, workspace: moveToSupported(x.workspace) })),
          }));
          if (changed) setProviderRevision((r) => r + 1);
        },
        statusesFailed: (e) => {
          setFirstStatuses((f) => f ?? 'failed');
          noteRejection('list_provider_statuses', e);
        },
        problem: (p) => setProblems((ps) => [...ps.filter((x) => x.key !== p.key), p]),
      },
    );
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
    // Drawing previews and commits of other windows reach this window's panes of the symbol.
    const detachDrawings = sync.attachDrawings({
      preview: routeDrawingPreview,
      previewCleared: routeDrawingPreviewCleared,
      committed: routeDrawingCommitted,
    });
    void subscribeSyncBus(windowId, (event) => sync.receive(event))
      .then((u) => (alive ? (unsubscribe = u) : u()))
      .catch(() => {});
    return () => {
      alive = false;
      stopFeeds();
      unsubscribe?.();
      detachDrawings();
      sync.teardown();
    };
  }, [setTabSet, sync, windowId]);

  // A saved formula's entry replaces its old one (or joins the catalog); a deleted one leaves.
  const putCatalogEntry = useCallback(
    (meta: IndicatorMetadata) =>
      setCatalog((c) =>
        c.some((m) => m.kind === meta.kind)
          ? c.map((m) => (m.kind === meta.kind ? meta : m))
          : [...c, meta],
      ),
    [],
  );
  const dropCatalogEntry = useCallback(
    (kind: string) => setCatalog((c) => c.filter((m) => m.kind !== kind)),
    [],
  );

  const dismissProblem = useCallback(
    (key: WindowProblem['key']) => setProblems((ps) => ps.filter((p) => p.key !== key)),
    [],
  );

  return {
    sync,
    catalog,
    putCatalogEntry,
    dropCatalogEntry,
    windows,
    reloadWindows,
    dropWindow,
    providerRevision,
    /** Makes the views reload as after a change of sources (a restored backup). */
    raiseProviderRevision,
    firstStatuses,
    problems,
    dismissProblem,
  };
}
