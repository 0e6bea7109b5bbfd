import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  injectBackend,
  type Backend,
  type ChartLoad,
  type IndicatorColumns,
} from '../src/core/backend';
import { ChartLoadFailure } from '../src/core/chartLoadFailure';
import type { ChartLiveStreamEvent, IndicatorSpecRequest } from '../src/core/types';
import { RELOAD_AFTER_MS } from '../src/pane/paneLogic';
import {
  bars,
  harness,
  liveBar,
  loaded,
  meta,
  MIN,
  page,
  settle,
  superseded,
  type Live,
} from './paneFeedHarness';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  injectBackend(null);
});

describe('pane feed reloads', () => {
  it('reloads a rate-limited load after the core’s wait, and not before', async () => {
    const fetchChartBars = vi
      .fn<Backend['fetchChartBars']>()
      .mockRejectedValueOnce(new ChartLoadFailure('slow down', 'RATE_LIMITED', 5000))
      .mockResolvedValue(loaded([MIN, 2 * MIN]));
    const { feed, seen } = harness({
      fetchChartBars,
      subscribeLiveChartStream: async () => () => {},
    });
    feed.load();
    await settle();
    expect(seen.states).toEqual(['loading', 'error']);
    expect(feed.feed()).toMatchObject({ status: 'ERROR', errorMsg: 'slow down' });
    expect(seen.banners.at(-1)).toMatchObject({ failure: expect.any(ChartLoadFailure) });
    await vi.advanceTimersByTimeAsync(4999);
    expect(fetchChartBars).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchChartBars).toHaveBeenCalledTimes(2);
    expect(seen.states.slice(-2)).toEqual(['loading', 'ready']);
    expect(feed.ready()).toBe(true);
  });

  it('waits for the user after a failure that names no wait', async () => {
    const fetchChartBars = vi.fn<Backend['fetchChartBars']>().mockRejectedValue(new Error('bad'));
    const { feed } = harness({ fetchChartBars });
    feed.load();
    await vi.advanceTimersByTimeAsync(10 * RELOAD_AFTER_MS);
    expect(fetchChartBars).toHaveBeenCalledTimes(1);
  });

  it('reports a dropped stream and reloads after the fixed wait; closing stops the reload', async () => {
    let live: Live | null = null;
    const fetchChartBars = vi.fn<Backend['fetchChartBars']>().mockResolvedValue(loaded([MIN]));
    const { feed, seen } = harness({
      fetchChartBars,
      subscribeLiveChartStream: async (_req, onEvent, onStatus) => {
        live = { onEvent, onStatus };
        return () => {};
      },
    });
    feed.load();
    await settle();
    live!.onStatus('live');
    expect(feed.feed().status).toBe('LIVE');
    live!.onStatus('disconnected');
    expect(feed.feed()).toMatchObject({ status: 'ERROR', errorMsg: 'pane.disconnected' });
    expect(seen.banners.at(-1)).toEqual({ key: 'pane.disconnected', alert: true });
    await vi.advanceTimersByTimeAsync(RELOAD_AFTER_MS);
    expect(fetchChartBars).toHaveBeenCalledTimes(2);
    await settle();
    live!.onStatus('disconnected');
    feed.close();
    await vi.advanceTimersByTimeAsync(2 * RELOAD_AFTER_MS);
    expect(fetchChartBars).toHaveBeenCalledTimes(2);
  });

  it('reports the feed only when its state changes: a status that says what the pane shows already renders nothing', async () => {
    let live: Live | null = null;
    const { feed, seen } = harness({
      fetchChartBars: vi.fn<Backend['fetchChartBars']>().mockResolvedValue(loaded([MIN])),
      subscribeLiveChartStream: async (_req, onEvent, onStatus) => {
        live = { onEvent, onStatus };
        return () => {};
      },
    });
    feed.load();
    await settle();
    // The load's start and its end (with the page's time) are both told.
    expect(seen.feeds.map((f) => f.status)).toEqual(['LOADING', 'LOADING']);
    expect(seen.feeds[1].latencyMs).not.toBeNull();
    const told = () => seen.feeds.slice(2).map((f) => f.status);
    for (const [status, after] of [
      ['waiting', []],
      ['receiving', ['LIVE']],
      ['receiving', ['LIVE']],
      ['quiet', ['LIVE', 'QUIET']],
      ['quiet', ['LIVE', 'QUIET']],
      ['receiving', ['LIVE', 'QUIET', 'LIVE']],
    ] as const) {
      live!.onStatus(status);
      expect(told(), status).toEqual(after);
    }
    expect(feed.feed()).toBe(seen.feeds.at(-1));
    // The next load tells its start.
    feed.load();
    expect(seen.feeds.at(-1)).toMatchObject({ status: 'LOADING', latencyMs: null });
  });

  it('drops the reply of a load that a newer load overtook', async () => {
    let answer!: (l: ChartLoad) => void;
    const fetchChartBars = vi
      .fn<Backend['fetchChartBars']>()
      .mockImplementationOnce(() => new Promise((r) => (answer = r)))
      .mockResolvedValue(loaded([5 * MIN]));
    const { engine, feed } = harness({
      fetchChartBars,
      subscribeLiveChartStream: async () => () => {},
    });
    feed.load();
    feed.load();
    await settle();
    answer(loaded([MIN, 2 * MIN]));
    await settle();
    expect(engine.times).toEqual([5 * MIN]);
  });

  it.each([
    ['before', true],
    ['after', false],
  ])(
    'loads again when an older load took the session from the newest, its reply arriving %s the refusal',
    async (_when, olderFirst) => {
      let answerOlder!: (l: ChartLoad) => void;
      let refuseNewer!: (e: unknown) => void;
      const fetchChartBars = vi
        .fn<Backend['fetchChartBars']>()
        .mockImplementationOnce(() => new Promise((r) => (answerOlder = r)))
        .mockImplementationOnce(() => new Promise((_r, f) => (refuseNewer = f)))
        .mockResolvedValue(loaded([7 * MIN]));
      const { engine, feed, seen } = harness({
        fetchChartBars,
        subscribeLiveChartStream: async () => () => {},
      });
      feed.load();
      feed.load();
      await settle();
      const older = () => answerOlder(loaded([MIN, 2 * MIN]));
      const newer = () => refuseNewer(superseded());
      for (const settleOne of olderFirst ? [older, newer] : [newer, older]) {
        settleOne();
        await settle();
      }
      expect(fetchChartBars).toHaveBeenCalledTimes(3);
      expect(engine.times).toEqual([7 * MIN]);
      expect(feed.ready()).toBe(true);
      expect(seen.states).not.toContain('error');
      expect(seen.banners.filter((b) => b !== null)).toEqual([]);
      expect(seen.feeds.some((f) => f.status === 'ERROR')).toBe(false);
    },
  );

  it('shows the refusal when no older load of the pane could have taken the session', async () => {
    const fetchChartBars = vi
      .fn<Backend['fetchChartBars']>()
      .mockImplementationOnce(async () => loaded([MIN]))
      .mockImplementation(async () => {
        throw superseded();
      });
    const { feed, seen } = harness({
      fetchChartBars,
      subscribeLiveChartStream: async () => () => {},
    });
    feed.load();
    await settle();
    feed.load();
    await vi.advanceTimersByTimeAsync(10 * RELOAD_AFTER_MS);
    expect(fetchChartBars).toHaveBeenCalledTimes(2);
    expect(seen.states.slice(-1)).toEqual(['error']);
    expect(feed.feed()).toMatchObject({ status: 'ERROR', errorMsg: 'chart load superseded' });
  });

  it('says so when the live stream cannot start, and keeps the loaded bars', async () => {
    const { engine, feed, seen } = harness({
      fetchChartBars: async () => loaded([MIN]),
      subscribeLiveChartStream: async () => {
        throw new Error('no stream');
      },
    });
    feed.load();
    await settle();
    expect(feed.feed()).toMatchObject({ status: 'STALE', errorMsg: 'no stream' });
    expect(seen.notes.at(-1)).toBe('no stream');
    expect(engine.times).toEqual([MIN]);
  });
});

