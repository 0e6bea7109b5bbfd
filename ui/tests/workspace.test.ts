import { describe, expect, it, vi } from 'vitest';
import {
  addCompareSymbol,
  applyPreset,
  applyRemoteLinkGroup,
  closePane,
  defaultWorkspace,
  joinLinkGroup,
  paneOrder,
  paneRects,
  parseWorkspace,
  removeCompareSymbol,
  resizeSplit,
  serializeWorkspace,
  setPaneSymbol,
  setPaneTimeframe,
  setSyncFlag,
  splitPane,
  toggleMaximize,
  type WorkspaceState,
} from '../src/workspace/workspace';
import {
  closeTab,
  parseQuickTimeframe,
  readTabSet,
  readTimeframePrefs,
  writeTabSet,
} from '../src/workspace/tabs';
import { SyncCoordinator, type SyncTarget } from '../src/workspace/sync';
import { pagingBackoffMs, reloadDelayFor, statusFromChannel } from '../src/pane/paneLogic';
import { ChartLoadFailure } from '../src/core/chartLoadFailure';

const one = (tf = '1h') => defaultWorkspace({ timeframe: tf });
const panes = (ws: WorkspaceState) => paneOrder(ws.root).map((id) => ws.panes[id]);

describe('workspace operations', () => {
  it('applies "2H" to a one-pane 1h workspace with a 15m pane, and "4" with three one-EMA panes', () => {
    const two = applyPreset(one('1h'), '2H');
    expect(panes(two).map((p) => p.timeframe)).toEqual(['1h', '15m']);
    const four = applyPreset(one('1h'), '4');
    const list = panes(four);
    expect(list).toHaveLength(4);
    expect(list.slice(1).map((p) => p.indicators.map((i) => i.instanceId))).toEqual([
      ['ema-20-default'],
      ['ema-20-default'],
      ['ema-20-default'],
    ]);
    // Linked BLUE with symbol sync: every new pane shows the active symbol.
    expect(new Set(list.map((p) => p.symbolId)).size).toBe(1);
    const { rects } = paneRects(four);
    expect(Object.values(rects).map((r) => [r.w, r.h])).toEqual(Array(4).fill([0.5, 0.5]));
  });

  it('gives unlinked preset panes the fixed symbol list and unused timeframes', () => {
    const base = defaultWorkspace({ timeframe: '15m', linkGroup: 'NONE' });
    const six = panes(applyPreset(base, '6'));
    expect(six.map((p) => p.symbolId)).toEqual([
      'CRYPTO:BINANCE:BTCUSDT',
      'CRYPTO:BINANCE:ETHUSDT',
      'US:NASDAQ:NVDA',
      'CN:SSE:600519',
      'CRYPTO:BINANCE:SOLUSDT',
      'US:NASDAQ:AAPL',
    ]);
    expect(six.map((p) => p.timeframe)).toEqual(['15m', '1h', '5m', '4h', '1d', '1m']);
  });

  it('refuses a 13th pane and closing the last pane', () => {
    let ws = applyPreset(one(), '8');
    for (let i = 0; i < 4; i += 1) ws = splitPane(ws, ws.activePaneId, 'VERTICAL');
    expect(Object.keys(ws.panes)).toHaveLength(12);
    expect(splitPane(ws, ws.activePaneId, 'HORIZONTAL')).toBe(ws);
    const single = one();
    expect(closePane(single, single.activePaneId)).toBe(single);
  });

  it('splits with the next lower timeframe and closes back to the sibling', () => {
    const ws = one('1d');
    const split = splitPane(ws, ws.activePaneId, 'HORIZONTAL');
    const [a, b] = panes(split);
    expect([a.timeframe, b.timeframe, split.activePaneId]).toEqual(['1d', '1h', b.paneId]);
    b.indicators[0].params.period = 99;
    expect(a.indicators[0].params.period).toBe(20);
    const max = toggleMaximize(split, a.paneId);
    expect(max.maximizedPaneId).toBe(a.paneId);
    const closed = closePane(max, a.paneId);
    expect([closed.root, closed.activePaneId, closed.maximizedPaneId]).toEqual([
      { type: 'LEAF', paneId: b.paneId },
      b.paneId,
      null,
    ]);
    const splitId = split.root.type === 'SPLIT' ? split.root.id : '';
    expect(resizeSplit(split, splitId, 0.50005)).toBe(split);
    const resized = resizeSplit(split, splitId, 0.95);
    expect(resized.root.type === 'SPLIT' && resized.root.ratio).toBe(0.85);
  });
});

