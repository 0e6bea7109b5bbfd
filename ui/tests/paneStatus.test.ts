// What a pane takes from the core and says about it: metadata readers, failed loads in the
// user's language, commands the core lacks, live streams that
// cannot start and the platform's shortcut names.

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  commandAvailable,
  commandMissing,
  probeCommand,
  resetAvailability,
} from '../src/core/availability';
import { ChartLoadFailure } from '../src/core/chartLoadFailure';
import { bandsAsTimes, readBarFetchMeta } from '../src/core/chartMeta';
import { subscribeLiveChartStream } from '../src/core/live';
import { translate, type TextParams } from '../src/locale/locale';
import { loadFailureView, feedLabel, feedTooltip } from '../src/views/chart/paneText';
import { keyLabel } from '../src/views/shell/keys';
import { candleStyleLabel, CANDLE_STYLES } from '../src/views/shell/CandleMenu';
import { calls, callbacks, leaveShell, shellAnswering } from './fakeBridge';

beforeEach(() => resetAvailability());
afterEach(leaveShell);

describe('fetch metadata readers', () => {
  it.each([
    ['null reply', null, null],
    ['an array', [], null],
    [
      'pairs that are not [time, volume] numbers are left out',
      { reportedVolumes: [[1, 2], [3, null], ['4', 5], [6], [7, 8, 9], { 10: 11 }] },
      { reportedVolumes: [[1, 2]] },
    ],
    [
      'bands with bad indices or kinds are left out',
      {
        sessionBands: [
          { startIndex: 0, endIndex: 2, kind: 'PRE' },
          { startIndex: 3, endIndex: 1, kind: 'POST' },
          { startIndex: -1, endIndex: 1, kind: 'POST' },
          { startIndex: 1.5, endIndex: 2, kind: 'POST' },
          { startIndex: 1, endIndex: 2 },
        ],
      },
      { sessionBands: [{ startIndex: 0, endIndex: 2, kind: 'PRE' }] },
    ],
    ['a missing notice is null', { cacheNotice: 5 }, { cacheNotice: null }],
  ])('%s', (_, value, expected) => {
    const meta = readBarFetchMeta(value);
    if (expected === null) expect(meta).toBeNull();
    else expect(meta).toMatchObject(expected);
  });

  it('counts bands over the bar list, cutting or dropping those past its end', () => {
    const times = [100, 200, 300, 400];
    expect(
      bandsAsTimes(
        [
          { startIndex: 0, endIndex: 1, kind: 'PRE' },
          { startIndex: 3, endIndex: 9, kind: 'POST' },
          { startIndex: 4, endIndex: 5, kind: 'OVERNIGHT' },
        ],
        times,
      ),
    ).toEqual([
      { kind: 'PRE', startMs: 100, endMs: 200 },
      { kind: 'POST', startMs: 400, endMs: 400 },
    ]);
    expect(bandsAsTimes([{ startIndex: 0, endIndex: 0, kind: 'PRE' }], [])).toEqual([]);
  });
});

