// The data sources manager's rules: endpoint rows and their flags, the health of a row and of a
// set, the status texts, Alpaca key entry and its mask, failure texts, and onboarding's one
// step (which completes even when every chosen provider is missing).

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { injectBackend, type Backend, type ProviderConfigUpdate } from '../src/core/backend';
import type { ProviderStatus } from '../src/core/types';
import { translate, type TextParams } from '../src/locale/locale';
import { maskAlpacaId, normalizeAlpacaKey } from '../src/views/settings/alpacaKey';
import {
  connectMarkets,
  ONBOARDING_DISMISSED_KEY,
  onboardingDue,
} from '../src/views/settings/onboarding';
import {
  cryptoGroups,
  endpointRows,
  failureText,
  managerPage,
  marketRows,
  readSourceStatus,
  requestBudget,
  rowHealth,
  setHealth,
  statusText,
  summaryText,
  type SourceStatus,
} from '../src/views/settings/sourcesModel';
import { installMemoryStorage, type MemoryStorage } from './memoryStorage';
import { providerStatus } from './providerStatus';

const en = (key: string, params?: TextParams) => translate('en', key, params);

const PRESET = 'https://api.example.com';
const CUSTOM = 'https://mirror.example.net';

/** A status as the core writes it, with the members a case changes. */
function status(over: Partial<ProviderStatus> = {}): SourceStatus {
  return readSourceStatus(providerStatus({ endpointUrl: PRESET, presetEndpoint: PRESET, ...over }));
}

describe('endpoint rows', () => {
  it('list the current endpoint, then saved ones not listed yet, then the preset', () => {
    const s = status({
      endpointUrl: CUSTOM,
      savedEndpoints: [
        { endpointUrl: CUSTOM, hasApiKey: true },
        { endpointUrl: 'http://127.0.0.1:8787', hasApiKey: false },
        { endpointUrl: PRESET, hasApiKey: false },
      ],
    });
    expect(endpointRows(s, 'US').map((r) => r.url)).toEqual([
      CUSTOM,
      'http://127.0.0.1:8787',
      PRESET,
    ]);
  });

  // [case, status members, url of the row, expected flags]
  it.each([
    [
      'an enabled preset: active, preferred, nothing to remove',
      {},
      PRESET,
      { active: true, preset: true, preferred: true, canPrefer: false, canRemove: false },
    ],
    [
      'a preset without a saved key cannot be removed',
      { enabled: false },
      PRESET,
      { active: false, preset: true, canRemove: false, canClearKey: false },
    ],
    [
      'an inactive custom endpoint can be removed',
      { endpointUrl: PRESET, savedEndpoints: [{ endpointUrl: CUSTOM, hasApiKey: false }] },
      CUSTOM,
      { active: false, preset: false, canRemove: true },
    ],
    [
      'the current custom endpoint of a disabled provider can be removed',
      { enabled: false, endpointUrl: CUSTOM, savedEndpoints: [] },
      CUSTOM,
      { active: false, current: true, canRemove: true },
    ],
    [
      'an active custom endpoint cannot be removed',
      { endpointUrl: CUSTOM },
      CUSTOM,
      { active: true, canRemove: false },
    ],
    [
      'a preset with a saved key that is not current can be removed',
      { endpointUrl: CUSTOM, savedEndpoints: [{ endpointUrl: PRESET, hasApiKey: true }] },
      PRESET,
      { active: false, hasKey: true, canRemove: true },
    ],
    [
      'the current preset with a saved key of a disabled provider stays',
      { enabled: false, hasApiKey: true },
      PRESET,
      { hasKey: true, canRemove: false },
    ],
    ['an active row with a key can clear it', { hasApiKey: true }, PRESET, { canClearKey: true }],
    [
      'a selectable route not selected can be preferred',
      { chartRoutes: [{ market: 'US', exchange: 'NASDAQ', selected: false, selectable: true }] },
      PRESET,
      { preferred: false, canPrefer: true },
    ],
    [
      'a route that cannot be selected is neither preferred nor preferable',
      { chartRoutes: [{ market: 'US', exchange: 'NASDAQ', selected: true, selectable: false }] },
      PRESET,
      { preferred: false, canPrefer: false },
    ],
    [
      "another market's route does not count",
      { chartRoutes: [{ market: 'CN', exchange: 'SSE', selected: true, selectable: true }] },
      PRESET,
      { preferred: false, canPrefer: false },
    ],
    ['a bridge provider', { id: 'bridge-us-1' }, PRESET, { bridge: true }],
  ])('%s', (_case, over, url, flags) => {
    const row = endpointRows(status(over), 'US').find((r) => r.url === url);
    expect(row).toBeDefined();
    expect(row).toMatchObject(flags);
  });
});