describe('pane feed paging', () => {
  async function loadedHarness(earlier: Backend['fetchEarlierChartPage']) {
    const h = harness({
      fetchChartBars: async () => loaded([10 * MIN, 11 * MIN]),
      subscribeLiveChartStream: async () => () => {},
      fetchEarlierChartPage: earlier,
    });
    h.feed.load();
    await settle();
    return h;
  }

  it('backs off 1 s, 2 s, 4 s after failures, and pages again once the wait is over', async () => {
    const earlier = vi
      .fn<Backend['fetchEarlierChartPage']>()
      .mockRejectedValueOnce(new Error('x'))
      .mockRejectedValueOnce(new Error('x'))
      .mockRejectedValueOnce(new Error('x'))
      .mockResolvedValue(page([8 * MIN, 9 * MIN]));
    const { engine, feed } = await loadedHarness(earlier);
    void feed.requestPage();
    await settle();
    for (const [wait, calls] of [
      [1000, 2],
      [2000, 3],
      [4000, 4],
    ] as const) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(earlier).toHaveBeenCalledTimes(calls - 1);
      void feed.requestPage(); // asked again during the wait: nothing happens
      await vi.advanceTimersByTimeAsync(1);
      expect(earlier).toHaveBeenCalledTimes(calls);
    }
    expect(engine.times).toEqual([8 * MIN, 9 * MIN, 10 * MIN, 11 * MIN]);
  });

  it('takes the core’s wait when it names one', async () => {
    const earlier = vi
      .fn<Backend['fetchEarlierChartPage']>()
      .mockRejectedValueOnce(new ChartLoadFailure('busy', 'HISTORY', 7000))
      .mockResolvedValue(page([], 3));
    const { feed } = await loadedHarness(earlier);
    void feed.requestPage();
    await vi.advanceTimersByTimeAsync(6999);
    expect(earlier).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(earlier).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['the history is exhausted', page([], 1), 1],
    ['the source has nothing older', page([], 3), 1],
    ['a page holds no bar older than the first', page([10 * MIN, 11 * MIN]), 1],
  ])('stops asking when %s', async (_what, reply, calls) => {
    const earlier = vi.fn<Backend['fetchEarlierChartPage']>().mockResolvedValue(reply);
    const { feed } = await loadedHarness(earlier);
    void feed.requestPage();
    await settle();
    void feed.requestPage();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(earlier).toHaveBeenCalledTimes(calls);
  });

  it('reloads when the chart source changed under the session', async () => {
    const fetchChartBars = vi
      .fn<Backend['fetchChartBars']>()
      .mockResolvedValue(loaded([10 * MIN, 11 * MIN]));
    const h = harness({
      fetchChartBars,
      subscribeLiveChartStream: async () => () => {},
      fetchEarlierChartPage: async () => {
        throw new Error('CHART_SOURCE_CHANGED');
      },
    });
    h.feed.load();
    await settle();
    void h.feed.requestPage();
    await settle();
    expect(fetchChartBars).toHaveBeenCalledTimes(2);
  });
});