describe('a failed load in the user language', () => {
  const view = (error: unknown, symbol: string, locale: 'zh' | 'en') =>
    loadFailureView(error, symbol, locale, (k, p) => translate(locale, k, p), 'Ctrl+K');
  const missing = new ChartLoadFailure(
    "adapter not found for id 'CRYPTO:BINANCE:BTCUSDT'",
    'MARKET_DATA',
    null,
  );
  const disabled = new ChartLoadFailure(
    "provider 'us-equities' is disabled in settings",
    'SOURCE_DISABLED',
    null,
  );
  it.each([
    [missing, 'CRYPTO:BINANCE:BTCUSDT', 'en', 'No market data source is available for Binance'],
    [missing, 'CRYPTO:BINANCE:BTCUSDT', 'zh', 'Binance · 现货 没有可用的行情数据源'],
    [disabled, 'US:NASDAQ:AAPL', 'en', 'The market data source for Yahoo Finance is switched off'],
    [disabled, 'US:NASDAQ:AAPL', 'zh', 'Yahoo Finance 的行情数据源已关闭'],
  ] as const)('names the source and what to do (%#)', (error, symbol, locale, start) => {
    const v = view(error, symbol, locale);
    expect(v.text).toContain(start);
    expect(v.text).toContain('Ctrl+K');
    expect(v.detail).toBe(error.message);
    if (locale === 'zh') expect(v.text).not.toMatch(/No market|switched off|Switch to/);
  });

  it.each([
    ['RATE_LIMITED', "rate limited by provider 'us-equities'", 'Yahoo Finance 暂时限制了请求次数'],
    ['NETWORK', 'upstream network error: connection reset', '暂时无法连接 美股'],
  ])('says that a %s source is retried, with the core text below', (code, message, start) => {
    const v = view(new ChartLoadFailure(message, code, 30000), 'US:NASDAQ:AAPL', 'zh');
    expect(v.text.startsWith(start)).toBe(true);
    expect(v.detail).toBe(message);
  });

  it.each([
    [
      'zh',
      'upstream network error: Could not resolve host: api.binance.com',
      '此图表未能载入。找不到服务器地址 api.binance.com。请检查网络连接；如果所在网络无法访问 Binance · 现货，请在 设置 → 数据源 → 网络代理 中设置代理。图表会自动重试。',
    ],
    [
      'en',
      "upstream network error: Failed to connect to 127.0.0.1 port 7890 after 0 ms: Couldn't connect to server",
      'This chart could not be loaded. Nothing answers at 127.0.0.1 port 7890. Start the proxy tool or local bridge that should answer there, or choose Direct under Settings → Data Sources → Network Proxy. The chart tries again by itself.',
    ],
    [
      'en',
      'upstream request timed out',
      'This chart could not be loaded. Binance · Spot did not answer in time. Check the network connection, or the proxy under Settings → Data Sources → Network Proxy. The chart tries again by itself.',
    ],
  ] as const)(
    'names network trouble the core text shows, with what to try (%s)',
    (locale, message, text) => {
      const v = view(
        new ChartLoadFailure(message, 'NETWORK', 30000),
        'CRYPTO:BINANCE:BTCUSDT',
        locale,
      );
      expect(v).toEqual({ text, detail: message, connectMarket: 'CRYPTO', network: true });
    },
  );

  it('says any other failure in the user language first, the core text as its detail', () => {
    for (const [locale, text] of [
      ['zh', '此图表未能载入。'],
      ['en', 'This chart could not be loaded.'],
    ] as const) {
      const e = new ChartLoadFailure('bad symbol text', 'LOAD', null);
      expect(view(e, 'US:NASDAQ:AAPL', locale)).toEqual({ text, detail: e.message });
      const missing = view(
        new Error('Command fetch_bars_binary not found'),
        'US:NASDAQ:AAPL',
        locale,
      );
      expect(missing.text.startsWith(text)).toBe(true);
      expect(missing.text.length).toBeGreaterThan(text.length);
      expect(missing.detail).toBe('Command fetch_bars_binary not found');
    }
  });
});

describe('feed labels', () => {
  it('has a text of its own in each language for every status', () => {
    for (const locale of ['zh', 'en'] as const) {
      const t = (k: string, p?: TextParams) => translate(locale, k, p);
      const labels = (['LOADING', 'LIVE', 'POLL', 'SIM', 'QUIET', 'STALE', 'ERROR'] as const).map(
        (s) => feedLabel(s, t),
      );
      for (const l of labels) expect(l).not.toMatch(/\./);
      expect(new Set(labels).size).toBe(labels.length);
    }
    const t = (k: string, p?: TextParams) => translate('en', k, p);
    expect(feedTooltip({ status: 'STALE', latencyMs: 12.34, errorMsg: 'no stream' }, t)).toBe(
      'no stream · Chart snapshot loaded in 12.3 ms',
    );
  });

  it('names every candle style by its dictionary text, none by its raw name', () => {
    for (const locale of ['zh', 'en'] as const)
      for (const s of CANDLE_STYLES) {
        const label = candleStyleLabel(s, (k) => translate(locale, k));
        expect(label).not.toBe(s);
        expect(label).not.toMatch(/^(settings|shell)\./);
      }
  });
});

describe('commands the core lacks', () => {
  it('a probe marks a command absent only on the not-found answer', async () => {
    shellAnswering({ save_workspace_layout: () => Promise.reject('missing argument layout') });
    expect(commandAvailable('save_workspace_layout')).toBe(false);
    expect(await probeCommand('save_workspace_layout')).toBe(true);
    expect(await probeCommand('open_detached_window')).toBe(false);
    expect(commandAvailable('save_workspace_layout')).toBe(true);
    expect(commandMissing('open_detached_window')).toBe(true);
    // Asked once.
    await probeCommand('open_detached_window');
    expect(calls.map(([cmd]) => cmd)).toEqual(['save_workspace_layout', 'open_detached_window']);
  });

  it('a live stream that cannot start gives its channel callbacks back', async () => {
    shellAnswering({});
    await expect(
      subscribeLiveChartStream(
        { subKey: 'main:pane-1', symbolId: 'US:NASDAQ:AAPL', timeframe: '1d' },
        () => {},
        () => {},
      ),
    ).rejects.toThrow('Command subscribe_live_chart_stream not found');
    expect(callbacks.size).toBe(0);
  });
});

describe('shortcut labels', () => {
  it.each([
    ['⌘K', 'Ctrl+K', '⌘K'],
    ['⌘⇧S', 'Ctrl+Shift+S', '⌘⇧S'],
    ['Tab / ⇧Tab', 'Tab / Shift+Tab', 'Tab / ⇧Tab'],
    ['Alt+Enter', 'Alt+Enter', 'Alt+Enter'],
  ])('%s', (keys, elsewhere, mac) => {
    expect(keyLabel(keys, false)).toBe(elsewhere);
    expect(keyLabel(keys, true)).toBe(mac);
  });
});