describe('saved form', () => {
  const leaf = (paneId: string) => ({ type: 'LEAF', paneId });
  const pane = { symbolId: 'CRYPTO:BINANCE:BTCUSDT' };
  it('rejects a repeated pane, a repeated split id, a bad symbol or a missing panes object', () => {
    const bad = [
      {
        root: {
          type: 'SPLIT',
          id: 's',
          direction: 'VERTICAL',
          ratio: 0.5,
          first: leaf('a'),
          second: leaf('a'),
        },
        panes: { a: pane },
      },
      {
        root: {
          type: 'SPLIT',
          id: 's',
          direction: 'VERTICAL',
          ratio: 0.5,
          first: leaf('a'),
          second: {
            type: 'SPLIT',
            id: 's',
            direction: 'VERTICAL',
            ratio: 0.5,
            first: leaf('b'),
            second: leaf('c'),
          },
        },
        panes: { a: pane, b: pane, c: pane },
      },
      { root: leaf('a'), panes: { a: { symbolId: 'FX:EUR:USD' } } },
      { root: leaf('a'), panes: { a: { symbolId: 'CRYPTO::BTC' } } },
      { root: leaf('a') },
      {
        root: {
          type: 'SPLIT',
          id: 's',
          direction: 'DIAGONAL',
          ratio: 0.5,
          first: leaf('a'),
          second: leaf('b'),
        },
        panes: { a: pane, b: pane },
      },
      {
        root: {
          type: 'SPLIT',
          id: 's',
          direction: 'VERTICAL',
          ratio: null,
          first: leaf('a'),
          second: leaf('b'),
        },
        panes: { a: pane, b: pane },
      },
    ];
    for (const payload of bad)
      expect(parseWorkspace(JSON.stringify(payload)), JSON.stringify(payload)).toBeNull();
    expect(parseWorkspace('not json')).toBeNull();
  });

  it('falls back per field and drops bad compare symbols', () => {
    const ws = parseWorkspace(
      JSON.stringify({
        root: leaf('a'),
        panes: {
          a: {
            ...pane,
            candleStyle: 'RENKO',
            timeframe: '7x',
            linkGroup: 'ORANGE',
            compareSymbols: ['US:NASDAQ:AAPL', 'bad'],
            syncViewport: 'yes',
          },
        },
        activePaneId: 'gone',
      }),
    )!;
    expect(ws.panes.a).toMatchObject({
      candleStyle: 'SOLID',
      timeframe: '1m',
      linkGroup: 'BLUE',
      compareSymbols: ['US:NASDAQ:AAPL'],
      syncViewport: false,
    });
    expect(ws.panes.a.indicators).toHaveLength(4);
    expect(ws.activePaneId).toBe('a');
  });

  it('round-trips and drops the maximised pane', () => {
    const ws = toggleMaximize(applyPreset(one(), '2V'), one().activePaneId);
    const back = parseWorkspace(serializeWorkspace(ws))!;
    expect(back.root).toEqual(ws.root);
    expect(back.panes).toEqual(ws.panes);
    expect(back.maximizedPaneId).toBeNull();
    expect(JSON.parse(serializeWorkspace(ws)).version).toBe(1);
  });
});

