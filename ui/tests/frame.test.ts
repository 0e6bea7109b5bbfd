import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, cleanArgs, invoke, listen, type ShellBridge } from '../src/core/bridge';
import { ChartLoadFailure, toChartLoadError } from '../src/core/chartLoadFailure';
import {
  isTimeframeSupported,
  nearestSupportedTimeframe,
  setTimeframeCapabilities,
} from '../src/core/capabilities';
import { drawingWritesSettled, enqueueDrawingWrite } from '../src/core/drawingQueue';
import { fetchChartBars } from '../src/core/chart';
import { normalizeLiveMessage } from '../src/core/live';
import { encodeColumnarBars } from '../src/packets/packets';
import type { ChartLiveStreamEvent, ProviderStatus } from '../src/core/types';
import { providerStatus } from './providerStatus';

interface FakeShell extends ShellBridge {
  callbacks: Map<number, (payload: unknown) => void>;
  calls: Array<[string, unknown]>;
}

function installShell(reply: (cmd: string, args: unknown) => unknown = () => null): FakeShell {
  let next = 1;
  const shell: FakeShell = {
    callbacks: new Map(),
    calls: [],
    invoke: vi.fn(async (cmd: string, args: unknown) => {
      shell.calls.push([cmd, args]);
      return reply(cmd, args);
    }),
    transformCallback(cb) {
      const id = next++;
      shell.callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id) {
      shell.callbacks.delete(id);
    },
  };
  Object.defineProperty(globalThis, 'window', {
    value: { __NUVOR_IPC__: shell },
    configurable: true,
  });
  return shell;
}

afterEach(() => {
  Object.defineProperty(globalThis, 'window', { value: undefined, configurable: true });
  setTimeframeCapabilities([]);
});

describe('channels', () => {
  it('hands messages over in their numbered order and closes after the last one', () => {
    const shell = installShell();
    const seen: string[] = [];
    const channel = new Channel<string>((m) => seen.push(m));
    const deliver = shell.callbacks.get(channel.id)!;
    deliver({ index: 2, message: 'c' });
    deliver({ index: 3, end: true });
    expect(seen).toEqual([]);
    deliver({ index: 0, message: 'a' });
    expect(seen).toEqual(['a']);
    expect(shell.callbacks.has(channel.id)).toBe(true);
    deliver({ index: 1, message: 'b' });
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(shell.callbacks.has(channel.id)).toBe(false);
    expect(channel.toJSON()).toBe(`__CHANNEL__:${channel.id}`);
  });

  it('keeps delivering after the handler throws, and re-throws outside the delivery', () => {
    vi.useFakeTimers();
    const shell = installShell();
    const seen: number[] = [];
    const channel = new Channel<number>((m) => {
      seen.push(m);
      if (m === 0) throw new Error('handler failed');
    });
    const deliver = shell.callbacks.get(channel.id)!;
    expect(() => {
      deliver({ index: 0, message: 0 });
      deliver({ index: 1, message: 1 });
    }).not.toThrow();
    expect(seen).toEqual([0, 1]);
    expect(() => vi.runAllTimers()).toThrow('handler failed');
    vi.useRealTimers();
  });

  it('sends channels as their text and leaves unset members out', async () => {
    const shell = installShell();
    const channel = new Channel(() => {});
    expect(cleanArgs({ a: undefined, b: null, c: 0, ch: channel })).toEqual({
      b: null,
      c: 0,
      ch: `__CHANNEL__:${channel.id}`,
    });
    await invoke('x', { keep: null, drop: undefined });
    expect(shell.calls).toEqual([['x', { keep: null }]]);
  });
});

describe('events', () => {
  it('registers nothing outside the shell', async () => {
    const unlisten = await listen('plans-changed', () => {});
    expect(() => unlisten()).not.toThrow();
  });

  it('listens through the event plug-in and unlistens once', async () => {
    const shell = installShell((cmd) => (cmd === 'plugin:event|listen' ? 41 : null));
    const payloads: unknown[] = [];
    const unlisten = await listen('plan-signal', (p) => payloads.push(p), {
      kind: 'WebviewWindow',
      label: 'main',
    });
    const [cmd, args] = shell.calls[0] as [string, { handler: number; target: unknown }];
    expect(cmd).toBe('plugin:event|listen');
    expect(args.target).toEqual({ kind: 'WebviewWindow', label: 'main' });
    shell.callbacks.get(args.handler)!({ event: 'plan-signal', id: 41, payload: { id: 's1' } });
    expect(payloads).toEqual([{ id: 's1' }]);
    unlisten();
    unlisten();
    expect(shell.calls.filter(([c]) => c === 'plugin:event|unlisten')).toEqual([
      ['plugin:event|unlisten', { event: 'plan-signal', eventId: 41 }],
    ]);
    expect(shell.callbacks.has(args.handler)).toBe(false);
  });
});

