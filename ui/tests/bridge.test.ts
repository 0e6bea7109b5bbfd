// Adding a market API and the local bridge: the texts of every detection outcome, the success
// line, the bridge rows of the manager, the products of the add dialog, and the starter bridge
// program run under python3 on the loopback interface, its replies read as strictly as the core
// reads them.

import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ProviderStatus } from '../src/core/types';
import type { Market } from '../src/market/vocabulary';
import { translate, type TextParams } from '../src/locale/locale';
import {
  ADD_API_PRODUCTS,
  addApiErrorText,
  addedText,
  BRIDGE_PROVIDER,
  bridgeRows,
  productAddress,
  productName,
} from '../src/views/settings/bridge';
import { readSourceStatus, SOURCE_MARKETS } from '../src/views/settings/sourcesModel';
import { providerStatus } from './providerStatus';

const en = (key: string, params?: TextParams) => translate('en', key, params);
const zh = (key: string, params?: TextParams) => translate('zh', key, params);

describe('a failed add_market_api', () => {
  // [what the core answered, English text, Chinese text]
  it.each([
    [
      'invalid-address',
      'Enter an HTTPS base URL or a local HTTP address. Put the token in its own field.',
      '请输入 HTTPS 基础地址或本地 HTTP 地址。令牌请填在单独的输入框中。',
    ],
    [
      'unsupported-format',
      'Unrecognized format for this market. Check the API base URL and supported formats.',
      '无法识别该市场的接口格式。请检查 API 基础地址与支持的格式。',
    ],
    [
      'access-denied',
      'Access denied. Check the token and access permissions.',
      '访问被拒绝。请检查令牌与访问权限。',
    ],
    [
      'unreachable',
      'The API is unavailable. Check its address and try again.',
      '该 API 不可用。请检查地址后重试。',
    ],
    [
      'rate-limited',
      'The API rate limit was reached. Try again later.',
      '已达到该 API 的频率限制。请稍后再试。',
    ],
    // Anything else is shown as it comes, in either language.
    ['hub worker stopped', 'hub worker stopped', 'hub worker stopped'],
    ['Unreachable', 'Unreachable', 'Unreachable'],
  ])('%s', (reply, english, chinese) => {
    expect(addApiErrorText(reply, en, [])).toBe(english);
    expect(addApiErrorText(new Error(reply), zh, [])).toBe(chinese);
  });

  it('never shows the token or a half of a key pair, even when the core echoes it', () => {
    const text = addApiErrorText(
      new Error('refused PKTEST123:s3cretHalf and PKTEST123:s3cretHalf'),
      en,
      ['PKTEST123:s3cretHalf', 'PKTEST123', 's3cretHalf'],
    );
    expect(text).toBe('refused *** and ***');
  });
});

describe('an added market API', () => {
  it.each([
    ['binance', 'en', 'Enabled the Binance · Spot market API.'],
    ['okx-swap', 'zh', '已启用 OKX · 永续合约 行情 API。'],
    ['us-finnhub', 'en', 'Enabled the Finnhub US WebSocket market API.'],
    ['bridge-us', 'en', 'Enabled the Localhost Bridge (Python / AkShare / Custom) market API.'],
  ] as const)('%s names the recognised source (%s)', (id, locale, text) => {
    const status = providerStatus({
      id,
      displayName: 'Localhost Bridge (Python / AkShare / Custom)',
    });
    expect(addedText(status, locale, locale === 'en' ? en : zh)).toBe(text);
  });
});

// The core's own replies (testdata/replies/, written by its add_market_api tests): the status of
// the source it enabled, and each refusal it can answer.
describe("the core's add_market_api replies", () => {
  const dir =
    process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
  const golden = (name: string): unknown =>
    JSON.parse(readFileSync(`${dir.replace(/\/?$/, '/')}${name}`, 'utf8'));

  it('an enabled source reads as a status the manager lists and names', () => {
    const status = golden('add_market_api.json') as ProviderStatus;
    const read = readSourceStatus(status);
    expect(read.id).toBe(status.id);
    expect(read.enabled).toBe(true);
    // The core's "us-equities" is named by the interface's own table of preset sources.
    expect(status.id).toBe('us-equities');
    expect(addedText(status, 'en', en)).toBe('Enabled the Yahoo Finance market API.');
  });

  it('every refusal the core answers has its own text in both languages', () => {
    const refusals = golden('add_market_api_refusals.json') as string[];
    expect(refusals.length).toBeGreaterThan(0);
    for (const code of refusals) {
      for (const t of [en, zh]) {
        const text = addApiErrorText(new Error(code), t, []);
        expect(text).not.toBe(code);
        expect(text.length).toBeGreaterThan(0);
      }
    }
  });
});