describe('link groups and compare symbols', () => {
  it('moves RED panes that sync symbols together and leaves others', () => {
    let ws = applyPreset(defaultWorkspace({ linkGroup: 'NONE' }), '4');
    const [a, b, c, d] = paneOrder(ws.root);
    ws = joinLinkGroup(ws, a, 'RED');
    ws = joinLinkGroup(ws, b, 'RED');
    ws = joinLinkGroup(ws, c, 'BLUE');
    ws = setSyncFlag(ws, d, 'syncSymbol', false);
    const { ws: next, publish } = setPaneSymbol(ws, a, 'CRYPTO:BINANCE:SOLUSDT');
    expect(publish).toBe(true);
    expect([a, b, c, d].map((id) => next.panes[id].symbolId)).toEqual([
      'CRYPTO:BINANCE:SOLUSDT',
      'CRYPTO:BINANCE:SOLUSDT',
      ws.panes[c].symbolId,
      ws.panes[d].symbolId,
    ]);
    const remote = applyRemoteLinkGroup(next, 'BLUE', 'US:NASDAQ:AAPL', null);
    expect(remote.panes[c].symbolId).toBe('US:NASDAQ:AAPL');
    expect(remote.panes[a].symbolId).toBe('CRYPTO:BINANCE:SOLUSDT');
  });

  it("copies a member's sync flags on join and sets flags across the group", () => {
    let ws = applyPreset(defaultWorkspace({ linkGroup: 'NONE' }), '2H');
    const [a, b] = paneOrder(ws.root);
    ws = joinLinkGroup(ws, a, 'GREEN');
    ws = setSyncFlag(ws, a, 'syncTimeframe', true);
    ws = joinLinkGroup(ws, b, 'GREEN');
    expect(ws.panes[b].syncTimeframe).toBe(true);
    const { ws: tf } = setPaneTimeframe(ws, a, '4h');
    expect([tf.panes[a].timeframe, tf.panes[b].timeframe]).toEqual(['4h', '4h']);
    ws = setSyncFlag(ws, b, 'syncCrosshair', false);
    expect([ws.panes[a].syncCrosshair, ws.panes[b].syncCrosshair]).toEqual([false, false]);
  });

  it('limits compare symbols and switches the scale with them', () => {
    let ws = one();
    const id = ws.activePaneId;
    for (const s of [
      'CRYPTO:BINANCE:ETHUSDT',
      'US:NASDAQ:AAPL',
      'CRYPTO:BINANCE:BTCUSDT',
      'US:NASDAQ:NVDA',
      'CN:SSE:600519',
      'CN:SZSE:300750',
    ])
      ws = addCompareSymbol(ws, id, s);
    expect(ws.panes[id].compareSymbols).toEqual([
      'CRYPTO:BINANCE:ETHUSDT',
      'US:NASDAQ:AAPL',
      'US:NASDAQ:NVDA',
      'CN:SSE:600519',
    ]);
    expect(ws.panes[id].scaleMode).toBe('PERCENTAGE');
    ws = removeCompareSymbol(ws, id, null);
    expect(ws.panes[id].scaleMode).toBe('LINEAR');
    ws = addCompareSymbol(ws, id, 'CRYPTO:BINANCE:ETHUSDT');
    const { ws: switched } = setPaneSymbol(ws, id, 'CRYPTO:BINANCE:ETHUSDT');
    expect([switched.panes[id].compareSymbols, switched.panes[id].scaleMode]).toEqual([
      [],
      'LINEAR',
    ]);
  });
});

describe('tabs', () => {
  it('restores only the good tab of a stored set and makes it active', () => {
    const good = writeTabSet({
      tabs: [{ id: 'tab-2', activeLayoutId: null, workspace: one() }],
      activeTabId: 'tab-2',
    });
    const stored = JSON.parse(good);
    stored.tabs.unshift({ id: 'tab-1', payloadJson: '{"panes":' }, { id: 7, payloadJson: '{}' });
    stored.activeTabId = 'tab-1';
    const set = readTabSet(JSON.stringify(stored))!;
    expect(set.tabs.map((t) => t.id)).toEqual(['tab-2']);
    expect(set.activeTabId).toBe('tab-2');
    expect(readTabSet('{"tabs":[]}')).toBeNull();
  });

  it('closes to the neighbour at the same index and never closes the last tab', () => {
    const tab = (id: string) => ({ id, activeLayoutId: null, workspace: one() });
    const set = { tabs: [tab('a'), tab('b'), tab('c')], activeTabId: 'b' };
    expect(closeTab(set, 'b').activeTabId).toBe('c');
    expect(closeTab({ ...set, activeTabId: 'c' }, 'c').activeTabId).toBe('b');
    expect(closeTab({ ...set, activeTabId: 'a' }, 'c').activeTabId).toBe('a');
    const single = { tabs: [tab('a')], activeTabId: 'a' };
    expect(closeTab(single, 'a')).toBe(single);
  });

  it('parses quick timeframes', () => {
    const cases: Array<[string, string | null]> = [
      ['60', '1h'],
      ['15', '15m'],
      ['2d', '2d'],
      ['2D', '2d'],
      ['M', '1M'],
      ['1M', '1M'],
      ['mo', '1M'],
      ['3mo', '3M'],
      ['h', '1h'],
      ['90s', '90s'],
      ['1440', null],
      ['240', '4h'],
      ['0', null],
      ['1000m', null],
      ['m', null],
      ['5x', null],
    ];
    for (const [text, tf] of cases) expect(parseQuickTimeframe(text), text).toBe(tf);
  });

  it('reads pinned timeframes, reverting an empty list to the default', () => {
    expect(readTimeframePrefs(null).pinned).toEqual(['1m', '5m', '15m', '1h', '4h', '1d']);
    expect(readTimeframePrefs('{"pinned":[],"custom":["7m"]}')).toEqual({
      pinned: ['1m', '5m', '15m', '1h', '4h', '1d'],
      custom: ['7m'],
    });
    expect(readTimeframePrefs('{"pinned":["1d","5m","bad"]}').pinned).toEqual(['5m', '1d']);
  });
});

