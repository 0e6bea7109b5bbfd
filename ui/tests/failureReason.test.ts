// The core's failure texts read for the network trouble they show: the texts libcurl, the
// WebSocket layer, the CONNECT tunnel, the hub and the dispatcher really produce, each named in
// the user's language with what to try, the core's text kept as the detail.

import { describe, expect, it } from 'vitest';
import { translate, type TextParams } from '../src/locale/locale';
import { explainFailure, troubleOf, type Trouble } from '../src/views/common/failureReason';
import { feedReason, feedTooltip } from '../src/views/chart/paneText';

const NET = 'upstream network error: ';

describe('the trouble a core text shows', () => {
  it.each<[string, Trouble | null, string]>([
    // libcurl 7.88 (the hub's Network kind wraps them)
    [`${NET}Could not resolve host: api.binance.com`, 'dns', 'api.binance.com'],
    [
      `${NET}Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server`,
      'refused',
      '127.0.0.1',
    ],
    [`${NET}Could not resolve proxy: proxy.lan`, 'proxy', 'proxy.lan'],
    [`${NET}Received HTTP code 407 from proxy after CONNECT`, 'proxy', ''],
    [`${NET}SSL certificate problem: self-signed certificate`, 'tls', ''],
    ['upstream request timed out', 'timeout', ''],
    // the WebSocket layer: Asio's texts and the CONNECT tunnel's
    [`${NET}WebSocket: Host not found (authoritative)`, 'dns', ''],
    [`${NET}WebSocket: Network is unreachable`, 'offline', ''],
    [`${NET}WebSocket: Connection refused`, 'refused', ''],
    [`${NET}WebSocket: proxy CONNECT failed: HTTP/1.1 502 Bad Gateway`, 'proxy', ''],
    [`${NET}Yahoo WS: proxy closed connection before CONNECT response`, 'proxy', ''],
    // the dispatcher
    ['Command list_drawings not found', 'missingCommand', ''],
    // nothing the network explains
    [`${NET}Market API returned HTTP 500 Internal Server Error`, null, ''],
    ["provider 'binance' is disabled in settings", null, ''],
  ])('%s', (text, kind, host) => {
    const found = troubleOf(text);
    expect(found?.kind ?? null).toBe(kind);
    if (found) expect(found.host).toBe(host);
  });

  it('calls a name that cannot be looked up while the page is offline no network at all', () => {
    expect(troubleOf(`${NET}Could not resolve host: x.com`, { online: false })?.kind).toBe(
      'offline',
    );
  });

  it('names a refused connection at the proxy in force as the proxy down', () => {
    const text = `${NET}Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server`;
    expect(troubleOf(text, { proxy: 'http://127.0.0.1:9' })?.kind).toBe('proxyDown');
    expect(troubleOf(text, { proxy: 'http://user:pw@127.0.0.1:9/' })?.kind).toBe('proxyDown');
    expect(troubleOf(text, { proxy: 'http://127.0.0.1:7890' })?.kind).toBe('refused');
  });
});

describe('a failure in the user language', () => {
  const tr = (locale: 'zh' | 'en') => (k: string, p?: TextParams) => translate(locale, k, p);

  it('says what failed first, the reason and what to try next, the core text as the detail', () => {
    const e = new Error(`${NET}Could not resolve host: stream.binance.com`);
    const zh = explainFailure('实时更新不可用。', e, {
      source: 'Binance',
      locale: 'zh',
      t: tr('zh'),
      online: true,
    });
    expect(zh).toEqual({
      text: '实时更新不可用。找不到服务器地址 stream.binance.com。请检查网络连接；如果所在网络无法访问 Binance，请在 设置 → 数据源 → 网络代理 中设置代理。',
      detail: e.message,
      trouble: 'dns',
    });
    const en = explainFailure('Live updates are not available.', e, {
      source: 'Binance',
      locale: 'en',
      t: tr('en'),
      online: false,
    });
    expect(en.text).toBe(
      'Live updates are not available. There is no network connection: check that this computer is online.',
    );
  });

  it('opens the feed pill on what failed, in the user language', () => {
    const live = {
      status: 'STALE' as const,
      latencyMs: null,
      errorMsg: 'Command subscribe_live_chart_stream not found',
      failure: {
        part: 'live' as const,
        error: new Error('Command subscribe_live_chart_stream not found'),
      },
    };
    const r = feedReason(live, 'CRYPTO:BINANCE:BTCUSDT', 'zh', tr('zh'), 'Ctrl+K');
    expect(r.text).toBe('实时更新不可用。当前版本的程序尚不支持此功能。');
    expect(r.detail).toBe(live.errorMsg);
    expect(r.connectMarket).toBeUndefined();
    expect(feedTooltip(live, tr('en'))).toBe(
      'Live updates are not available. (Command subscribe_live_chart_stream not found)',
    );
    const load = {
      status: 'ERROR' as const,
      latencyMs: null,
      errorMsg: 'x',
      failure: { part: 'load' as const, error: new Error(`${NET}Could not resolve host: h`) },
    };
    const l = feedReason(load, 'US:NASDAQ:AAPL', 'en', tr('en'), 'Ctrl+K');
    expect(l.text.startsWith('This chart could not be loaded. The server name h could not')).toBe(
      true,
    );
    expect([l.connectMarket, l.network]).toEqual(['US', true]);
  });
});
