// Claims of a working connection wait on the core's connection checks: the proxy's "Apply &
// Test" passes only when a check through the proxy passed and says what failed otherwise;
// onboarding says "connected" only after a check of a switched-on source passed; the cards and
// the key guide offer only the providers the core reports. The checks are read from scripted
// status readings on a clock the test moves.

import { describe, expect, it } from 'vitest';
import type { ProviderStatus } from '../src/core/types';
import { translate, type TextParams } from '../src/locale/locale';
import { onboardingFailure, proxyNotice } from '../src/views/settings/checkTexts';
import {
  awaitChecks,
  fullCheck,
  proxiedSources,
  restCheck,
  type CheckDeps,
} from '../src/views/settings/connectionCheck';
import { guideOffered, guideSections } from '../src/views/settings/keyGuide';
import { checkConnected, offeredCards } from '../src/views/settings/onboarding';
import { readSourceStatus, type SourceStatus } from '../src/views/settings/sourcesModel';
import { providerStatus } from './providerStatus';

const tr = (locale: 'zh' | 'en') => (k: string, p?: TextParams) => translate(locale, k, p);

type Conn = ProviderStatus['connection'];
const src = (id: string, connection: Conn, over: Partial<ProviderStatus> = {}): SourceStatus =>
  readSourceStatus(
    providerStatus({ id, connection, endpointUrl: `https://${id}.example.com`, ...over }),
  );
const checking: Conn = { state: 'checking', error: null };
const healthy = (ms: number): Conn => ({ state: 'healthy', latencyMs: ms, error: null });
const down = (error: string | null): Conn =>
  error === null ? { state: 'timedOut', error: null } : { state: 'disconnected', error };

/** Scripted readings, one per call (the last repeated), on a clock moved by each sleep. */
function script(readings: SourceStatus[][]): CheckDeps & { reads: number; clock: number } {
  const d = {
    reads: 0,
    clock: 0,
    list: async () => readings[Math.min(d.reads++, readings.length - 1)],
    sleep: async (ms: number) => void (d.clock += ms),
    now: () => d.clock,
  };
  return d;
}

const REFUSED =
  "upstream network error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";

describe('the proxy test', () => {
  const PROXY = 'http://127.0.0.1:9';
  const run = async (readings: SourceStatus[][], locale: 'zh' | 'en' = 'en') => {
    const deps = script(readings);
    const outcome = await awaitChecks(proxiedSources, fullCheck, deps);
    return { notice: proxyNotice(outcome, PROXY, locale, tr(locale)), deps };
  };

  it('fails with the proxy named when nothing listens at its address', async () => {
    const { notice, deps } = await run([
      [src('binance', checking)],
      [src('binance', checking)],
      [src('binance', down(REFUSED))],
    ]);
    expect(deps.reads).toBe(3);
    expect(notice.error).toBe(true);
    expect(notice.text).toBe(
      'The proxy is set to http://127.0.0.1:9, but the connection check through it failed (Binance · Spot). Nothing answers at the network proxy 127.0.0.1 port 9. Start the proxy tool, or correct its address or choose Direct under In-App Network Proxy (HTTP & WebSocket).',
    );
    expect(notice.text).not.toContain('Proxy active');
    expect(notice.detail).toBe(REFUSED);
  });

  it('passes on the first source whose check through the proxy passed', async () => {
    const { notice } = await run(
      [
        [src('us-equities', checking), src('binance', checking)],
        [src('us-equities', down('upstream request timed out')), src('binance', healthy(84.4))],
      ],
      'zh',
    );
    expect(notice).toEqual({
      text: '代理已生效：http://127.0.0.1:9（立即作用于 HTTP 与 WebSocket）通过代理的连接检测已通过：Binance · 现货 · 84 ms。',
      detail: null,
      error: false,
    });
  });

  it('does not count sources that go around the proxy, and says so when none is left', async () => {
    const bridge = src('bridge-crypto', healthy(1), { endpointUrl: 'http://127.0.0.1:8787' });
    const loopback = src('binance', healthy(1), { endpointUrl: 'http://localhost:9000' });
    const off = src('okx', healthy(1), { enabled: false });
    const { notice } = await run([[bridge, loopback, off]]);
    expect(notice).toEqual({
      text: 'The proxy is set to http://127.0.0.1:9. It is not tested yet: no data source outside this computer is switched on.',
      detail: null,
      error: false,
    });
  });

  it('tells HTTP that passed from a stream that failed, and gives up waiting at the limit', async () => {
    const stream = src('okx', {
      state: 'streamUnavailable',
      latencyMs: 140,
      error: 'upstream network error: WebSocket: proxy CONNECT failed: HTTP/1.1 403 Forbidden',
    });
    const { notice } = await run([[stream]]);
    expect(notice.error).toBe(true);
    expect(
      notice.text.startsWith(
        'HTTP passes through the proxy (OKX · Spot), but its WebSocket check failed. The network proxy could not reach OKX · Spot.',
      ),
    ).toBe(true);
    const { notice: late, deps } = await run([[src('binance', checking)]]);
    expect(deps.clock).toBeGreaterThanOrEqual(60_000);
    expect(late.error).toBe(false);
    expect(late.text).toContain('has not finished');
  });
});