describe('chart load failures', () => {
  it.each([
    [{ code: 'RATE_LIMITED', message: 'slow down', retryAfterMs: 0 }, 'RATE_LIMITED', 1],
    [{ code: 'NETWORK', message: 'offline' }, 'NETWORK', null],
    [{ code: 'LOAD', message: 'x', retryAfterMs: Infinity }, 'LOAD', null],
    [{ code: 'HISTORY', message: 'x', retryAfterMs: 2500 }, 'HISTORY', 2500],
  ])('turns %j into a failure with code %s and retry %s', (reason, code, retry) => {
    const error = toChartLoadError(reason) as ChartLoadFailure;
    expect(error).toBeInstanceOf(ChartLoadFailure);
    expect([error.message, error.code, error.retryAfterMs]).toEqual([reason.message, code, retry]);
  });

  it('passes other rejections on as plain errors', () => {
    const original = new Error('boom');
    expect(toChartLoadError(original)).toBe(original);
    const fromText = toChartLoadError('source disabled');
    expect(fromText).not.toBeInstanceOf(ChartLoadFailure);
    expect(fromText.message).toBe('source disabled');
    expect(toChartLoadError({ message: 'no code' })).not.toBeInstanceOf(ChartLoadFailure);
  });

  it('says when the session holds the bars, before their metadata is asked for', async () => {
    const order: string[] = [];
    const bars = encodeColumnarBars([
      { time: 86_400_000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10 },
    ]);
    installShell((cmd) => {
      order.push(cmd);
      return cmd === 'fetch_bars_binary' ? bars : null;
    });
    const load = await fetchChartBars({
      symbolId: 'US:NASDAQ:AAPL',
      timeframe: '1d',
      onBarsInSession: () => order.push('bars in session'),
    });
    expect(order).toEqual(['fetch_bars_binary', 'bars in session', 'fetch_last_bar_meta']);
    expect(load.bars.count).toBe(1);
  });

  it('rejects a chart load with the core error as a failure', async () => {
    installShell(() => {
      throw { code: 'SOURCE_DISABLED', message: 'disabled', retryAfterMs: null };
    });
    await expect(
      fetchChartBars({ symbolId: 'US:NASDAQ:AAPL', timeframe: '1d' }),
    ).rejects.toMatchObject({
      code: 'SOURCE_DISABLED',
      retryAfterMs: null,
    });
  });
});

describe('timeframe capabilities', () => {
  const route = (selected: boolean) => ({
    market: 'US',
    exchange: 'NASDAQ',
    selected,
    selectable: true,
  });
  const status = (over: Partial<ProviderStatus>): ProviderStatus =>
    providerStatus({
      chartRoutes: [route(true)],
      timeframeRanges: [{ unit: 'm', min: 1, max: 60 }],
      ...over,
    });

  it('rejects timeframes outside the selected route ranges and finds the nearest one', async () => {
    setTimeframeCapabilities([status({})]);
    expect(isTimeframeSupported('US:NASDAQ:AAPL', '2h')).toBe(false);
    expect(isTimeframeSupported('US:NASDAQ:AAPL', '60m')).toBe(true);
    expect(nearestSupportedTimeframe('US:NASDAQ:AAPL', '2h')).toBe('1m');
    expect(isTimeframeSupported('US:NYSE:IBM', '2h')).toBe(true);
    installShell();
    await expect(fetchChartBars({ symbolId: 'US:NASDAQ:AAPL', timeframe: '2h' })).rejects.toThrow(
      'Unsupported timeframe: 2h',
    );
  });

  it('falls back to the first range when 1m is not offered, and ignores disabled or unselected routes', () => {
    setTimeframeCapabilities([
      status({ timeframeRanges: [{ unit: 'd', min: 1, max: 1 }] }),
      status({ enabled: false, timeframeRanges: [{ unit: 'h', min: 1, max: 4 }] }),
      status({ chartRoutes: [route(false)] }),
    ]);
    expect(nearestSupportedTimeframe('US:NASDAQ:AAPL', '4h')).toBe('1d');
  });

  it('lets a later status overwrite an earlier one under the same key', () => {
    setTimeframeCapabilities([
      status({}),
      status({ timeframeRanges: [{ unit: 'h', min: 1, max: 4 }] }),
    ]);
    expect(isTimeframeSupported('US:NASDAQ:AAPL', '2h')).toBe(true);
    expect(isTimeframeSupported('US:NASDAQ:AAPL', '5m')).toBe(false);
  });
});

describe('drawing write queue', () => {
  it('runs the changes of one symbol in order, even after a failure', async () => {
    const order: string[] = [];
    const failures: unknown[] = [];
    const slow =
      (name: string, ms: number, fail = false) =>
      () =>
        new Promise<void>((resolve, reject) =>
          setTimeout(() => {
            order.push(name);
            if (fail) reject(new Error(name));
            else resolve();
          }, ms),
        );
    void enqueueDrawingWrite('S', slow('first', 20, true), (e) => failures.push(e));
    void enqueueDrawingWrite('S', slow('second', 1));
    void enqueueDrawingWrite('T', slow('other', 5));
    await drawingWritesSettled('S');
    expect(order).toEqual(['other', 'first', 'second']);
    expect((failures[0] as Error).message).toBe('first');
  });
});

describe('live messages', () => {
  it('gives bar events a NaN volume where the core sent null', () => {
    const message = (type: string): ChartLiveStreamEvent => ({
      event: {
        type,
        symbol: 'S',
        timeframe: '1m',
        bar: { time: 1, open: 1, high: 1, low: 1, close: 1, volume: null },
      },
      indicatorPoints: [],
      marketRevision: 1,
      requiresResync: false,
    });
    expect(normalizeLiveMessage(message('BarUpdated')).event.bar.volume).toBeNaN();
    expect(normalizeLiveMessage(message('BarClosed')).event.bar.volume).toBeNaN();
    expect(normalizeLiveMessage(message('Other')).event.bar.volume).toBeNull();
  });
});
