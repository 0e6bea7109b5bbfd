import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fetchChartBars, fetchEarlierChartPage, snapshotSessionBars } from '../src/core/chart';
import {
  deleteWatchlistGroup,
  listProviderStatuses,
  listWatchlistGroups,
  searchLocalSymbols,
  setNetworkProxy,
  getNetworkProxy,
  updateProviderConfig,
  savePlanAccountProfile,
  getPlanAccountProfile,
} from '../src/core/commands';
import {
  deleteDrawingTemplate,
  listDrawingTemplates,
  saveDrawingTemplate,
} from '../src/core/userCommands';
import { migrateBrowserTemplates } from '../src/chart/drawings/templates';
import { previewDrawings } from '../src/preview/drawings';
import { journal, indicatorTemplates, KEYS, workspaceLayouts } from '../src/preview/stores';
import { lcg, simulateFirstPage } from '../src/preview/simulation';
import { startSimulatedFeed } from '../src/preview/liveFeed';
import { syncBusChannel } from '../src/preview/browserStore';
import type { ChartLiveStreamEvent } from '../src/core/types';
import { installMemoryStorage, type MemoryStorage } from './memoryStorage';

let storage: MemoryStorage;
beforeEach(() => {
  storage = installMemoryStorage();
});
afterAll(() => syncBusChannel()?.close());

describe('simulated bars', () => {
  it('draws from the seeded generator', () => {
    const r = lcg(1597463007);
    const state = (Math.imul(1597463007, 1664525) + 1013904223) >>> 0;
    expect(r()).toBe(state / 4294967295 - 0.5);
  });

  it('gives the same shape for the same symbol and count, shifted to the current time', () => {
    const a = simulateFirstPage('CRYPTO:BINANCE:ETHUSDT', 60000, 300, 1_700_000_000_000);
    const b = simulateFirstPage('CRYPTO:BINANCE:ETHUSDT', 60000, 300, 1_700_000_600_000);
    expect(b.map((x) => x.close)).toEqual(a.map((x) => x.close));
    expect(b[0].time - a[0].time).toBe(600_000);
    expect(a[0].open).toBe(3450);
    expect(a[299].time + 60000).toBe(Math.floor(1_700_000_000_000 / 60000) * 60000);
    for (const bar of a) {
      expect(bar.high).toBeGreaterThanOrEqual(Math.max(bar.open, bar.close));
      expect(bar.low).toBeLessThanOrEqual(Math.min(bar.open, bar.close));
      expect(bar.volume).toBeGreaterThanOrEqual(100);
    }
  });

  it('fails outside CRYPTO:BINANCE with the desktop text', async () => {
    await expect(fetchChartBars({ symbolId: 'US:NASDAQ:AAPL', timeframe: '1d' })).rejects.toThrow(
      'DESKTOP_MARKET_API_REQUIRED',
    );
  });

  it('pages back from the first held bar until 50000 bars are held', async () => {
    const first = await fetchChartBars({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1m',
      sessionKey: 'p',
      limit: 1000,
    });
    expect(first.meta).toMatchObject({ providerId: 'browser-sim', simulated: true });
    const earlier = await fetchEarlierChartPage({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1m',
      sessionKey: 'p',
      limit: 30000,
    });
    expect(earlier.bars.count).toBe(31000);
    expect(earlier.bars.timestamps[30000]).toBe(first.bars.timestamps[0]);
    expect(earlier.bars.timestamps[29999]).toBe(first.bars.timestamps[0] - 60000);
    expect(earlier.bars.closes[29999]).toBe(first.bars.opens[0]);
    const last = await fetchEarlierChartPage({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1m',
      sessionKey: 'p',
      limit: 30000,
    });
    expect(last.bars.count).toBe(50000);
    const none = await fetchEarlierChartPage({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1m',
      sessionKey: 'p',
    });
    expect([none.bars.count, none.byteLength, none.meta]).toEqual([0, 0, null]);
    const snap = await snapshotSessionBars('p', 'CRYPTO:BINANCE:BTCUSDT', '1m');
    expect([snap.bars.count, snap.meta]).toEqual([50000, null]);
  }, 30000);
});

