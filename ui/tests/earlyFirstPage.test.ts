import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { injectBackend, type Backend, type ChartLoad } from '../src/core/backend';
import {
  askEarlyFirstPage,
  resetEarlyFirstPage,
  takeEarlyFirstPage,
  type FirstPageRequest,
} from '../src/pane/earlyFirstPage';
import { indicatorSpecs } from '../src/pane/paneIndicators';
import { freshTabSet, TABS_KEY, writeTabSet } from '../src/workspace/tabs';
import { defaultPane, type PaneConfig } from '../src/workspace/workspace';
import { installMemoryStorage, type MemoryStorage } from './memoryStorage';
import { chartBackend, harness, loaded, MIN, settle, superseded } from './paneFeedHarness';

const MAIN = { windowId: 'main', detached: false };
// The pane the feed harness loads: p1 of the main window, BTCUSDT 1m, the default indicators.
const stored = defaultPane('p1', { symbolId: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1m' });
const storedSpecs = indicatorSpecs(stored.indicators);
// The request the stored pane's own first load makes in a chart 100 bars wide.
const paneRequest: FirstPageRequest = {
  symbolId: stored.symbolId,
  timeframe: stored.timeframe,
  limit: 100,
  adjustment: 'NONE',
  sessionKey: 'main:p1',
  progressive: true,
  regularHours: false,
  background: false,
  filter: null,
};

let storage: MemoryStorage;

function storeTabs(pane: PaneConfig, newTab = false): void {
  const ws = {
    root: { type: 'LEAF' as const, paneId: pane.paneId },
    panes: { [pane.paneId]: pane },
    activePaneId: pane.paneId,
    maximizedPaneId: null,
  };
  const set = freshTabSet(ws);
  if (newTab) set.tabs[0].isNewTab = true;
  storage.setItem(TABS_KEY, writeTabSet(set));
}

/** A core that answers every first page with `reply` (at once unless given a promise). */
function firstPages(reply: () => Promise<ChartLoad>) {
  const asked: Array<Parameters<Backend['fetchChartBars']>[0]> = [];
  const fetchChartBars = vi.fn<Backend['fetchChartBars']>(async (req) => {
    asked.push(req);
    const load = await reply();
    req.onBarsInSession?.();
    return load;
  });
  const computeChartIndicators = vi.fn<Backend['computeChartIndicators']>(async () => ({
    snapshot: { barCount: 3, marketRevision: 3, series: [] },
    ipcMs: 1,
    byteLength: 0,
  }));
  return { asked, fetchChartBars, computeChartIndicators, indicatorWarmupBars: async () => 20 };
}

/** The stored pane, whose core answers its first page with three bars, in the feed harness. */
function storedPaneOfThreeBars() {
  storeTabs(stored);
  const core = firstPages(async () => loaded([MIN, 2 * MIN, 3 * MIN]));
  const pane = harness(
    { ...core, subscribeLiveChartStream: async () => () => {} },
    stored.symbolId,
    () => storedSpecs,
  );
  return { core, ...pane };
}

beforeEach(() => {
  vi.useFakeTimers();
  storage = installMemoryStorage();
  resetEarlyFirstPage();
});
afterEach(() => {
  vi.useRealTimers();
  injectBackend(null);
});

describe('the early first page', () => {
  it('asks for the stored active pane’s first page, and the pane’s first load takes it over', async () => {
    const { core, engine, feed, seen } = storedPaneOfThreeBars();
    askEarlyFirstPage(MAIN, 1600);
    expect(core.asked).toEqual([expect.objectContaining({ ...paneRequest, limit: 500 })]);
    await settle();
    // The indicator columns were asked for once the session held the bars.
    expect(core.computeChartIndicators).toHaveBeenCalledWith('main:p1', storedSpecs);
    feed.load();
    await settle();
    expect(core.fetchChartBars).toHaveBeenCalledTimes(1);
    expect(core.computeChartIndicators).toHaveBeenCalledTimes(1);
    expect(engine.times).toEqual([MIN, 2 * MIN, 3 * MIN]);
    expect(engine.applied).toEqual([{ revision: 3, bars: 3 }]);
    expect(engine.warmups).toEqual([20]);
    expect(feed.ready()).toBe(true);
    expect(seen.states).toEqual(['loading', 'ready']);
    // Its bars may go into the window's first frame.
    expect(engine.drawsBeforeWindow).toBe(true);
    // The next load asks for itself.
    feed.load();
    await settle();
    expect(core.fetchChartBars).toHaveBeenCalledTimes(2);
  });

  it.each<[string, Partial<FirstPageRequest>, boolean]>([
    ['the same request', {}, true],
    ['fewer bars', { limit: 20 }, true],
    ['as many bars', { limit: 500 }, true],
    ['the filter "ALL", which is none', { filter: 'ALL' }, true],
    ['more bars', { limit: 501 }, false],
    ['another timeframe', { timeframe: '5m' }, false],
    ['another symbol', { symbolId: 'CRYPTO:BINANCE:ETHUSDT' }, false],
    ['another adjustment', { adjustment: 'QFQ' }, false],
    ['regular hours only', { regularHours: true }, false],
    ['a background load', { background: true }, false],
    ['a plan view’s session filter', { filter: 'RTH' }, false],
    ['a forced refresh', { forceRefresh: true }, false],
  ])('a first load in the same session asking for %s: taken %s', async (_what, change, taken) => {
    storeTabs(stored);
    let answer!: (l: ChartLoad) => void;
    injectBackend(chartBackend(firstPages(() => new Promise((r) => (answer = r)))));
    askEarlyFirstPage(MAIN, 1600);
    const found = takeEarlyFirstPage({ ...paneRequest, ...change });
    expect(found.load !== null).toBe(taken);
    // One it does not take is still on its way, and may yet take the session.
    expect(found.pending).toBe(!taken);
    answer(loaded([MIN]));
    await settle();
    if (found.load) expect((await found.load).load.bars.count).toBe(1);
    // Taken or not, it is gone.
    expect(takeEarlyFirstPage(paneRequest)).toEqual({ load: null, pending: false });
  });

  it('is shown in the same turn as the pane’s load when it is already in', async () => {
    const { core, engine, feed, seen } = storedPaneOfThreeBars();
    askEarlyFirstPage(MAIN, 1600);
    await settle();
    feed.load();
    // With a promise's turn between the load and its bars, a render the page makes in that turn
    // would come before them.
    expect(engine.times).toEqual([MIN, 2 * MIN, 3 * MIN]);
    expect(engine.drawsBeforeWindow).toBe(true);
    await settle();
    expect(core.fetchChartBars).toHaveBeenCalledTimes(1);
    expect(seen.states).toEqual(['loading', 'ready']);
  });

  it.each<[string, (answer: (l: ChartLoad) => void, fail: (e: unknown) => void) => void, boolean]>([
    ['that is in', (answer) => answer(loaded([MIN])), true],
    ['still on its way', () => {}, false],
    ['that failed', (_answer, fail) => fail(new Error('network error')), false],
  ])(
    'an early load %s is handed over, with its bars only once they are in',
    async (_what, end, given) => {
      storeTabs(stored);
      let answer!: (l: ChartLoad) => void;
      let fail!: (e: unknown) => void;
      injectBackend(
        chartBackend(firstPages(() => new Promise((r, j) => ((answer = r), (fail = j))))),
      );
      askEarlyFirstPage(MAIN, 1600);
      await settle();
      end(answer, fail);
      await settle();
      const found = takeEarlyFirstPage(paneRequest);
      expect(found.load).not.toBeNull();
      expect(found.ready?.load.bars.count).toBe(given ? 1 : undefined);
    },
  );

  it('is not pending once it has settled, and waits for its own session', async () => {
    storeTabs(stored);
    injectBackend(chartBackend(firstPages(async () => loaded([MIN]))));
    askEarlyFirstPage(MAIN, 1600);
    await settle();
    expect(takeEarlyFirstPage({ ...paneRequest, sessionKey: 'main:p2' })).toEqual({
      load: null,
      pending: false,
    });
    expect(takeEarlyFirstPage({ ...paneRequest, timeframe: '5m' })).toEqual({
      load: null,
      pending: false,
    });
  });

  it('goes to its own pane when another pane asks first', async () => {
    storeTabs(stored);
    injectBackend(chartBackend(firstPages(async () => loaded([MIN]))));
    askEarlyFirstPage(MAIN, 1600);
    expect(takeEarlyFirstPage({ ...paneRequest, sessionKey: 'main:p2' }).load).toBeNull();
    expect(takeEarlyFirstPage(paneRequest).load).not.toBeNull();
  });

  it.each<[string, () => void]>([
    ['in a detached window', () => askEarlyFirstPage({ windowId: 'w2', detached: true }, 1600)],
    ['without stored tabs', () => (storage.clear(), askEarlyFirstPage(MAIN, 1600))],
    [
      'when the window reopens on its new-tab page',
      () => (storeTabs(stored, true), askEarlyFirstPage(MAIN, 1600)),
    ],
    [
      'once a pane has asked for its first page',
      () => (takeEarlyFirstPage(paneRequest), askEarlyFirstPage(MAIN, 1600)),
    ],
    ['a second time', () => (askEarlyFirstPage(MAIN, 1600), askEarlyFirstPage(MAIN, 1600))],
  ])('asks for nothing %s', (what, ask) => {
    storeTabs(stored);
    const core = firstPages(async () => loaded([MIN]));
    injectBackend(chartBackend(core));
    ask();
    expect(core.fetchChartBars).toHaveBeenCalledTimes(what === 'a second time' ? 1 : 0);
  });

  it('asks for as many bars as a chart of the window’s width does', () => {
    storeTabs(stored);
    const core = firstPages(async () => loaded([MIN]));
    injectBackend(chartBackend(core));
    // 3,800 px at 9.5 px a bar: 400 bars in view, 480 ahead of the left edge.
    askEarlyFirstPage(MAIN, 3800);
    expect(core.asked[0].limit).toBe(880);
  });

  it('lets the pane load again when an early load it did not take takes the session', async () => {
    storeTabs({ ...stored, timeframe: '5m' });
    let answerEarly!: (l: ChartLoad) => void;
    const fetchChartBars = vi
      .fn<Backend['fetchChartBars']>()
      .mockImplementationOnce(() => new Promise((r) => (answerEarly = r)))
      .mockImplementationOnce(async () => {
        throw superseded();
      })
      .mockResolvedValue(loaded([7 * MIN]));
    const { engine, feed, seen } = harness({
      fetchChartBars,
      subscribeLiveChartStream: async () => () => {},
    });
    askEarlyFirstPage(MAIN, 1600);
    feed.load();
    await settle();
    answerEarly(loaded([MIN]));
    await settle();
    expect(fetchChartBars).toHaveBeenCalledTimes(3);
    expect(fetchChartBars.mock.calls[2][0]).toMatchObject({
      timeframe: '1m',
      sessionKey: 'main:p1',
    });
    expect(engine.times).toEqual([7 * MIN]);
    expect(seen.states).not.toContain('error');
    // The pane's own bars wait for the window's first paint, as any chart's do.
    expect(engine.drawsBeforeWindow).toBe(false);
  });

  it('hands its failure to the pane that takes it', async () => {
    storeTabs(stored);
    const fetchChartBars = vi
      .fn<Backend['fetchChartBars']>()
      .mockRejectedValue(new Error('upstream network error'));
    const { feed, seen } = harness({ fetchChartBars }, stored.symbolId, () => storedSpecs);
    askEarlyFirstPage(MAIN, 1600);
    feed.load();
    await settle();
    expect(fetchChartBars).toHaveBeenCalledTimes(1);
    expect(seen.states).toEqual(['loading', 'error']);
    expect(feed.feed()).toMatchObject({ status: 'ERROR', errorMsg: 'upstream network error' });
  });
});
