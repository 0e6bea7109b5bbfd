// The plan layer's data flow without a page: the records store (newest answer only, unchanged
// answers silent, failures keeping the records, the events, the 4 s poll while held), the plan
// levels drawn on a chart with what a drag does, the signal snapshots, the opening of a plan's
// scope on a chart, the plan view of a chart (its markers, centring, blinking references and
// signals) and the reading of a position drawing.

import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DrawingAdjustment, DrawingObject } from '../src/chart/drawingEngine';
import type { IndicatorMetadata } from '../src/core/types';
import { readPositionLevels } from '../src/plans/drawingPlans';
import { applyScope, instanceFromKey } from '../src/plans/scopeOnChart';
import { defaultWorkspace, updatePane } from '../src/workspace/workspace';
import type { JournalEntry, PlanSignalItem, PlanView } from '../src/core/types';
import { dragLevel, planLines, plansOnPane } from '../src/plans/planChartLines';
import { PlanRecords, type PlanRecordsPort } from '../src/views/plans/planRecords';
import { SignalSnapshots } from '../src/views/plans/signalSnapshots';
import { PlanChartViews } from '../src/views/plans/planChartViews';
import {
  blinkingRefs,
  centredSignal,
  drawingIdsOf,
  mergeSignals,
  signalMark,
  viewApplies,
  type PlanChartView,
} from '../src/plans/planView';
import { effectiveAdjustment } from '../src/pane/paneLogic';

function view(
  id: string,
  over: {
    stage?: string;
    enabled?: boolean;
    plan?: Record<string, unknown>;
    state?: Record<string, unknown>;
  } = {},
): PlanView {
  return {
    plan: {
      id,
      name: `Plan ${id}`,
      enabled: over.enabled ?? true,
      scope: { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'NONE' },
      side: 'LONG',
      logic: {
        type: 'CROSS_UP',
        left: { ref: 'price:last' },
        right: { value: 100 },
        toleranceAbs: 0,
        tolerancePct: 0,
      },
      initialQty: 10,
      scaleIns: [
        {
          id: 'ADD1',
          label: 'ADD1',
          condition: {
            type: 'TOUCH',
            left: { ref: 'price:last' },
            right: { value: 95 },
            toleranceAbs: 0,
            tolerancePct: 0,
          },
          qty: 5,
        },
      ],
      stopLoss: { value: 90 },
      takeProfits: [
        { id: 'TP1', level: { value: 110 }, sizeMode: 'PERCENT', sizeValue: 50 },
        { id: 'TP2', level: { value: 120 }, sizeMode: 'REMAINING', sizeValue: 0 },
      ],
      ...over.plan,
    },
    state: {
      stage: over.stage ?? 'WAITING',
      openQty: 0,
      triggeredScaleIns: [],
      resolvedTakeProfits: [],
      ...over.state,
    },
    revision: 3,
    evaluatedMs: null,
    feedStatus: 'LIVE',
    transportMs: null,
    marketMs: null,
    missingDrawings: [],
  };
}