describe('the bridge rows', () => {
  const bridge = (id: string, market: Market, over: Partial<ProviderStatus> = {}) =>
    readSourceStatus(
      providerStatus({
        id,
        markets: [market],
        chartRoutes: [{ market, exchange: 'BRIDGE', selected: false, selectable: true }],
        presetEndpoint: null,
        ...over,
      }),
    );

  it('list every market, crypto first, each bridge endpoint once, and nothing else', () => {
    const statuses = [
      bridge('bridge-cn', 'CN', { endpointUrl: 'http://127.0.0.1:8787', enabled: true }),
      readSourceStatus(providerStatus({ id: 'us-equities' })),
      bridge('bridge-us', 'US', {
        endpointUrl: 'http://localhost:9000',
        enabled: false,
        savedEndpoints: [
          { endpointUrl: 'http://localhost:9000', hasApiKey: false },
          { endpointUrl: 'http://127.0.0.2:8787', hasApiKey: true },
        ],
      }),
      bridge('bridge-crypto', 'CRYPTO', { endpointUrl: 'http://[::1]:8787', enabled: true }),
      // Never configured: no address to list.
      bridge('bridge-cn', 'US', { endpointUrl: null }),
    ];
    expect(bridgeRows(statuses).map((r) => [r.market, r.status.id, r.url, r.active])).toEqual([
      ['CRYPTO', 'bridge-crypto', 'http://[::1]:8787', true],
      ['US', 'bridge-us', 'http://localhost:9000', false],
      ['US', 'bridge-us', 'http://127.0.0.2:8787', false],
      ['CN', 'bridge-cn', 'http://127.0.0.1:8787', true],
    ]);
    expect(bridgeRows(statuses).every((r) => r.bridge && !r.preset)).toBe(true);
  });

  it('are none when no bridge is configured', () => {
    expect(bridgeRows([readSourceStatus(providerStatus())])).toEqual([]);
  });
});

describe('the products of the add dialog', () => {
  it('are the providers the core probes for the market, its bridge last', () => {
    expect(ADD_API_PRODUCTS.US).toEqual([
      'us-equities',
      'us-eastmoney',
      'us-finnhub',
      'us-alpaca',
      'bridge-us',
    ]);
    expect(ADD_API_PRODUCTS.CN).toEqual(['cn-equities', 'bridge-cn']);
    expect(ADD_API_PRODUCTS.CRYPTO).toHaveLength(11);
    for (const m of SOURCE_MARKETS) expect(ADD_API_PRODUCTS[m].at(-1)).toBe(BRIDGE_PROVIDER[m]);
  });

  it('fill in the public address of a preset, none for a bridge', () => {
    expect(productAddress('binance-usdm')).toBe('https://fapi.binance.com');
    expect(productAddress('us-alpaca')).toBe('https://data.alpaca.markets');
    expect(productAddress('bridge-us')).toBeNull();
    expect(productName('bridge-us', 'zh', zh)).toBe('本地桥接');
    expect(productName('bitget-coin', 'en', en)).toBe('Bitget · Coin futures');
  });
});

// ---- the starter bridge program

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
const isObj = (v: unknown): v is Record<string, Json> =>
  !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

/**
 * What the core refuses or drops of a "/studies" reply: members missing or of a wrong type, a
 * point that is no pair of numbers, a marker time that is no integer, blank names and keys, and
 * more than the bounds it keeps. An empty list means the reply passes whole.
 */
