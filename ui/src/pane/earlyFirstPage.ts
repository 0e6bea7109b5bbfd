// The first page of the chart the application's window reopens with, asked for as the page
// starts. The window's stored tabs name its active pane, so that pane's bars, their metadata and
// its indicator columns can be on their way while the shell is still being fetched and drawn.
// The pane takes the load over as its own first load when it asks for the same data in the same
// session; a load that asks for anything else goes to the core as usual.

import { HistoryPrefetch } from '../chart/history';
import { TimeScale } from '../chart/scales';
import { isTimeframeSupported } from '../core/capabilities';
import { fetchChartBars, type ChartLoad } from '../core/chart';
import type { ChartRequest } from '../core/types';
import { storageGet } from '../locale/locale';
import { activePaneOf, activeTabOf, readTabSet, TABS_KEY } from '../workspace/tabs';
import type { PaneConfig } from '../workspace/workspace';
import { askIndicators, indicatorSpecs, type AskedIndicators } from './paneIndicators';
import { effectiveAdjustment, paneSessionKey } from './paneLogic';

/** A pane's first-page request as the feed makes it, without its callback. */
export type FirstPageRequest = Omit<ChartRequest, 'onBarsInSession' | 'sessionKey' | 'limit'> & {
  sessionKey: string;
  limit: number;
};

/** A load asked for early: its bars and their metadata, and the indicator columns it asked for. */
export interface EarlyLoad {
  load: ChartLoad;
  asked: AskedIndicators | undefined;
}

interface Early {
  request: FirstPageRequest;
  load: Promise<EarlyLoad>;
  settled: boolean;
  /** What the load gave, once it has. */
  value?: EarlyLoad;
}

/**
 * A pane's first-page request, as its feed makes it and as the early load is asked for: the two
 * must agree for the pane to take the early load over.
 */
export function firstPageRequest(
  pane: Pick<PaneConfig, 'symbolId' | 'timeframe' | 'adjustment' | 'regularHours'>,
  load: Pick<FirstPageRequest, 'sessionKey' | 'limit' | 'background' | 'filter'>,
): FirstPageRequest {
  return {
    symbolId: pane.symbolId,
    timeframe: pane.timeframe,
    limit: load.limit,
    adjustment: effectiveAdjustment(pane),
    sessionKey: load.sessionKey,
    progressive: true,
    regularHours: pane.regularHours,
    background: load.background,
    filter: load.filter,
  };
}

let early: Early | null = null;
/** Whether it is still time to ask: no pane has asked for its first page yet. */
let open = true;

const sessionFilter = (filter: string | null | undefined) =>
  filter && filter !== 'ALL' ? filter : null;

/** Whether `taken` gives what `asked` asks for: the same data, in the same session. */
function gives(taken: FirstPageRequest, asked: FirstPageRequest): boolean {
  return (
    taken.sessionKey === asked.sessionKey &&
    taken.symbolId === asked.symbolId &&
    taken.timeframe === asked.timeframe &&
    (taken.adjustment ?? 'NONE') === (asked.adjustment ?? 'NONE') &&
    (taken.regularHours ?? false) === (asked.regularHours ?? false) &&
    (taken.background ?? false) === (asked.background ?? false) &&
    (taken.forceRefresh ?? false) === (asked.forceRefresh ?? false) &&
    (taken.progressive ?? false) === (asked.progressive ?? false) &&
    sessionFilter(taken.filter) === sessionFilter(asked.filter) &&
    // More bars than asked for are the same newest bars with more history before them.
    taken.limit >= asked.limit &&
    isTimeframeSupported(asked.symbolId, asked.timeframe)
  );
}

/**
 * Asks for the first page of the active pane of the window's stored tabs, as that pane will when
 * it is shown: in its session, as the active pane, for as many bars as a chart as wide as
 * `viewWidth` asks for. Only in the application's own window (a detached one keeps no tabs),
 * once, and only until a pane has asked for its first page.
 */
export function askEarlyFirstPage(
  identity: { windowId: string; detached: boolean },
  viewWidth: number,
): void {
  if (!open || early || identity.detached) return;
  const tabs = readTabSet(storageGet(TABS_KEY));
  const tab = tabs ? activeTabOf(tabs) : undefined;
  // A window that reopens on its new-tab page shows no chart: nobody would take the load, or
  // release its session.
  const pane = tab && !tab.isNewTab ? activePaneOf(tab.workspace) : undefined;
  if (!pane || !isTimeframeSupported(pane.symbolId, pane.timeframe)) return;
  const time = new TimeScale();
  time.width = Math.max(0, viewWidth);
  const request = firstPageRequest(pane, {
    sessionKey: paneSessionKey(identity.windowId, pane.paneId),
    limit: new HistoryPrefetch(time).requestSize(performance.now()),
    background: false,
    filter: null,
  });
  const specs = indicatorSpecs(pane.indicators);
  let asked: AskedIndicators | undefined;
  const entry: Early = {
    request,
    settled: false,
    load: fetchChartBars({
      ...request,
      onBarsInSession: () => (asked = askIndicators(request.sessionKey, specs)),
    })
      .then((load) => (entry.value = { load, asked }))
      .finally(() => (entry.settled = true)),
  };
  // A load nobody takes fails unheard.
  entry.load.catch(() => {});
  early = entry;
}

/** What a pane's first-page request finds of the early load. */
export interface TakenFirstPage {
  /** The early load, when it gives what the pane asks for; the pane's own load otherwise. */
  load: Promise<EarlyLoad> | null;
  /**
   * What that load gave, when it is already in: the pane shows it at once, rather than a
   * promise's turn later, behind whatever the page renders in between.
   */
  ready?: EarlyLoad;
  /**
   * An early load in the pane's session that it does not take, still on its way: it may start in
   * the core after the pane's own and take the session from it.
   */
  pending: boolean;
}

/**
 * Called by each pane as it asks for a first page: after the first call, nothing more is asked
 * early. The early load goes to the first request in its session, taken when it gives what that
 * request asks for; no later request sees it.
 */
export function takeEarlyFirstPage(request: FirstPageRequest): TakenFirstPage {
  open = false;
  const taken = early;
  if (!taken || taken.request.sessionKey !== request.sessionKey)
    return { load: null, pending: false };
  early = null;
  if (gives(taken.request, request))
    return { load: taken.load, ready: taken.value, pending: false };
  return { load: null, pending: !taken.settled };
}

/** Forgets any early load and allows a new one: for tests. */
export function resetEarlyFirstPage(): void {
  early = null;
  open = true;
}