/** A port whose answers the test releases one by one, and whose events it fires. */
function scriptedPort() {
  const answers: Array<{ resolve: (v: PlanView[]) => void; reject: (e: unknown) => void }> = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const focus = vi.fn(async (): Promise<unknown> => null);
  const port: PlanRecordsPort = {
    listTradePlans: () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
    takePlanFocus: focus,
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  const fire = (event: string, payload: unknown = null) => handlers.get(event)?.(payload);
  return { port, answers, handlers, fire, focus };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => vi.useRealTimers());

describe('the plan records of a window', () => {
  it('apply only the newest answer, notify nobody for an unchanged one and keep the records on a failure', async () => {
    const { port, answers } = scriptedPort();
    const store = new PlanRecords(port, null);
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.snapshot().records.length));
    const first = store.load();
    const second = store.load();
    answers[1].resolve([view('a'), view('b')]);
    answers[0].resolve([view('a')]);
    await Promise.all([first, second]);
    expect(store.snapshot().records.map((r) => r.plan.id)).toEqual(['a', 'b']);
    expect(seen).toEqual([2]);

    const same = store.load();
    answers[2].resolve([view('a'), view('b')]);
    await same;
    expect(seen).toEqual([2]);

    const failed = store.load();
    answers[3].reject(new Error('store locked'));
    await failed;
    expect(store.snapshot()).toMatchObject({ error: 'store locked' });
    expect(store.snapshot().records).toHaveLength(2);
  });

  it('take a signal as the latest, raise the history revision and reload', async () => {
    const { port, answers, fire } = scriptedPort();
    const store = new PlanRecords(port, null);
    store.start();
    await settle();
    expect(answers).toHaveLength(1);
    const item: PlanSignalItem = { id: 7, signal: { planId: 'a', kind: 'ENTRY' } };
    fire('plan-signal', item);
    expect(store.snapshot()).toMatchObject({ latest: item, historyRevision: 1 });
    expect(answers).toHaveLength(2);
    fire('plan-history-recovered');
    expect(store.snapshot().historyRevision).toBe(2);
    store.dismissLatest();
    expect(store.snapshot().latest).toBeNull();
    fire('plans-changed');
    expect(answers).toHaveLength(4);
    store.stop();
  });

  it('take a pending focus only in the main window, and on "plan-focus"', async () => {
    const main = scriptedPort();
    const item: PlanSignalItem = { id: 3, signal: { planId: 'a' } };
    main.focus.mockResolvedValue(item);
    const opened: PlanSignalItem[] = [];
    const store = new PlanRecords(main.port, (x) => opened.push(x));
    store.start();
    await settle();
    expect(opened).toEqual([item]);
    main.fire('plan-focus');
    await settle();
    expect(opened).toHaveLength(2);

    const detached = scriptedPort();
    new PlanRecords(detached.port, null).start();
    await settle();
    expect(detached.focus).not.toHaveBeenCalled();
    expect(detached.handlers.has('plan-focus')).toBe(false);
  });

  it('poll every 4 s only while something holds them', async () => {
    vi.useFakeTimers();
    const { port, answers } = scriptedPort();
    const store = new PlanRecords(port, null);
    const releaseDesk = store.hold();
    const releaseEditor = store.hold();
    expect(answers).toHaveLength(1);
    vi.advanceTimersByTime(8000);
    expect(answers).toHaveLength(3);
    releaseDesk();
    vi.advanceTimersByTime(4000);
    expect(answers).toHaveLength(4);
    releaseEditor();
    releaseEditor();
    vi.advanceTimersByTime(20000);
    expect(answers).toHaveLength(4);
  });
});