/** A feed loaded with a live stream whose callbacks the test drives. */
async function streaming(members: Partial<Backend>, symbolId?: string) {
  let live: Live | null = null;
  const h = harness(
    {
      subscribeLiveChartStream: async (_req, onEvent, onStatus) => {
        live = { onEvent, onStatus };
        return () => {};
      },
      ...members,
    },
    symbolId,
  );
  h.feed.load();
  await settle();
  return { ...h, live: live! as Live };
}

describe('pane feed resync', () => {
  it('replays the live bars that arrived during the snapshot over it, without their revision', async () => {
    let snapshot!: (s: { bars: ReturnType<typeof bars>; meta: null }) => void;
    const snapshotSessionBars = vi.fn<Backend['snapshotSessionBars']>(
      () => new Promise((r) => (snapshot = r)),
    );
    const { engine, live } = await streaming({
      fetchChartBars: async () => loaded([MIN, 2 * MIN]),
      snapshotSessionBars,
    });
    live.onEvent({ requiresResync: true } as ChartLiveStreamEvent);
    live.onEvent(liveBar(4 * MIN));
    expect(engine.upserts).toEqual([{ time: 4 * MIN, marketRevision: 7 }]);
    snapshot({ bars: bars([MIN, 2 * MIN, 3 * MIN]), meta: null });
    await settle();
    expect(engine.times).toEqual([MIN, 2 * MIN, 3 * MIN, 4 * MIN]);
    expect(engine.upserts.at(-1)).toEqual({ time: 4 * MIN, marketRevision: undefined });
    expect(snapshotSessionBars).toHaveBeenCalledTimes(1);
  });

  it('runs once more when asked again during a resync, never two at a time', async () => {
    const answers: Array<() => void> = [];
    const snapshotSessionBars = vi.fn<Backend['snapshotSessionBars']>(
      () => new Promise((r) => answers.push(() => r({ bars: bars([MIN, 2 * MIN]), meta: null }))),
    );
    const { live } = await streaming({
      fetchChartBars: async () => loaded([MIN]),
      snapshotSessionBars,
    });
    const resync = { requiresResync: true } as ChartLiveStreamEvent;
    live.onEvent(resync);
    live.onEvent(resync);
    live.onEvent(resync);
    expect(snapshotSessionBars).toHaveBeenCalledTimes(1);
    answers[0]();
    await settle();
    expect(snapshotSessionBars).toHaveBeenCalledTimes(2);
    answers[1]();
    await settle();
    expect(snapshotSessionBars).toHaveBeenCalledTimes(2);
  });

  it('reloads when the snapshot fails', async () => {
    const fetchChartBars = vi.fn<Backend['fetchChartBars']>().mockResolvedValue(loaded([MIN]));
    const { live } = await streaming({
      fetchChartBars,
      snapshotSessionBars: async () => {
        throw new Error('gone');
      },
    });
    live.onEvent({ requiresResync: true } as ChartLiveStreamEvent);
    await settle();
    expect(fetchChartBars).toHaveBeenCalledTimes(2);
  });
});