describe('health', () => {
  it.each([
    ['healthy', true, 'healthy'],
    ['checking', true, 'pending'],
    ['retrying', true, 'pending'],
    ['checkingStream', true, 'pending'],
    [null, true, 'pending'],
    ['streamUnavailable', true, 'degraded'],
    ['disconnected', true, 'error'],
    ['timedOut', true, 'error'],
    ['somethingNew', true, 'error'],
    ['healthy', false, 'disabled'],
  ])('a row in state %s (enabled %s) is %s', (state, enabled, health) => {
    const s = status({ enabled, connection: state === null ? null : { state } });
    expect(rowHealth(endpointRows(s, 'US')[0])).toBe(health);
  });

  const row = (state: string | null, enabled = true) =>
    endpointRows(status({ enabled, connection: state ? { state } : null }), 'US')[0];

  it.each([
    ['no rows', [], 'disabled'],
    ['only disabled rows', [row('healthy', false), row('disconnected', false)], 'disabled'],
    ['all healthy', [row('healthy'), row('healthy')], 'healthy'],
    ['a pending one', [row('healthy'), row('checking')], 'pending'],
    ['degraded beats pending', [row('checking'), row('streamUnavailable')], 'degraded'],
    ['an error beats everything', [row('streamUnavailable'), row('timedOut')], 'error'],
    ['disabled rows are ignored', [row('disconnected', false), row('healthy')], 'healthy'],
  ])('a set with %s is %s', (_case, rows, health) => {
    expect(setHealth(rows)).toBe(health);
  });
});

describe('status texts', () => {
  const TIMING =
    'Checked every 30 seconds. HTTP and WS are checked separately. A timed-out check is retried once.';
  it.each([
    [{ state: 'healthy', latencyMs: 120 }, 'Connection check passed · 120 ms', TIMING],
    [{ state: 'checking' }, 'Checking…', TIMING],
    [null, 'Checking…', TIMING],
    [{ state: 'retrying' }, 'Retrying connection…', TIMING],
    [{ state: 'checkingStream', latencyMs: 80 }, 'HTTP connected, checking WS · 80 ms', TIMING],
    [{ state: 'streamUnavailable' }, 'HTTP connected, WS unavailable', TIMING],
    [{ state: 'disconnected', error: 'connection refused' }, 'Disconnected', 'connection refused'],
    [
      { state: 'timedOut' },
      'Disconnected · Check timed out',
      'WebSocket heartbeat timed out on retry',
    ],
    [
      { state: 'timedOut', latencyMs: 5000 },
      'Disconnected · Check timed out · 5000 ms',
      'WebSocket heartbeat timed out on retry',
    ],
  ])('%j reads "%s"', (connection, text, hint) => {
    expect(statusText(status({ connection }), en)).toEqual({ text, hint });
  });

  it('sum up the active sources in the header', () => {
    const cases: [SourceStatus[] | null, string][] = [
      [null, 'Loading sources…'],
      [[status({ enabled: false })], 'No active feeds'],
      [[status(), status({ id: 'cn-equities', markets: ['CN'] })], '2 feed(s) healthy'],
      [
        [status(), status({ id: 'x', connection: { state: 'disconnected' } })],
        '2 active · 1 issue(s)',
      ],
      [
        [status(), status({ id: 'x', connection: { state: 'streamUnavailable' } })],
        '2 active · 1 degraded',
      ],
      [[status({ connection: { state: 'checking' } })], '1 active · Checking…'],
      // A provider in two markets counts once.
      [[status({ markets: ['US', 'CN'] })], '1 feed(s) healthy'],
    ];
    for (const [list, text] of cases) expect(summaryText(list, en)).toBe(text);
  });
});

