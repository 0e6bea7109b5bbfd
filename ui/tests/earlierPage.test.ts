import { readFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { afterEach, describe, expect, it } from 'vitest';
import { fetchEarlierChartPage, snapshotSessionBars } from '../src/core/chart';
import { entry, kxb1, kxc1, kxi1, kxp1 } from './packetFixtures';
import { calls, leaveShell, shellAnswering } from './fakeBridge';

afterEach(leaveShell);

const buffer = (bytes: Uint8Array) => bytes.slice().buffer;

describe('earlier chart pages from the core', () => {
  it('asks for compression, inflates a compressed indicator block and decodes it', async () => {
    const block = kxc1([kxi1({ barCount: 2, meta: [entry('sma_20_close', 'value')] })]);
    const page = kxp1({
      bars: kxb1(2),
      indicator: new Uint8Array(deflateSync(block)),
      flags: 3,
      before: 1_700_000_000_000n,
      reason: 2,
      meta: '{"fromCache":true}',
    });
    shellAnswering({ fetch_earlier_chart_page: () => buffer(page) });
    const result = await fetchEarlierChartPage({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1m',
    });
    expect(calls[0]).toEqual([
      'fetch_earlier_chart_page',
      {
        symbolId: 'CRYPTO:BINANCE:BTCUSDT',
        timeframe: '1m',
        limit: 3000,
        adjustment: 'NONE',
        sessionKey: 'main-pane',
        background: false,
        lookahead: 0,
        acceptCompression: true,
      },
    ]);
    expect(result.bars.count).toBe(2);
    expect(result.meta).toMatchObject({ fromCache: true, reportedVolumes: [] });
    expect(result.byteLength).toBe(page.length);
    expect(result.page).toMatchObject({ prefix: true, before: 1_700_000_000_000, reason: 2 });
    expect(result.page!.indicators.map((s) => Array.from(s.series[0].values))).toEqual([
      [0.5, 1.5],
    ]);
  });

  it('inflates and decodes the compressed page the core wrote', async () => {
    // testdata/packets/page_compressed.bin: a daily chart of flat bars (close 100) with SMA 2
    // to 7, paged back by 200 bars; its indicator block is a zlib stream (flags bit 1).
    const golden = new Uint8Array(
      readFileSync(new URL('../../testdata/packets/page_compressed.bin', import.meta.url)),
    );
    shellAnswering({ fetch_earlier_chart_page: () => buffer(golden) });
    const result = await fetchEarlierChartPage({ symbolId: 'US:NASDAQ:AAPL', timeframe: '1d' });
    const day = 86_400_000;
    const first = 1_704_067_200_000 + 205 * day;
    expect(result.bars.count).toBe(200);
    expect([result.bars.timestamps[0], result.bars.timestamps[199]]).toEqual([
      first,
      first + 199 * day,
    ]);
    expect([result.bars.closes[0], result.bars.volumes[0]]).toEqual([100, 1205]);
    expect(result.page).toMatchObject({ prefix: true, before: first + 200 * day, reason: 0 });
    expect(result.meta).toMatchObject({ providerId: 'alpha' });
    const items = result.page!.indicators;
    expect(items.map((s) => s.barCount)).toEqual([201, 202, 203, 204, 205, 205]);
    items.forEach((item, k) => {
      const period = k + 2;
      expect(item.series).toHaveLength(1);
      expect(item.series[0].valueRef).toBe(`indicator:${item.series[0].specHash}:value`);
      const values = Array.from(item.series[0].values);
      expect(values.slice(0, period - 1).every(Number.isNaN)).toBe(true);
      expect(values.slice(period - 1).every((v) => v === 100)).toBe(true);
    });
  });

  it('turns a rejection into a chart load failure', async () => {
    shellAnswering({
      fetch_earlier_chart_page: () => {
        throw { code: 'HISTORY', message: 'no more history', retryAfterMs: null };
      },
    });
    await expect(
      fetchEarlierChartPage({ symbolId: 'US:NASDAQ:AAPL', timeframe: '5m' }),
    ).rejects.toMatchObject({ name: 'ChartLoadFailure', code: 'HISTORY' });
  });
});

describe('session snapshots from the core', () => {
  it('asks for the last bar metadata only for intraday symbols outside crypto', async () => {
    shellAnswering({
      snapshot_session_bars: () => buffer(kxb1(1, 3 + 4 * 9)),
      fetch_last_bar_meta: () => ({ providerId: 'yahoo' }),
    });
    const us = await snapshotSessionBars('p', 'US:NASDAQ:AAPL', '5m');
    expect([us.bars.marketRevision, us.meta?.providerId]).toEqual([9, 'yahoo']);
    const daily = await snapshotSessionBars('p', 'US:NASDAQ:AAPL', '1d');
    const crypto = await snapshotSessionBars('p', 'CRYPTO:BINANCE:BTCUSDT', '5m');
    expect([daily.meta, crypto.meta]).toEqual([null, null]);
    expect(calls.map(([cmd]) => cmd)).toEqual([
      'snapshot_session_bars',
      'fetch_last_bar_meta',
      'snapshot_session_bars',
      'snapshot_session_bars',
    ]);
  });
});