function studiesProblems(reply: unknown): string[] {
  const out: string[] = [];
  if (!isObj(reply)) return ['not an object'];
  const studies = reply.studies ?? [];
  const markers = reply.markers ?? [];
  if (!Array.isArray(studies) || !Array.isArray(markers)) return ['lists'];
  if (studies.length > 16) out.push('more than 16 studies');
  studies.forEach((s, i) => {
    if (!isObj(s) || blank(s.id) || blank(s.name)) return out.push(`study ${i}`);
    if (s.placement !== undefined && s.placement !== 'MAIN' && s.placement !== 'SUB_PANE')
      out.push(`placement ${i}`);
    const series = s.series ?? [];
    if (!Array.isArray(series) || series.length === 0 || series.length > 6)
      return out.push(`series of ${i}`);
    series.forEach((x, j) => {
      if (!isObj(x) || blank(x.key) || typeof x.label !== 'string') return out.push(`${i}/${j}`);
      if (x.color !== undefined && typeof x.color !== 'string') out.push(`color ${i}/${j}`);
      if (x.lineWidth !== undefined && !(finite(x.lineWidth) && x.lineWidth >= 0.5))
        out.push(`width ${i}/${j}`);
      if (x.lineWidth !== undefined && (x.lineWidth as number) > 6) out.push(`width ${i}/${j}`);
      const dash = x.lineDash;
      if (dash !== undefined && dash !== null && !(Array.isArray(dash) && dash.every(finite)))
        out.push(`dash ${i}/${j}`);
      const points = x.points ?? [];
      if (!Array.isArray(points) || points.length > 20000) return out.push(`points ${i}/${j}`);
      if (!points.every((p) => Array.isArray(p) && p.length === 2 && p.every(finite)))
        out.push(`point of ${i}/${j}`);
    });
  });
  if (markers.length > 500) out.push('more than 500 markers');
  markers.forEach((m, i) => {
    if (!isObj(m) || !Number.isSafeInteger(m.time) || !finite(m.price) || blank(m.label))
      return out.push(`marker ${i}`);
    if (m.side !== undefined && typeof m.side !== 'string') out.push(`side ${i}`);
    if (m.color !== undefined && m.color !== null && typeof m.color !== 'string')
      out.push(`marker color ${i}`);
  });
  return out;
}

function ema(values: number[], length: number): number[] {
  const alpha = 2 / (length + 1);
  const out: number[] = [];
  for (const v of values) out.push(out.length === 0 ? v : out.at(-1)! + alpha * (v - out.at(-1)!));
  return out;
}

interface Bar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