describe('simulated live feed', () => {
  it('closes the bar on the 250th tick and opens the next one step later at the last price', async () => {
    vi.useFakeTimers();
    await fetchChartBars({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1m',
      sessionKey: 'live',
      limit: 10,
    });
    const events: ChartLiveStreamEvent[] = [];
    const stop = startSimulatedFeed(
      { subKey: 'k', symbolId: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1m', sessionKey: 'live' },
      (e) => events.push(e),
      () => 0.7,
    );
    vi.advanceTimersByTime(20 * 251);
    stop();
    vi.advanceTimersByTime(1000);
    vi.useRealTimers();
    expect(events).toHaveLength(251);
    const closed = events[249].event;
    const next = events[250].event;
    expect(events.slice(0, 249).every((e) => e.event.type === 'BarUpdated')).toBe(true);
    expect(closed.type).toBe('BarClosed');
    expect(next.bar.time - closed.bar.time).toBe(60000);
    expect(next.bar.open).toBe(closed.bar.close);
    expect(next.bar.volume).toBeCloseTo(0.7 * 8, 12);
    expect(events[0].indicatorPoints).toEqual([]);
  });
});

describe('preview symbols and sources', () => {
  it('finds AAPL by its Chinese name and filters by market', async () => {
    expect((await searchLocalSymbols('苹果')).map((s) => s.id)).toEqual(['US:NASDAQ:AAPL']);
    expect((await searchLocalSymbols(' eth ')).map((s) => s.id)).toEqual([
      'CRYPTO:BINANCE:ETHUSDT',
    ]);
    expect((await searchLocalSymbols('', 'CRYPTO')).length).toBe(4);
  });

  it('lists the preset sources as disabled statuses, and refuses configuration', async () => {
    const statuses = await listProviderStatuses();
    expect(statuses).toHaveLength(15);
    expect(statuses[1]).toMatchObject({
      id: 'binance-usdm',
      displayName: 'Binance · USDⓈ-M futures',
      markets: ['CRYPTO'],
      enabled: false,
      chartRoutes: [],
      activeUpstreamStreams: 0,
    });
    await expect(updateProviderConfig({ providerId: 'binance', enabled: true })).rejects.toThrow(
      'Open the desktop app to configure market data.',
    );
  });

  it('trims the proxy and removes it when empty', async () => {
    expect(await setNetworkProxy('  http://127.0.0.1:7890 ')).toBe('http://127.0.0.1:7890');
    expect(await getNetworkProxy()).toBe('http://127.0.0.1:7890');
    expect(await setNetworkProxy('   ')).toBeNull();
    expect(storage.getItem(KEYS.proxy)).toBeNull();
  });
});

describe('preview watchlists', () => {
  it('shows the seeds on a first visit and again after every group is deleted', async () => {
    const seeds = await listWatchlistGroups();
    expect(seeds.map((g) => g.id)).toEqual(['wl-crypto-core', 'wl-us-tech', 'wl-cn-core']);
    for (const g of seeds) await deleteWatchlistGroup(g.id, 'main');
    expect(storage.getItem(KEYS.watchlists)).toBe('[]');
    expect((await listWatchlistGroups()).length).toBe(3);
  });

  it('reads a list that holds only the stress group, or an unreadable one, as the seeds', async () => {
    storage.setItem(
      KEYS.watchlists,
      JSON.stringify([{ id: 'wl-stress-200', name: 's', symbols: [] }]),
    );
    expect((await listWatchlistGroups()).map((g) => g.id)[0]).toBe('wl-crypto-core');
    storage.setItem(KEYS.watchlists, '{not json');
    expect((await listWatchlistGroups()).length).toBe(3);
  });

  it('fails a change when the storage refuses the write', async () => {
    storage.refuseWrites = true;
    await expect(deleteWatchlistGroup('wl-us-tech', 'main')).rejects.toThrow();
  });
});

describe('preview drawings', () => {
  const d = (revision: number, extra: Record<string, unknown> = {}) => ({
    id: 'd1',
    symbolId: 'CRYPTO:BINANCE:BTCUSDT',
    revision,
    ...extra,
  });
  const key = `${KEYS.drawingsPrefix}CRYPTO:BINANCE:BTCUSDT`;

  it('refuses a same-revision change with other content, and takes a newer revision', async () => {
    await previewDrawings.upsert(d(3, { color: 'red' }));
    await expect(previewDrawings.upsert(d(3, { color: 'blue' }))).rejects.toThrow(
      'Drawing revision conflict: d1',
    );
    await previewDrawings.upsert(d(3, { color: 'red' })); // identical: no change
    await previewDrawings.upsert(d(4, { color: 'blue' }));
    expect((await previewDrawings.list('CRYPTO:BINANCE:BTCUSDT'))[0]).toMatchObject({
      revision: 4,
      color: 'blue',
    });
    await expect(previewDrawings.upsert(d(5), 'main', 3)).rejects.toThrow(
      'Drawing revision conflict: d1',
    );
  });

  it('restores a deleted drawing only with a greater revision', async () => {
    await previewDrawings.upsert(d(2));
    await previewDrawings.remove('d1', 'CRYPTO:BINANCE:BTCUSDT', 'main', 2);
    expect(JSON.parse(storage.getItem(key)!).deleted).toEqual({ d1: 2 });
    await expect(previewDrawings.upsert(d(3))).rejects.toThrow('Drawing revision conflict: d1');
    await expect(previewDrawings.upsert(d(2), 'main', null, true)).rejects.toThrow(
      'Drawing revision conflict',
    );
    await previewDrawings.upsert(d(3), 'main', null, true);
    expect(JSON.parse(storage.getItem(key)!).deleted).toEqual({});
  });

  it('keeps every drawing when a clear misses one expected revision', async () => {
    await previewDrawings.upsert(d(1));
    await previewDrawings.upsert({ ...d(1), id: 'd2' });
    await expect(
      previewDrawings.clear('CRYPTO:BINANCE:BTCUSDT', 'main', { d1: 1 }),
    ).rejects.toThrow('Drawing revision conflict: CRYPTO:BINANCE:BTCUSDT');
    expect((await previewDrawings.list('CRYPTO:BINANCE:BTCUSDT')).length).toBe(2);
    expect(await previewDrawings.clear('CRYPTO:BINANCE:BTCUSDT', 'main', { d1: 1, d2: 1 })).toBe(2);
  });

  it('reorders by the given ids, unknown ones last, and refuses mixed batches', async () => {
    await previewDrawings.upsertBatch(['a', 'b', 'c'].map((id) => ({ ...d(1), id })));
    await previewDrawings.reorder('CRYPTO:BINANCE:BTCUSDT', ['c', 'a']);
    expect((await previewDrawings.list('CRYPTO:BINANCE:BTCUSDT')).map((x) => x.id)).toEqual([
      'c',
      'a',
      'b',
    ]);
    await expect(previewDrawings.upsertBatch([d(1), { ...d(1), symbolId: 'X' }])).rejects.toThrow(
      'Drawing batch spans multiple symbols',
    );
  });

  it('fails on an unreadable stored value and reads the older bare-list form', async () => {
    storage.setItem(key, '{oops');
    await expect(previewDrawings.list('CRYPTO:BINANCE:BTCUSDT')).rejects.toThrow();
    storage.setItem(key, JSON.stringify([d(7)]));
    expect((await previewDrawings.list('CRYPTO:BINANCE:BTCUSDT'))[0].revision).toBe(7);
  });
});

describe('preview records', () => {
  it('keeps the newest 300 journal entries by opening time', async () => {
    storage.setItem(
      KEYS.journal,
      JSON.stringify(
        Array.from({ length: 300 }, (_, i) => ({ id: `e${i}`, openedAtMs: 1000 + (300 - i) })),
      ),
    );
    await journal.upsert({ id: 'new', openedAtMs: 5000 });
    const stored = JSON.parse(storage.getItem(KEYS.journal)!);
    expect(stored).toHaveLength(300);
    expect(stored[0].id).toBe('new');
    expect(stored.some((e: { id: string }) => e.id === 'e299')).toBe(false);
    expect((await journal.list()).length).toBe(200);
  });

  it('normalises the plan account profile when saving and reading', async () => {
    expect(await getPlanAccountProfile()).toEqual({
      equity: 10000,
      currency: 'USD',
      maxRiskPct: 2,
    });
    expect(
      await savePlanAccountProfile({ equity: 1234.567, currency: ' eur ', maxRiskPct: 250 }),
    ).toEqual({
      equity: 1234.57,
      currency: 'EUR',
      maxRiskPct: 100,
    });
    storage.setItem(
      KEYS.planAccountProfile,
      JSON.stringify({ equity: 50, currency: '', maxRiskPct: -1 }),
    );
    expect(await getPlanAccountProfile()).toEqual({ equity: 50, currency: 'USD', maxRiskPct: 2 });
  });

  it('filters template items to valid instances and puts a saved template first', async () => {
    storage.setItem(
      KEYS.indicatorTemplates,
      JSON.stringify([
        {
          id: 't1',
          name: 'old',
          items: [
            { instanceId: 'a', kind: 'SMA', visible: true, params: {} },
            { instanceId: 'b', kind: 'CUSTOM:x', visible: true, params: {} },
            { instanceId: 'c', kind: 'EMA', visible: 'yes', params: {} },
          ],
        },
        { id: 5, name: 'bad', items: [] },
      ]),
    );
    const listed = await indicatorTemplates.list();
    expect(listed.map((t) => [t.id, t.items.map((i) => i.instanceId), t.updatedAtMs])).toEqual([
      ['t1', ['a'], 0],
    ]);
    await indicatorTemplates.save('t2', '  mine ', []);
    expect((await indicatorTemplates.list()).map((t) => [t.id, t.name])).toEqual([
      ['t2', 'mine'],
      ['t1', 'old'],
    ]);
  });

  it('keeps drawing templates one per kind and name, and takes in those an older build kept', async () => {
    const older = '{"color":"#111111","lineWidth":2,"visibleTimeframes":["1h"]}';
    storage.setItem('nuvor.drawingTemplate.v1.Rect.default', older);
    const backend = { list: listDrawingTemplates, save: saveDrawingTemplate };
    expect(await migrateBrowserTemplates(storage, backend)).toEqual({ moved: 1, failed: 0 });
    expect(storage.getItem('nuvor.drawingTemplate.v1.Rect.default')).toBeNull();
    await saveDrawingTemplate('Fib', 'wide', '{"a":1}');
    await saveDrawingTemplate(' Fib ', '', '{"a":2}');
    await saveDrawingTemplate('Fib', 'wide', '{"a":3}');
    const listed = async () =>
      ((await listDrawingTemplates()) as { kind: string; name: string; payloadJson: string }[]).map(
        (r) => [r.kind, r.name, r.payloadJson],
      );
    expect(await listed()).toEqual([
      ['Fib', '', '{"a":2}'],
      ['Fib', 'wide', '{"a":3}'],
      ['Rect', '', older],
    ]);
    await deleteDrawingTemplate('Fib', 'wide');
    await deleteDrawingTemplate('Fib', 'gone');
    expect(await listed()).toEqual([
      ['Fib', '', '{"a":2}'],
      ['Rect', '', older],
    ]);
  });

  it('keeps one active workspace layout', async () => {
    await workspaceLayouts.save({ id: 'a', name: 'A', isActive: true, updatedAtMs: 1 });
    await workspaceLayouts.save({ id: 'b', name: 'B', isActive: true, updatedAtMs: 2 });
    expect((await workspaceLayouts.list()).map((l) => [l.id, l.isActive])).toEqual([
      ['b', true],
      ['a', false],
    ]);
    await workspaceLayouts.setActive('a');
    expect((await workspaceLayouts.list()).map((l) => [l.id, l.isActive])).toEqual([
      ['b', false],
      ['a', true],
    ]);
  });
});