describe('chart pane decisions', () => {
  it('backs off 1 s doubling to 30 s, or waits retryAfterMs', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 9].map((n) => pagingBackoffMs(n, null))).toEqual([
      1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000,
    ]);
    expect(pagingBackoffMs(3, 2500)).toBe(2500);
  });

  it('reloads after retryAfterMs or 30 s for transient texts', () => {
    expect(reloadDelayFor(new ChartLoadFailure('x', 'RATE_LIMITED', 4200))).toBe(4200);
    expect(reloadDelayFor(new Error('upstream request timed out after 8s'))).toBe(30000);
    expect(reloadDelayFor(new Error('bad symbol'))).toBeNull();
  });

  it('maps status-channel messages', () => {
    expect(statusFromChannel('gap:1:2', 'LIVE', false)).toEqual({ kind: 'gap', from: 1, to: 2 });
    expect(statusFromChannel('quiet', 'POLL', false)).toEqual({ kind: 'status', status: 'QUIET' });
    expect(statusFromChannel('quiet', 'POLL', true)).toEqual({ kind: 'status', status: 'STALE' });
    expect(statusFromChannel('receiving', 'POLL', false)).toEqual({
      kind: 'status',
      status: 'POLL',
    });
    expect(statusFromChannel('disconnected', 'LIVE', false)).toEqual({ kind: 'disconnected' });
  });
});

describe('sync coordinator', () => {
  const target = () => {
    const t = {
      crosshair: [] as Array<[number | null, boolean | undefined]>,
      centre: [] as number[],
    };
    const api: SyncTarget = {
      setExternalCrosshair: (time, force) => t.crosshair.push([time, force]),
      setExternalViewportCenter: (time) => t.centre.push(time),
    };
    return { t, api };
  };
  const setup = () => {
    const published: Array<Record<string, unknown>> = [];
    const frames: Array<() => void> = [];
    const sync = new SyncCoordinator(
      'main',
      {
        crosshair: (a) => published.push({ kind: 'crosshair', ...a }),
        viewport: (a) => published.push({ kind: 'viewport', ...a }),
      },
      (cb) => frames.push(cb),
      () => {},
    );
    const bind = (paneId: string, group: string, viewport = false) => {
      const { t, api } = target();
      sync.bind({
        paneId,
        target: api,
        symbol: () => 'CRYPTO:BINANCE:BTCUSDT',
        linkGroup: () => group,
        timeframe: () => '1m',
        syncCrosshair: () => true,
        syncTimeframe: () => false,
        syncViewport: () => viewport,
      });
      t.crosshair.length = 0;
      return t;
    };
    return { sync, published, frames, bind };
  };

  it('sends crosshairs to the group once per frame, and a non-owner hiding leaves the owner in place', () => {
    const { sync, published, frames, bind } = setup();
    const a = bind('a', 'RED');
    const b = bind('b', 'RED');
    const c = bind('c', 'BLUE');
    sync.reportCrosshair('a', true, 1000);
    sync.reportCrosshair('a', true, 2000);
    expect(b.crosshair).toEqual([
      [1000, true],
      [2000, true],
    ]);
    expect(c.crosshair).toEqual([]);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(published).toEqual([
      {
        kind: 'crosshair',
        sourceWindowId: 'main',
        sourcePaneId: 'a',
        linkGroup: 'RED',
        utcMs: 2000,
        visible: true,
      },
    ]);
    sync.reportCrosshair('b', false, NaN);
    expect(b.crosshair).toHaveLength(2);
    expect(a.crosshair).toEqual([]);
    // A remote owner takes over; this window's pane hiding afterwards changes nothing.
    sync.receive({
      type: 'CrosshairMoved',
      sourceWindowId: 'kx-win-1',
      sourcePaneId: 'p',
      linkGroup: 'RED',
      utcMs: 5000,
      visible: true,
    });
    expect(a.crosshair.at(-1)).toEqual([5000, true]);
    sync.receive({
      type: 'CrosshairMoved',
      sourceWindowId: 'main',
      sourcePaneId: 'x',
      linkGroup: 'RED',
      utcMs: 1,
      visible: true,
    });
    expect(a.crosshair.at(-1)).toEqual([5000, true]);
  });

  it('moves viewport-synced panes and hands link-group changes to the shell', () => {
    const { sync, frames, published, bind } = setup();
    bind('a', 'RED', true);
    const b = bind('b', 'RED', true);
    sync.reportViewport('a', 777);
    expect(b.centre).toEqual([777]);
    frames.shift()!();
    expect(published.at(-1)).toMatchObject({ kind: 'viewport', centerUtcMs: 777 });
    const changed = vi.fn();
    sync.handlers.linkGroupChanged = changed;
    sync.receive({
      type: 'LinkGroupChanged',
      sourceWindowId: 'kx-win-2',
      linkGroup: 'RED',
      symbolId: 'US:NASDAQ:AAPL',
      timeframe: null,
    });
    expect(changed).toHaveBeenCalledWith('RED', 'US:NASDAQ:AAPL', null);
  });
});