describe('the starter bridge under python3', () => {
  const script = fileURLToPath(
    new URL('../src/views/settings/examples/nuvor_bridge_example.py', import.meta.url),
  );
  const TOKEN = 'demo-token';
  let child: ChildProcess;
  let base = '';

  beforeAll(async () => {
    // Port 0: the program picks a free one and says which.
    child = spawn('python3', [script], {
      env: { ...process.env, NUVOR_BRIDGE_PORT: '0', NUVOR_BRIDGE_TOKEN: TOKEN },
    });
    base = await new Promise<string>((resolve, reject) => {
      let said = '';
      child.stderr!.on('data', (d: Buffer) => {
        said += d.toString();
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(said);
        if (m) resolve(m[1]);
      });
      child.on('exit', (code) => reject(new Error(`bridge ended with ${code}: ${said}`)));
    });
  });
  afterAll(() => {
    child?.kill();
  });

  const get = async <T = Json>(
    path: string,
    query: Record<string, string | number> = {},
    auth = true,
  ) => {
    const q = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)]));
    const r = await fetch(`${base}${path}?${q}`, {
      headers: auth ? { Authorization: `Bearer ${TOKEN}` } : {},
    });
    return [r.status, (await r.json()) as T] as const;
  };

  it('asks for the token when one is set, and answers /health', async () => {
    expect(await get('/health', {}, false)).toEqual([401, { error: 'unauthorized' }]);
    expect(await get('/health')).toEqual([200, { status: 'ok' }]);
    expect((await get('/nothing'))[0]).toBe(404);
  });

  it('lists bridge symbols of the asked market in the model form, filtered by q', async () => {
    for (const market of SOURCE_MARKETS) {
      const [status, list] = await get('/symbols', { q: '', market });
      expect(status).toBe(200);
      expect(Array.isArray(list) && list.length).toBe(2);
      for (const s of list as Json[]) {
        expect(isObj(s)).toBe(true);
        const e = s as Record<string, Json>;
        expect(String(e.id)).toMatch(new RegExp(`^${market}:BRIDGE:[A-Z0-9]+$`));
        expect(typeof e.displayName).toBe('string');
        expect(e.baseAsset === null || typeof e.baseAsset === 'string').toBe(true);
        const meta = e.meta as Record<string, Json>;
        expect(Object.keys(meta)).toEqual([
          'market',
          'timezone',
          'pricePrecision',
          'tickSize',
          'sessions',
          'supportsAdjustment',
        ]);
        expect(meta.market).toBe(market);
        expect(Number.isInteger(meta.pricePrecision)).toBe(true);
      }
    }
    const [, beta] = await get('/symbols', { q: ' beta ', market: 'US' });
    expect((beta as { id: string }[]).map((s) => s.id)).toEqual(['US:BRIDGE:BETA']);
    const [, all] = await get('/symbols', { q: '' });
    expect((all as Json[]).length).toBe(6);
  });

  it('serves valid, ordered, deterministic bars that honour limit and range', async () => {
    const symbol = 'US:BRIDGE:ALPHA';
    const [status, bars] = await get<Bar[]>('/bars', { symbol, timeframe: '1h', limit: 50 });
    expect(status).toBe(200);
    expect(bars).toHaveLength(50);
    for (const [i, b] of bars.entries()) {
      expect(Object.keys(b)).toEqual(['time', 'open', 'high', 'low', 'close', 'volume']);
      expect(Number.isSafeInteger(b.time) && b.time % 3_600_000 === 0).toBe(true);
      expect(b.low).toBeLessThanOrEqual(Math.min(b.open, b.close));
      expect(b.high).toBeGreaterThanOrEqual(Math.max(b.open, b.close));
      expect(b.volume).toBeGreaterThanOrEqual(0);
      if (i > 0) expect(b.time - bars[i - 1].time).toBe(3_600_000);
    }
    // The same times give the same bars, whatever the request.
    const end = bars[40].time;
    const [, again] = await get<Bar[]>('/bars', {
      symbol,
      timeframe: '1h',
      limit: 10,
      start_time: bars[35].time - 1,
      end_time: end,
    });
    expect(again).toEqual(bars.slice(35, 41));
    const [, other] = await get<Bar[]>('/bars', {
      symbol: 'US:BRIDGE:BETA',
      timeframe: '1h',
      limit: 50,
    });
    expect(other[0].close).not.toBe(bars[0].close);
    expect((await get<Bar[]>('/bars', { symbol, timeframe: 'hourly', limit: 5 }))[0]).toBe(400);
    expect((await get<Bar[]>('/bars', { symbol: 'AAPL', timeframe: '1h' }))[0]).toBe(400);
  });

  it('answers /studies in the form the core reads whole, with EMA crossings and a Z-score pane', async () => {
    const symbol = 'CRYPTO:BRIDGE:ALPHAUSDT';
    const [status, reply] = await get('/studies', { symbol, timeframe: '1d' });
    expect(status).toBe(200);
    expect(studiesProblems(reply)).toEqual([]);
    const { studies, markers } = reply as unknown as {
      studies: { id: string; placement: string; series: { key: string; points: number[][] }[] }[];
      markers: { time: number; side: string }[];
    };
    expect(studies.map((s) => [s.id, s.placement, s.series.map((x) => x.key)])).toEqual([
      ['ema-cross', 'MAIN', ['ema9', 'ema21']],
      ['zscore', 'SUB_PANE', ['z', 'upper', 'lower']],
    ]);
    // The markers sit where EMA 9 crosses EMA 21 on the bars the bridge serves.
    const times = studies[0].series[0].points.map((p) => p[0]);
    const [, bars] = await get<Bar[]>('/bars', {
      symbol,
      timeframe: '1d',
      limit: times.length,
      end_time: times.at(-1)!,
    });
    expect(bars.map((b) => b.time)).toEqual(times);
    const fast = ema(
      bars.map((b) => b.close),
      9,
    );
    const slow = ema(
      bars.map((b) => b.close),
      21,
    );
    fast.forEach((v, i) => expect(studies[0].series[0].points[i][1]).toBeCloseTo(v, 3));
    const crossings = bars.flatMap((b, i) => {
      if (i === 0) return [];
      const before = fast[i - 1] - slow[i - 1];
      const now = fast[i] - slow[i];
      if (before <= 0 && now > 0) return [[b.time, 'LONG']];
      if (before >= 0 && now < 0) return [[b.time, 'SHORT']];
      return [];
    });
    expect(crossings.length).toBeGreaterThan(0);
    expect(markers.map((m) => [m.time, m.side])).toEqual(crossings);
  });

  it('listens on the loopback address only', async () => {
    const { networkInterfaces } = await import('node:os');
    const other = Object.values(networkInterfaces())
      .flat()
      .find((a) => a && a.family === 'IPv4' && !a.internal);
    if (!other) return; // a machine with loopback alone has nothing else to try
    await expect(fetch(base.replace('127.0.0.1', other.address) + '/health')).rejects.toThrow();
  });

  it('is caught by the strict reading when it breaks the form', () => {
    // The check above is only worth something if it refuses what the core refuses.
    const good = { studies: [{ id: 'a', name: 'A', series: [{ key: 'k', label: '' }] }] };
    expect(studiesProblems(good)).toEqual([]);
    expect(studiesProblems({ markers: [{ time: 1.5, price: 1, label: 'x' }] })).not.toEqual([]);
    expect(
      studiesProblems({
        studies: [{ id: 'a', name: 'A', series: [{ key: 'k', label: '', points: [[1, 2, 3]] }] }],
      }),
    ).not.toEqual([]);
    expect(
      studiesProblems({
        studies: [{ id: 'a', name: 'A', series: [{ key: 'k', label: '', color: null }] }],
      }),
    ).not.toEqual([]);
  });
});