describe('plan levels on a chart', () => {
  it('draw a waiting plan: the entry, the scale-in, the stop and the targets in R', () => {
    const lines = planLines(view('p', { plan: { name: 'A rather long plan name' } }));
    expect(lines.map((l) => [l.id, l.price, l.color, l.label, l.dashed, l.draggable])).toEqual([
      ['p|entry', 100, '#f59e0b', 'Long ×10 · A rather long p…', true, true],
      ['p|add|ADD1', 95, '#fbbf24', 'ADD1 ×5 · A rather long p…', true, false],
      ['p|sl', 90, '#ef5350', 'SL · A rather long p…', true, true],
      ['p|tp|TP1', 110, '#26a69a', 'TP1 50% · A rather long p… · 1.0R', true, true],
      ['p|tp|TP2', 120, '#26a69a', 'TP2 · A rather long p… · 2.0R', true, false],
    ]);
  });

  it('draw a managed plan from its average, leaving filled tiers out and nothing draggable', () => {
    const lines = planLines(
      view('p', {
        stage: 'MANAGING',
        state: {
          openQty: 15,
          avgEntryPrice: 98.33,
          triggeredScaleIns: ['ADD1'],
          resolvedTakeProfits: ['TP1'],
        },
      }),
    );
    expect(lines.map((l) => [l.id, l.label, l.dashed, l.draggable])).toEqual([
      ['p|avg', 'Avg (15) · Plan p', false, false],
      ['p|sl', 'SL · Plan p [Active]', false, false],
      ['p|tp|TP2', 'TP2 · Plan p · 2.6R [Active]', false, false],
    ]);
  });

  it('show the plans of the pane: enabled, not completed, its symbol, its adjustment unless crypto', () => {
    const crypto = {
      scope: { symbol: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1m', adjustment: 'NONE' },
    };
    const records = [
      view('on'),
      view('off', { enabled: false }),
      view('done', { stage: 'COMPLETED' }),
      view('qfq', {
        plan: { scope: { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'QFQ' } },
      }),
      view('btc', { plan: crypto }),
    ];
    expect(plansOnPane(records, 'US:NASDAQ:AAPL', 'NONE').map((r) => r.plan.id)).toEqual(['on']);
    expect(plansOnPane(records, 'CRYPTO:BINANCE:BTCUSDT', 'QFQ').map((r) => r.plan.id)).toEqual([
      'btc',
    ]);
  });

  it.each([
    ['p|sl', 110, 'plan.chart.badOrder', null],
    ['p|sl', 125, 'plan.chart.badOrder', null],
    ['p|sl', 92.5, null, { stopLoss: { value: 92.5 } }],
    ['p|tp|TP1', 90, 'plan.chart.badOrder', null],
    [
      'p|tp|TP1',
      112,
      null,
      {
        takeProfits: [
          { id: 'TP1', level: { value: 112 } },
          { id: 'TP2', level: { value: 120 } },
        ],
      },
    ],
  ] as const)('drag %s to %s', (line, price, error, changed) => {
    const outcome = dragLevel(view('p').plan, line, price);
    if (error) expect(outcome).toEqual({ error });
    else expect((outcome as { plan: unknown }).plan).toMatchObject(changed as object);
  });

  it('drag the entry into the first leaf comparing a price with a fixed value, keeping the rest', () => {
    const raw = {
      ...view('p').plan,
      futureMember: 1,
      logic: {
        op: 'AND',
        conditions: [
          {
            type: 'GT',
            left: { ref: 'indicator:rsi_14_close:value' },
            right: { value: 50 },
            toleranceAbs: 0,
            tolerancePct: 0,
          },
          {
            type: 'LT',
            left: { value: 100 },
            right: { ref: 'bar:close' },
            toleranceAbs: 0,
            tolerancePct: 0,
          },
        ],
      },
    };
    const outcome = dragLevel(raw, 'p|entry', 101.25);
    expect(outcome && 'plan' in outcome ? outcome.plan.logic : null).toEqual({
      op: 'AND',
      conditions: [
        raw.logic.conditions[0],
        { ...raw.logic.conditions[1], left: { value: 101.25 } },
      ],
    });
    expect(outcome && 'plan' in outcome ? outcome.plan.futureMember : null).toBe(1);
    // The plan it came from is not changed.
    expect(raw.logic.conditions[1].left).toEqual({ value: 100 });
  });
});

describe('signal snapshots', () => {
  function journal(entries: JournalEntry[]) {
    const writes: JournalEntry[] = [];
    return {
      writes,
      port: {
        capture: (symbol: string, caption: string) =>
          symbol === 'US:NASDAQ:AAPL' ? `data:image/png;base64,${caption}` : null,
        listJournalEntries: async () => entries,
        upsertJournalEntry: async (e: JournalEntry) => {
          writes.push(e);
          return e;
        },
      },
    };
  }
  const signal: PlanSignalItem = {
    id: 9,
    signal: { planId: 'p1', scope: { symbol: 'US:NASDAQ:AAPL' } },
  };

  it('attach the picture to the newest entry of the plan without one', async () => {
    const j = journal([
      { id: 'other', planId: 'p2', openedAtMs: 3 },
      { id: 'new', planId: 'p1', openedAtMs: 2 },
      { id: 'old', planId: 'p1', openedAtMs: 1 },
    ]);
    await new SignalSnapshots(j.port).signal(signal, 'AAPL · 5m · Long entry · Nuvor');
    expect(j.writes).toEqual([
      {
        id: 'new',
        planId: 'p1',
        openedAtMs: 2,
        snapshotDataUrl: 'data:image/png;base64,AAPL · 5m · Long entry · Nuvor',
      },
    ]);
  });

  it('wait for the journal when the entry is not booked yet, and skip a symbol no pane shows', async () => {
    const entries: JournalEntry[] = [
      { id: 'kept', planId: 'p1', openedAtMs: 1, snapshotDataUrl: 'data:x' },
    ];
    const j = journal(entries);
    const snaps = new SignalSnapshots(j.port);
    await snaps.signal(signal, 'c');
    expect(j.writes).toEqual([]);
    entries.unshift({ id: 'booked', planId: 'p1', openedAtMs: 2 });
    await snaps.journalChanged();
    expect(j.writes.map((e) => e.id)).toEqual(['booked']);
    await snaps.journalChanged();
    expect(j.writes).toHaveLength(1);
    await snaps.signal(
      { id: 10, signal: { planId: 'p1', scope: { symbol: 'CN:SSE:600519' } } },
      'c',
    );
    expect(j.writes).toHaveLength(1);
  });
});

describe('opening a plan on a chart', () => {
  const catalog = JSON.parse(
    readFileSync(new URL('../../testdata/indicators/catalog.json', import.meta.url), 'utf8'),
  ) as IndicatorMetadata[];

  it.each([
    ['ema_20_close', 'EMA', { period: 20, source: 'close' }],
    ['macd_12_26_9', 'MACD', { fast: 12, slow: 26, signal: 9, source: 'close' }],
    ['boll_20_2_close', 'BOLL', { period: 20, stdDev: 2, source: 'close' }],
    [
      'ema_ribbon_8_13_21_55_close',
      'EMA_RIBBON',
      { fast: 8, mid1: 13, mid2: 21, slow: 55, source: 'close' },
    ],
    ['vwap_day', 'VWAP', {}],
    ['session_hl', 'SESSION_HL', {}],
  ])('makes the indicator of key %s', (key, kind, params) => {
    expect(instanceFromKey(key, catalog)).toMatchObject({ kind, params, visible: true });
  });

  it('refuses a key the catalog cannot make again, and an unknown kind', () => {
    expect(instanceFromKey('ema_20_close_extra', catalog)).toBeNull();
    expect(instanceFromKey('nosuch_3', catalog)).toBeNull();
  });

  it('puts the scope on the pane showing it, adding missing references and showing hidden ones', () => {
    const ws = defaultWorkspace({ symbolId: 'US:NASDAQ:AAPL', timeframe: '1d' });
    const id = ws.activePaneId;
    const hidden = updatePane(ws, id, {
      indicators: ws.panes[id].indicators.map((i) =>
        i.kind === 'RSI' ? { ...i, visible: false } : i,
      ),
    });
    const next = applyScope(
      hidden,
      { symbol: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1h', adjustment: 'NONE' },
      ['indicator:rsi_14_close:value', 'indicator:boll_20_2_close:lower', 'drawing:d1:main'],
      catalog,
    );
    const pane = next.panes[id];
    expect([pane.symbolId, pane.timeframe, pane.adjustment]).toEqual([
      'CRYPTO:BINANCE:BTCUSDT',
      '1h',
      'NONE',
    ]);
    expect(pane.indicators.find((i) => i.kind === 'RSI')?.visible).toBe(true);
    expect(pane.indicators.filter((i) => i.kind === 'BOLL')).toHaveLength(1);
    expect(pane.indicators.length).toBe(ws.panes[id].indicators.length + 1);
  });
});

describe('the plan view of a chart', () => {
  const item = (id: number, over: Record<string, unknown> = {}, planId = 'p'): PlanSignalItem => ({
    id,
    signal: { planId, kind: 'ENTRY', side: 'LONG', price: 101, barTime: 1000 * id, ...over },
  });
  const planView = (over: Partial<PlanChartView> = {}): PlanChartView => ({
    planId: 'p',
    scope: { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'QFQ' },
    paneId: null,
    focusId: null,
    signals: [],
    planRefs: ['indicator:ema_20_close:value', 'drawing:d9:main'],
    opening: 1,
    ...over,
  });

  it.each([
    ['a long entry', {}, { label: 'L', up: true, price: 101 }],
    ['a short entry', { side: 'SHORT' }, { label: 'S', up: false, price: 101 }],
    ['a short scale-in', { kind: 'SCALE_IN', side: 'SHORT' }, { label: 'S', up: false }],
    [
      'a touched take-profit, at its threshold',
      { kind: 'TAKE_PROFIT', exitMode: 'TOUCH', exitThreshold: 110, price: 111.3 },
      { label: 'TP', up: true, price: 110 },
    ],
    [
      'a sampled take-profit, at its price',
      { kind: 'TAKE_PROFIT', exitMode: 'SAMPLED_PRICE', exitThreshold: 110, price: 111.3 },
      { label: 'TP', price: 111.3 },
    ],
    [
      "a short's take-profit, still pointing up",
      { kind: 'TAKE_PROFIT', side: 'SHORT', exitMode: 'TOUCH', exitThreshold: 90 },
      { label: 'TP', up: true, price: 90 },
    ],
    [
      'a touched stop without a threshold, at its price',
      { kind: 'STOP_LOSS', exitMode: 'TOUCH', exitThreshold: null, price: 95 },
      { label: 'SL', up: false, price: 95 },
    ],
    ['an indeterminate exit', { kind: 'EXIT_INDETERMINATE' }, { label: '?', up: false }],
  ])('marks %s', (_name, over, want) => {
    expect(signalMark(item(3, over), null)).toMatchObject({ id: 3, time: 3000, ...want });
  });

  it('marks nothing for a signal without a bar time or a price, and flags the focused one', () => {
    expect(signalMark(item(3, { barTime: null }), null)).toBeNull();
    expect(signalMark(item(3, { price: 'x' }), null)).toBeNull();
    expect(signalMark(item(3), 3)?.focused).toBe(true);
    expect(signalMark(item(3), 4)?.focused).toBe(false);
  });

  it.each([
    [
      'its scope on any pane',
      {},
      { paneId: 'b', symbolId: 'US:NASDAQ:AAPL', adjustment: 'QFQ' },
      true,
    ],
    ['the pane it was opened on only', { paneId: 'a' }, { paneId: 'b' }, false],
    ['another timeframe', {}, { timeframe: '1h' }, false],
    ['another adjustment of a stock', {}, { adjustment: 'NONE' }, false],
    [
      'a crypto pane whatever adjustment it keeps',
      { scope: { symbol: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '5m', adjustment: 'NONE' } },
      { symbolId: 'CRYPTO:BINANCE:BTCUSDT', adjustment: 'QFQ' },
      true,
    ],
  ])('applies to %s', (_name, over, pane, want) => {
    const showing = {
      paneId: 'a',
      symbolId: 'US:NASDAQ:AAPL',
      timeframe: '5m',
      adjustment: 'QFQ',
      ...pane,
    };
    const charted = (symbolId: string, adjustment: string) =>
      effectiveAdjustment({ symbolId, adjustment });
    expect(viewApplies(planView(over as Partial<PlanChartView>), showing, charted)).toBe(want);
    expect(viewApplies(null, showing, charted)).toBe(false);
  });

  it("centres on the focused signal, else the newest, and blinks its references, else the plan's", () => {
    const signals = [
      item(9, { references: [] }),
      item(4, { references: ['indicator:rsi_14_close:value', 'drawing:d1:0.618', 'drawing:d1:1'] }),
    ];
    const focused = planView({ signals, focusId: 4 });
    expect(centredSignal(focused)?.id).toBe(4);
    expect(blinkingRefs(focused)).toEqual([
      'indicator:rsi_14_close:value',
      'drawing:d1:0.618',
      'drawing:d1:1',
    ]);
    expect(drawingIdsOf(blinkingRefs(focused))).toEqual(['d1']);
    const newest = planView({ signals });
    expect(centredSignal(newest)?.id).toBe(9);
    expect(blinkingRefs(newest)).toEqual(['indicator:ema_20_close:value', 'drawing:d9:main']);
    expect(centredSignal(planView())).toBeNull();
  });

  it("lists the plan's signals newest first, each once, keeping the opened one the log lacks", () => {
    const merged = mergeSignals('p', [item(5), item(2), item(4, {}, 'other')], item(7));
    expect(merged.map((s) => s.id)).toEqual([7, 5, 2]);
    expect(mergeSignals('p', [item(5)], item(5)).map((s) => s.id)).toEqual([5]);
    expect(mergeSignals('p', [], null)).toEqual([]);
  });

  it('opens at once with the opened signal, then takes the run log; only the newest reading applies', async () => {
    const answers: Array<(v: { coverage: []; signals: PlanSignalItem[] }) => void> = [];
    const views = new PlanChartViews({
      planRunLog: () => new Promise((resolve) => answers.push(resolve)),
    });
    const notes = vi.fn();
    views.subscribe(notes);
    const scope = { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'QFQ' };
    views.open({ planId: 'p', scope, paneId: 'a', planRefs: [], signal: item(7) });
    expect(views.snapshot()).toMatchObject({ planId: 'p', paneId: 'a', focusId: 7, opening: 1 });
    expect(views.snapshot()?.signals.map((s) => s.id)).toEqual([7]);
    // A second reading overtakes the first: the first's answer arrives late and is dropped.
    void views.reload();
    answers[1]({ coverage: [], signals: [item(7), item(3)] });
    await Promise.resolve();
    await Promise.resolve();
    answers[0]({ coverage: [], signals: [] });
    await Promise.resolve();
    await Promise.resolve();
    expect(views.snapshot()?.signals.map((s) => s.id)).toEqual([7, 3]);
    // The same answer again notifies nobody.
    const before = notes.mock.calls.length;
    void views.reload();
    answers[2]({ coverage: [], signals: [item(7), item(3)] });
    await Promise.resolve();
    await Promise.resolve();
    expect(notes.mock.calls.length).toBe(before);
    // A plan opened without a signal centres on nothing until its log answers.
    views.open({ planId: 'p', scope, paneId: null, planRefs: [], signal: null });
    expect(views.snapshot()).toMatchObject({ focusId: null, opening: 2, signals: [] });
    views.close();
    answers[3]({ coverage: [], signals: [item(7)] });
    await Promise.resolve();
    await Promise.resolve();
    expect(views.snapshot()).toBeNull();
  });

  it('keeps the signals shown when the run log fails', async () => {
    let fail = false;
    const views = new PlanChartViews({
      planRunLog: () =>
        fail
          ? Promise.reject(new Error('down'))
          : Promise.resolve({ coverage: [], signals: [item(4), item(2)] }),
    });
    const scope = { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'QFQ' };
    views.open({ planId: 'p', scope, paneId: null, planRefs: [], signal: null });
    await vi.waitFor(() => expect(views.snapshot()?.signals).toHaveLength(2));
    fail = true;
    await views.reload();
    expect(views.snapshot()?.signals.map((s) => s.id)).toEqual([4, 2]);
  });
});

describe('a position drawing read for a plan', () => {
  const position = (
    kind: 'LongPosition' | 'ShortPosition',
    prices: number[],
    over: Partial<DrawingObject> = {},
  ) =>
    ({
      id: 'pos',
      symbolId: 'CN:SSE:600519',
      kind,
      anchors: prices.map((price, i) => ({ utcMs: i, price })),
      scaleMode: 'LINEAR',
      visibleTimeframes: [],
      style: { color: '#fff', lineWidth: 1 },
      locked: false,
      hidden: false,
      revision: 1,
      ...over,
    }) as DrawingObject;
  const pane = {
    ready: true,
    hidden: false,
    symbolId: 'CN:SSE:600519',
    timeframe: '1d',
    adjustment: 1.5 as DrawingAdjustment,
    precision: 2,
  };

  it.each([
    [
      'a long scaled by the adjustment',
      position('LongPosition', [100, 110, 95]),
      pane,
      { levels: { side: 'LONG', entry: 150, stop: 142.5, target: 165 } },
    ],
    [
      'a pane not ready',
      position('LongPosition', [100, 110, 95]),
      { ...pane, ready: false },
      { error: 'plan.err.positionUnreadable' },
    ],
    [
      'hidden drawings',
      position('LongPosition', [100, 110, 95]),
      { ...pane, hidden: true },
      { error: 'plan.err.positionUnreadable' },
    ],
    [
      'another symbol',
      position('LongPosition', [100, 110, 95], { symbolId: 'CN:SSE:600000' }),
      pane,
      { error: 'plan.err.positionUnreadable' },
    ],
    [
      'another timeframe',
      position('LongPosition', [100, 110, 95], { visibleTimeframes: ['1h'] }),
      pane,
      { error: 'plan.err.positionUnreadable' },
    ],
    [
      'a native price basis',
      position('LongPosition', [100, 110, 95]),
      { ...pane, adjustment: { through: 0 } as unknown as DrawingAdjustment },
      { error: 'plan.err.positionUnreadable' },
    ],
    [
      'two anchors',
      position('LongPosition', [100, 110]),
      pane,
      { error: 'plan.err.positionIncomplete' },
    ],
    [
      'a short whose stop is below',
      position('ShortPosition', [100, 90, 95]),
      pane,
      { error: 'plan.err.shortStop' },
    ],
  ] as const)('%s', (_name, d, p, expected) => {
    expect(readPositionLevels(d, p)).toEqual(expected);
  });
});