describe('statuses as the manager reads them', () => {
  it("read only the core's members: a missing or mistyped one is empty", () => {
    // Older member names ("name", "market") are not the core's and are not read.
    const raw = { id: 'okx', name: 'OKX · Spot', market: 'CRYPTO', enabled: 1 };
    const s = readSourceStatus(raw as unknown as ProviderStatus);
    expect(s).toMatchObject({
      displayName: 'okx',
      markets: [],
      enabled: false,
      chartRoutes: [],
      savedEndpoints: [],
      connection: null,
      activeUpstreamStreams: 0,
      rateLimitRemaining: null,
    });
  });

  it('group crypto rows by venue: Binance, OKX, Bitget, others by name, bridges last', () => {
    const ids = ['bridge-crypto-1', 'zeta', 'bitget', 'okx', 'alpha', 'binance-usdm', 'binance'];
    const statuses = ids.map((id) =>
      status({
        id,
        displayName: id,
        markets: ['CRYPTO'],
        endpointUrl: `https://${id}`,
        presetEndpoint: `https://${id}`,
      }),
    );
    const groups = cryptoGroups(marketRows(statuses, 'CRYPTO'));
    expect(groups.map((g) => g.venue)).toEqual(['Binance', 'OKX', 'Bitget', 'alpha', 'zeta', '']);
    expect(groups[0].rows.map((r) => r.status.id)).toEqual(['binance-usdm', 'binance']);
  });

  it.each([
    ['US', 'US'],
    ['crypto', 'CRYPTO'],
    ['BRIDGE', 'BRIDGE'],
    ['HK', 'ALL'],
    [null, 'ALL'],
  ])('the manager opened on %s shows %s', (market, page) => {
    expect(managerPage(market)).toBe(page);
  });
});

describe('the request budget', () => {
  it.each([
    [14.598046336, 15, { rem: 14, cap: 15 }],
    [0.999, 20, { rem: 0, cap: 20 }],
    [20, 20, { rem: 20, cap: 20 }],
    [null, 20, null],
  ])('%s of %s reads %j', (rem, cap, shown) => {
    expect(
      requestBudget(status({ rateLimitRemaining: rem as number, rateLimitCapacity: cap })),
    ).toEqual(shown);
  });
});

describe('Alpaca keys', () => {
  it.each([
    ['PKABC', 'SECRET1', { ok: true, token: 'PKABC:SECRET1', normalized: false, liveKey: false }],
    [' PKABC ', '\tSECRET1\n', { ok: true, token: 'PKABC:SECRET1', normalized: false }],
    ['PKABC:SECRET1', '', { ok: true, token: 'PKABC:SECRET1', normalized: true }],
    ['AKLIVE1', 'SECRET1', { ok: true, liveKey: true }],
    ['PKABC', '', { ok: false, error: 'missing' }],
    ['', 'SECRET1', { ok: false, error: 'missing' }],
    ['PKABC:', '', { ok: false, error: 'missing' }],
    ['PK ABC', 'SECRET1', { ok: false, error: 'whitespace' }],
    ['PKABC', 'SEC\nRET', { ok: false, error: 'whitespace' }],
    ['PKABC:x', 'SECRET1', { ok: false, error: 'colon' }],
    ['PKABC:SEC:RET', '', { ok: false, error: 'colon' }],
  ])('"%s" and "%s"', (id, secret, result) => {
    expect(normalizeAlpacaKey(id, secret)).toMatchObject(result);
  });

  it.each([
    ['PKABCDEFGH', 'PKABCD••••:••••••••••••'],
    ['PK12', 'PK12••••:••••••••••••'],
    ['', '••••:••••••••••••'],
  ])('the ID %s is shown as %s', (id, mask) => {
    expect(maskAlpacaId(id)).toBe(mask);
  });
});