describe('onboarding', () => {
  const connected = { symbolId: 'CRYPTO:BINANCE:BTCUSDT', providers: ['binance', 'us-equities'] };

  it('is connected once a REST check of a switched-on source passed, opening its card', async () => {
    const deps = script([
      [src('binance', checking), src('us-equities', checking)],
      [
        src('binance', down('upstream request timed out')),
        src('us-equities', { state: 'checkingStream', latencyMs: 40 }),
      ],
    ]);
    expect(await checkConnected(connected, deps)).toMatchObject({ symbolId: 'US:NASDAQ:NVDA' });
  });

  it('is not connected when every check failed, and says why in the user language', async () => {
    const offline = 'upstream network error: Could not resolve host: api.binance.com';
    const deps = script([
      [
        src('binance', down(offline)),
        src('us-equities', down(null)),
        src('cn-equities', healthy(5)),
      ],
    ]);
    const checked = await checkConnected(connected, deps);
    expect(checked.symbolId).toBeNull();
    const n = onboardingFailure(checked.outcome, 'zh', tr('zh'));
    expect(n.text).toBe(
      '市场已开启，但都无法连接。找不到服务器地址 api.binance.com。请检查网络连接；如果所在网络无法访问 Binance · 现货，请在 设置 → 数据源 → 网络代理 中设置代理。',
    );
    expect(n.detail).toBe(offline);
  });

  it('offers only the cards whose providers the core reports, with those providers', () => {
    const cards = offeredCards([
      src('binance', null),
      src('cn-equities', null),
      src('other', null),
    ]);
    expect(cards.map((c) => [c.card.market, c.present.map((s) => s.id)])).toEqual([
      ['CRYPTO', ['binance']],
      ['CN', ['cn-equities']],
    ]);
    expect(offeredCards([])).toEqual([]);
  });
});

describe('the key guide', () => {
  it.each([
    [[], ['OVERVIEW', 'PROXY_FAQ', 'SECURITY'], false],
    [['us-equities'], ['OVERVIEW', 'PROXY_FAQ', 'SECURITY'], false],
    [['us-finnhub'], ['OVERVIEW', 'FINNHUB', 'PROXY_FAQ', 'SECURITY'], true],
    [['us-alpaca', 'us-finnhub'], ['OVERVIEW', 'FINNHUB', 'ALPACA', 'PROXY_FAQ', 'SECURITY'], true],
  ])('with %j offers %j (guide offered: %s)', (ids, sections, offered) => {
    expect(guideSections(new Set(ids))).toEqual(sections);
    expect(guideOffered(new Set(ids))).toBe(offered);
  });
});

describe('what a check waits for', () => {
  it.each([
    ['healthy', 'pass', 'pass'],
    ['checkingStream', 'pending', 'pass'],
    ['streamUnavailable', 'fail', 'pass'],
    ['disconnected', 'fail', 'fail'],
    ['timedOut', 'fail', 'fail'],
    ['retrying', 'pending', 'pending'],
    ['checking', 'pending', 'pending'],
  ])('%s: full check %s, REST check %s', (state, full, rest) => {
    const s = src('x', { state, error: null });
    expect([fullCheck(s), restCheck(s)]).toEqual([full, rest]);
  });
});