describe('pane feed and the drawing price basis', () => {
  it('asks for the basis again when a live bar opens a new China trading day', async () => {
    // 14:59 Beijing time on one day, then 09:30 and 09:31 on the next
    const close = Date.UTC(2024, 5, 3, 6, 59);
    const open = Date.UTC(2024, 5, 4, 1, 30);
    const { live, seen } = await streaming(
      { fetchChartBars: async () => loaded([close - MIN, close], meta({ sessionBands: [] })) },
      'CN:SSE:600000',
    );
    live.onEvent(liveBar(close));
    live.onEvent(liveBar(open));
    live.onEvent(liveBar(open + MIN));
    expect(seen.basis).toEqual([open]);
  });

  it('does not for other markets', async () => {
    const close = Date.UTC(2024, 5, 3, 6, 59);
    const { live, seen } = await streaming({ fetchChartBars: async () => loaded([close]) });
    live.onEvent(liveBar(Date.UTC(2024, 5, 4, 1, 30)));
    expect(seen.basis).toEqual([]);
  });
});

describe('pane feed indicators', () => {
  it('computes the indicator list as it is once ready, when it changed during the load', async () => {
    const SMA = { kind: 'SMA', params: { length: 2 } };
    const EMA = { kind: 'EMA', params: { length: 3 } };
    let list: IndicatorSpecRequest[] = [SMA];
    const answers: Array<(c: IndicatorColumns) => void> = [];
    const computeChartIndicators = vi.fn<Backend['computeChartIndicators']>(
      () => new Promise((r) => answers.push(r)),
    );
    const { feed } = harness(
      {
        fetchChartBars: async () => loaded([MIN, 2 * MIN]),
        computeChartIndicators,
        indicatorWarmupBars: async () => 0,
        subscribeLiveChartStream: async () => () => {},
      },
      'CRYPTO:BINANCE:BTCUSDT',
      () => list,
    );
    const columns = {
      snapshot: { barCount: 2, marketRevision: 1, series: [] },
      ipcMs: 0,
      byteLength: 0,
    };
    feed.load();
    await settle();
    expect(computeChartIndicators.mock.calls.map((c) => c[1])).toEqual([[SMA]]);
    // the pane's list changes while the load waits for its indicators: not asked for yet
    list = [EMA];
    feed.indicatorsChanged();
    expect(computeChartIndicators).toHaveBeenCalledTimes(1);
    answers[0](columns);
    await settle();
    expect(feed.ready()).toBe(true);
    expect(computeChartIndicators.mock.calls.map((c) => c[1])).toEqual([[SMA], [EMA]]);
    // an unchanged list is not asked again by the next load
    answers[1](columns);
    await settle();
    feed.load();
    await settle();
    answers[2](columns);
    await settle();
    expect(computeChartIndicators).toHaveBeenCalledTimes(3);
  });

  it('asks for the indicators once the session holds the bars, with their warm-up, beside their metadata', async () => {
    const SMA = { kind: 'SMA', params: { length: 2 } };
    const EMA = { kind: 'EMA', params: { length: 3 } };
    // [the list while the bars come in, the list once the load has them]
    const cases: Array<[IndicatorSpecRequest[], IndicatorSpecRequest[], IndicatorSpecRequest[][]]> =
      [
        [[SMA], [SMA], [[SMA]]],
        // changed in between: the early reply is not taken, the list is asked for as it is now
        [[SMA], [EMA], [[SMA], [EMA]]],
      ];
    for (const [during, after, asked] of cases) {
      let list = during;
      let metaIn!: () => void;
      const answers: Array<(c: IndicatorColumns) => void> = [];
      const barsWhenAsked: number[] = [];
      const warmupBarsWhenAsked: number[] = [];
      const indicatorWarmupBars = vi.fn<Backend['indicatorWarmupBars']>(async () => {
        warmupBarsWhenAsked.push(engine.times.length);
        return 10 * warmupBarsWhenAsked.length;
      });
      const computeChartIndicators = vi.fn<Backend['computeChartIndicators']>(() => {
        barsWhenAsked.push(engine.times.length);
        return new Promise((r) => answers.push(r));
      });
      const { engine, feed } = harness(
        {
          fetchChartBars: async (req) => {
            req.onBarsInSession?.();
            await new Promise<void>((r) => (metaIn = r));
            return loaded([MIN, 2 * MIN]);
          },
          computeChartIndicators,
          indicatorWarmupBars,
          subscribeLiveChartStream: async () => () => {},
        },
        'CRYPTO:BINANCE:BTCUSDT',
        () => list,
      );
      feed.load();
      await settle();
      // asked while the metadata is still on its way, before the engine has the bars
      expect(barsWhenAsked).toEqual([0]);
      expect(warmupBarsWhenAsked).toEqual([0]);
      list = after;
      answers[0]({
        snapshot: { barCount: 2, marketRevision: 1, series: [] },
        ipcMs: 0,
        byteLength: 0,
      });
      metaIn();
      await settle();
      expect(computeChartIndicators.mock.calls.map((c) => c[1])).toEqual(asked);
      expect(indicatorWarmupBars.mock.calls.map((c) => c[0])).toEqual(asked);
      if (asked.length > 1)
        answers[1]({
          snapshot: { barCount: 2, marketRevision: 2, series: [] },
          ipcMs: 0,
          byteLength: 0,
        });
      await settle();
      expect(feed.ready()).toBe(true);
      // only the reply for the pane's list is applied, to the bars of the load
      expect(engine.applied).toEqual([{ revision: asked.length, bars: 2 }]);
      expect(engine.warmups).toEqual([10 * asked.length]);
    }
  });

  it('drops the indicators asked for by a load that a newer load overtook', async () => {
    const SMA = { kind: 'SMA', params: { length: 2 } };
    const answers: Array<(c: IndicatorColumns) => void> = [];
    const metaIn: Array<() => void> = [];
    const { engine, feed } = harness(
      {
        fetchChartBars: async (req) => {
          req.onBarsInSession?.();
          await new Promise<void>((r) => metaIn.push(r));
          return loaded([MIN, 2 * MIN]);
        },
        computeChartIndicators: () => new Promise((r) => answers.push(r)),
        indicatorWarmupBars: async () => 0,
        subscribeLiveChartStream: async () => () => {},
      },
      'CRYPTO:BINANCE:BTCUSDT',
      () => [SMA],
    );
    feed.load();
    await settle();
    feed.load();
    await settle();
    expect(answers).toHaveLength(2);
    answers[0]({
      snapshot: { barCount: 2, marketRevision: 1, series: [] },
      ipcMs: 0,
      byteLength: 0,
    });
    answers[1]({
      snapshot: { barCount: 2, marketRevision: 2, series: [] },
      ipcMs: 0,
      byteLength: 0,
    });
    metaIn[0]();
    metaIn[1]();
    await settle();
    expect(feed.ready()).toBe(true);
    expect(engine.applied.map((a) => a.revision)).toEqual([2]);
  });
});