describe('failure texts', () => {
  it.each([
    [
      'invalid-address',
      'Enter an HTTPS base URL or a local HTTP address. Put the token in its own field.',
    ],
    [
      'unsupported-format',
      'Unrecognized format for this market. Check the API base URL and supported formats.',
    ],
    ['access-denied', 'Access denied. Check the token and access permissions.'],
    ['unreachable', 'The API is unavailable. Check its address and try again.'],
    ['rate-limited', 'The API rate limit was reached. Try again later.'],
    ['database is locked', 'The action failed: database is locked'],
  ])('%s', (code, text) => {
    expect(failureText(new Error(code), en)).toBe(text);
  });

  it('never carry the secret of the request', () => {
    const text = failureText(new Error('bad token sk-12345678 for host'), en, ['sk-12345678']);
    expect(text).not.toContain('sk-12345678');
  });
});

describe('onboarding', () => {
  let storage: MemoryStorage;
  let updates: ProviderConfigUpdate[];
  beforeEach(() => {
    storage = installMemoryStorage();
    updates = [];
  });
  afterEach(() => injectBackend(null));

  const backendWith = (statuses: Partial<ProviderStatus>[], refuse = false) =>
    injectBackend({
      kind: 'shell',
      listProviderStatuses: async () => statuses as ProviderStatus[],
      updateProviderConfig: async (u: ProviderConfigUpdate) => {
        if (refuse) throw new Error('database is locked');
        updates.push(u);
        return {} as ProviderStatus;
      },
    } as unknown as Backend);

  it('is due with no provider enabled unless dismissed, or on a first run', () => {
    expect(onboardingDue([{ enabled: false }], false)).toBe(true);
    expect(onboardingDue([{ enabled: true }], true)).toBe(false);
    storage.setItem(ONBOARDING_DISMISSED_KEY, '1');
    expect(onboardingDue([{ enabled: false }], false)).toBe(false);
    expect(onboardingDue([], true)).toBe(true);
  });

  it('enables the chosen markets at their current or preset endpoint and opens the first symbol', async () => {
    backendWith([
      { id: 'binance', enabled: false, endpointUrl: null, presetEndpoint: 'https://b' },
      { id: 'okx', enabled: false, endpointUrl: 'http://127.0.0.1:9', presetEndpoint: 'https://o' },
      { id: 'us-equities', enabled: false, endpointUrl: 'https://y', presetEndpoint: 'https://y' },
      { id: 'cn-equities', enabled: false, endpointUrl: 'https://e', presetEndpoint: 'https://e' },
    ]);
    expect(await connectMarkets(['CN', 'CRYPTO'])).toEqual({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      providers: ['binance', 'okx', 'cn-equities'],
    });
    expect(updates.map((u) => [u.providerId, u.enabled, u.endpointUrl])).toEqual([
      ['binance', true, 'https://b'],
      ['okx', true, 'http://127.0.0.1:9'],
      ['cn-equities', true, 'https://e'],
    ]);
    expect(updates.every((u) => u.apiKey === null && !u.clearApiKey)).toBe(true);
    expect(storage.getItem(ONBOARDING_DISMISSED_KEY)).toBe('1');
  });

  it('completes and sets the dismissed flag though every chosen provider is missing', async () => {
    backendWith([{ id: 'somebody-else', enabled: false }]);
    expect(await connectMarkets(['US', 'CN', 'CRYPTO'])).toEqual({
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      providers: [],
    });
    expect(updates).toEqual([]);
    expect(storage.getItem(ONBOARDING_DISMISSED_KEY)).toBe('1');
  });

  it('keeps the flag unset when enabling fails', async () => {
    backendWith([{ id: 'us-equities', enabled: false, presetEndpoint: 'https://y' }], true);
    await expect(connectMarkets(['US'])).rejects.toThrow('database is locked');
    expect(storage.getItem(ONBOARDING_DISMISSED_KEY)).toBeNull();
  });
});
