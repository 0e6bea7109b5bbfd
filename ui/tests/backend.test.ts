import { afterEach, describe, expect, it } from 'vitest';
import {
  backend,
  DesktopOnly,
  injectBackend,
  type Backend,
  type CrosshairSync,
} from '../src/core/backend';
import { fetchChartBars, getAdjustmentScale } from '../src/core/chart';
import {
  subscribeSyncBus,
  subscribeWatchlistQuotes,
  publishCrosshairSync,
  publishViewportSync,
  quoteIssues,
  savePlanAccountProfile,
} from '../src/core/commands';
import { commandAvailable, probeCommand, resetAvailability } from '../src/core/availability';
import { listTradePlans, loadDrawingImage, saveDrawingImage } from '../src/core/userCommands';
import { previewBackend } from '../src/preview/backend';
import { callbacks, leaveShell, shellAnswering } from './fakeBridge';
import { installMemoryStorage } from './memoryStorage';

// The compiler is the check that every command wrapper has a preview answer:
// `npm run build` type-checks the tests, and an answerer missing a member is an error.
// @ts-expect-error a backend without `listTradePlans` does not compile
const incomplete: Backend = { ...previewBackend, listTradePlans: undefined };
void incomplete;

/** A backend that records the calls it is asked; every member not given refuses. */
function recordingBackend(answers: Partial<Backend>): { backend: Backend; calls: unknown[][] } {
  const calls: unknown[][] = [];
  const target = { kind: 'shell', ...answers } as Backend;
  const proxy = new Proxy(target, {
    get(t, member: string) {
      if (member === 'kind') return t.kind;
      const answer = (t as unknown as Record<string, unknown>)[member];
      return (...args: unknown[]) => {
        calls.push([member, ...args]);
        if (typeof answer === 'function') return answer(...args);
        return Promise.reject(new Error(`unexpected ${member}`));
      };
    },
  });
  return { backend: proxy, calls };
}

afterEach(() => {
  injectBackend(null);
  leaveShell();
  resetAvailability();
});

describe('choosing the backend', () => {
  it('takes the shell while its bridge is present and the preview otherwise, on each call', async () => {
    expect(backend().kind).toBe('preview');
    shellAnswering({ list_trade_plans: () => [{ id: 'p1' }] });
    expect(backend().kind).toBe('shell');
    expect(await listTradePlans()).toEqual([{ id: 'p1' }]);
    leaveShell();
    expect(backend().kind).toBe('preview');
  });

  it('lets a test inject its own backend over both', async () => {
    shellAnswering({});
    const { backend: fake, calls } = recordingBackend({ listTradePlans: async () => [] });
    injectBackend(fake);
    expect(await listTradePlans()).toEqual([]);
    expect(calls).toEqual([['listTradePlans']]);
  });
});

describe('the preview refuses desktop-only commands', () => {
  it.each([
    ['list_trade_plans', () => listTradePlans()],
    ['save_drawing_image', () => saveDrawingImage('k', 'image/png', new Uint8Array([1]))],
    ['load_drawing_image', () => loadDrawingImage('k')],
  ])('%s rejects as desktop only', async (command, call) => {
    const failure = await call().then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(DesktopOnly);
    expect((failure as DesktopOnly).command).toBe(command);
    expect((failure as Error).message).toContain('desktop app');
  });

  it('counts every command as present, so the views offer what the preview answers', async () => {
    expect(await probeCommand('quote_issues')).toBe(true);
    expect(commandAvailable('quote_issues')).toBe(true);
  });
});

describe('wrappers complete the arguments the same way for every backend', () => {
  it('fills the session key and limit of a first page', async () => {
    const { backend: fake, calls } = recordingBackend({
      fetchChartBars: async () => ({ bars: null as never, ipcMs: 0, byteLength: 0, meta: null }),
    });
    injectBackend(fake);
    await fetchChartBars({ symbolId: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1m' });
    expect(calls[0][1]).toMatchObject({ sessionKey: 'main-pane', limit: 5000 });
  });

  it('asks nothing where the answer is known without the backend', async () => {
    const { backend: fake, calls } = recordingBackend({});
    injectBackend(fake);
    expect(await quoteIssues([])).toEqual({});
    expect(
      await getAdjustmentScale({ symbolId: 'CRYPTO:X:Y', timeframe: '1d', adjustment: 'QFQ' }),
    ).toBeNull();
    publishCrosshairSync({
      sourceWindowId: 'w',
      sourcePaneId: 'p',
      linkGroup: 'NONE',
      utcMs: 1,
      visible: true,
    });
    publishViewportSync({
      sourceWindowId: 'w',
      sourcePaneId: 'p',
      linkGroup: 'A',
      centerUtcMs: NaN,
    });
    expect(calls).toEqual([]);
  });

  it('rounds a shown crosshair time and sends a hidden one as null', () => {
    const sent: CrosshairSync[] = [];
    const { backend: fake } = recordingBackend({ publishCrosshairSync: (e) => void sent.push(e) });
    injectBackend(fake);
    const base = { sourceWindowId: 'w', sourcePaneId: 'p', linkGroup: 'A' };
    publishCrosshairSync({ ...base, utcMs: 1000.6, visible: true });
    publishCrosshairSync({ ...base, utcMs: 1000, visible: false });
    expect(sent.map((e) => e.utcMs)).toEqual([1001, null]);
  });

  it('hands the backend a normalised plan-account profile', async () => {
    installMemoryStorage();
    const { backend: fake, calls } = recordingBackend({
      savePlanAccountProfile: async (p) => p,
    });
    injectBackend(fake);
    await savePlanAccountProfile({ equity: 1234.567, currency: ' eur ', maxRiskPct: 0 });
    expect(calls[0][1]).toEqual({ equity: 1234.57, currency: 'EUR', maxRiskPct: 2 });
  });
});

describe('shell subscriptions', () => {
  it.each([
    ['the sync bus', () => subscribeSyncBus('main', () => {})],
    ['watchlist quotes', () => subscribeWatchlistQuotes('w1', () => {})],
  ])('give the channel back when the core refuses %s', async (_what, subscribe) => {
    shellAnswering({});
    await expect(subscribe()).rejects.toMatch(/not found/);
    expect(callbacks.size).toBe(0);
  });
});
