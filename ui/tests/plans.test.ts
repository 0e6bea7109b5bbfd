// The plan editor's and the Trade Desk's pure parts: the risk preview (scenarios, maximum loss,
// conservative R:R, warnings, ladder), the tiers the editor adds, the seeds, the save checks, the
// readable conditions in both languages and the card statuses.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { PlanView } from '../src/core/types';
import { translate } from '../src/locale/locale';
import { conditionText, operandText } from '../src/plans/conditionText';
import { parseField, round2, round4, roundTo, trimmed } from '../src/plans/numbers';
import {
  addScaleIn,
  addTakeProfit,
  defaultStop,
  fitsQuickMode,
  newPlan,
  positionLevelError,
  planFromPosition,
  saveError,
  seedIsAdvanced,
  seedLogic,
} from '../src/plans/planDraft';
import { cardStatus, equityPill, ruleDigest, signalKindKey } from '../src/plans/planStatus';
import { readPlan, type Condition, type TradePlan } from '../src/plans/planTypes';
import { riskPreview, type RiskPreview } from '../src/plans/riskPreview';

const last = { ref: 'price:last' };
const touch = (v: number | null): Condition => ({
  type: 'TOUCH',
  left: last,
  right: { value: v },
  toleranceAbs: 0,
  tolerancePct: 0,
});

/** A long of 10 at 100 with a pullback add of 10 at 95, stop 90, half at 110 and the rest at 120. */
function basePlan(over: Partial<TradePlan> = {}): TradePlan {
  return {
    ...newPlan({ scope: { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'NONE' } }, 'p1'),
    logic: {
      type: 'CROSS_UP',
      left: last,
      right: { value: 100 },
      toleranceAbs: 0,
      tolerancePct: 0,
    },
    initialQty: 10,
    account: { equity: 10000, currency: 'USD', maxRiskPct: 2 },
    scaleIns: [{ id: 'ADD1', label: 'ADD1', condition: touch(95), qty: 10 }],
    stopLoss: { value: 90 },
    takeProfits: [
      { id: 'TP1', label: 'TP1', level: { value: 110 }, sizeMode: 'PERCENT', sizeValue: 50 },
      { id: 'TP2', label: 'TP2', level: { value: 120 }, sizeMode: 'REMAINING', sizeValue: 0 },
    ],
    ...over,
  };
}

const warningTexts = (p: RiskPreview) =>
  p.warnings.map((w) => translate('en', `plan.warn.${w.code}`, w.params));

/** Every number anywhere in a value, for the "never NaN or Infinity" checks. */
function numbersIn(v: unknown): number[] {
  if (typeof v === 'number') return [v];
  if (v && typeof v === 'object') return Object.values(v).flatMap(numbersIn);
  return [];
}

describe('the risk preview', () => {
  it('works out scenario A (initial only) and scenario B (every tier filled)', () => {
    const p = riskPreview(basePlan(), { lastPrice: 101 });
    expect(p.entry).toEqual({ price: 100, source: 'fixed', estimated: false });
    expect(p.a).toMatchObject({
      qty: 10,
      avg: 100,
      notional: 1000,
      capitalPct: 10,
      stopPnl: -100,
      stopPctPosition: -10,
      stopPctAccount: -1,
      targetProfit: 150,
      returnPct: 15,
      accountPct: 1.5,
      exitPrice: 115,
      remaining: 0,
      rr: 1.5,
    });
    expect(p.b).toMatchObject({
      qty: 20,
      avg: 97.5,
      notional: 1950,
      capitalPct: 19.5,
      stopPnl: -150,
      stopPctPosition: -7.69,
      targetProfit: 350,
      exitPrice: 115,
      remaining: 0,
      rr: 2.33,
    });
    expect(p.b.targets.map((t) => [t.id, t.qty, t.profit])).toEqual([
      ['TP1', 10, 125],
      ['TP2', 10, 225],
    ]);
    expect(p.tiers[0]).toMatchObject({ pullback: true, avgAfter: 97.5, qtyAfter: 20 });
    expect(p.maxLoss).toBe(-150);
    expect(p.maxLossPct).toBe(-1.5);
    expect(p.conservativeRr).toBe(1);
    expect(p.warnings).toEqual([]);
  });

  it('counts a breakout tier in the maximum loss and measures the conservative R:R against it', () => {
    // The pullback-only stop loss (initial and the 95 add) is -150; with the 105 breakout add
    // filled too it is -300, the larger loss.
    const plan = basePlan({
      scaleIns: [
        { id: 'ADD1', condition: touch(95), qty: 10 },
        { id: 'ADD2', condition: touch(105), qty: 10 },
      ],
    });
    const p = riskPreview(plan, { lastPrice: null });
    expect(p.tiers.map((t) => t.pullback)).toEqual([true, false]);
    expect(p.b.stopPnl).toBe(-300); // avg 100, 30 shares, stop 90
    expect(p.maxLoss).toBe(-300);
    expect(p.conservativeRr).toBe(0.5);
  });

  it('reads a short with the signs turned', () => {
    const p = riskPreview(
      basePlan({
        side: 'SHORT',
        scaleIns: [{ id: 'ADD1', condition: touch(105), qty: 10 }],
        stopLoss: { value: 110 },
        takeProfits: [{ id: 'TP1', level: { value: 90 }, sizeMode: 'REMAINING', sizeValue: 0 }],
      }),
      { lastPrice: null },
    );
    expect(p.a.stopPnl).toBe(-100);
    expect(p.a.targetProfit).toBe(100);
    expect(p.b.avg).toBe(102.5);
    expect(p.b.stopPnl).toBe(-150);
    expect(p.tiers[0].pullback).toBe(true);
    // 100 of initial target against 150 of full stop loss.
    expect(p.warnings).toEqual([{ code: 'asymmetry', params: { ratio: '0.67' } }]);
  });

  it.each([
    [
      'a full position over the equity',
      { initialQty: 200, scaleIns: [], stopLoss: null },
      'Full position cost exceeds account reference equity (>100%).',
    ],
    [
      'a maximum loss over the risk alert',
      { account: { equity: 10000, currency: 'USD', maxRiskPct: 1.2 } },
      'Max planned risk (1.5%) exceeds your 1.2% threshold.',
    ],
    [
      'averaging down below 1:1',
      {
        scaleIns: [
          { id: 'ADD1', condition: touch(95), qty: 10 },
          { id: 'ADD2', condition: touch(92), qty: 20 },
        ],
      },
      'Conservative R:R (initial TP / full SL) is 0.79:1 — averaging-down asymmetry.',
    ],
    [
      'percent tiers over 100',
      {
        scaleIns: [],
        takeProfits: [
          { id: 'TP1', level: { value: 110 }, sizeMode: 'PERCENT' as const, sizeValue: 70 },
          { id: 'TP2', level: { value: 120 }, sizeMode: 'PERCENT' as const, sizeValue: 50 },
        ],
      },
      'TP percentages exceed 100%; capped at remaining shares.',
    ],
    [
      'shares left after the last tier',
      {
        scaleIns: [],
        takeProfits: [
          { id: 'TP1', level: { value: 110 }, sizeMode: 'PERCENT' as const, sizeValue: 50 },
        ],
      },
      'Shares remain after all TPs; set the final tier to Close remaining.',
    ],
    [
      'a stop above a long entry',
      { stopLoss: { value: 105 } },
      'Stop-loss or take-profit price order conflicts with side.',
    ],
  ])('warns of %s', (_name, over, text) => {
    expect(
      warningTexts(riskPreview(basePlan(over as Partial<TradePlan>), { lastPrice: null })),
    ).toEqual([text]);
  });

  it('lists the ladder from the highest price to the lowest, distances from the average', () => {
    const p = riskPreview(basePlan(), { lastPrice: 101 });
    expect(p.ladder.map((r) => `${r.label} ${r.price} ${r.distPct}`)).toEqual([
      'TP2 120 23.08',
      'TP1 110 12.82',
      'LAST 101 3.59',
      'E1 100 2.56',
      'AVG 97.5 0',
      'ADD1 95 -2.56',
      'SL 90 -7.69',
    ]);
    // Without scale-ins there is no separate average line.
    expect(
      riskPreview(basePlan({ scaleIns: [] }), { lastPrice: null }).ladder.map((r) => r.label),
    ).toEqual(['TP2', 'TP1', 'E1', 'SL']);
  });

  it('finds the entry price: fixed, then estimate, then a known reference, then the last price', () => {
    const rsi: Condition = {
      type: 'CROSS_UP',
      left: { ref: 'indicator:rsi_14_close:value' },
      right: { value: 30 },
      toleranceAbs: 0,
      tolerancePct: 0,
    };
    const ema: Condition = {
      type: 'CROSS_UP',
      left: last,
      right: { ref: 'indicator:ema_20_close:value' },
      toleranceAbs: 0,
      tolerancePct: 0,
    };
    const market = { lastPrice: 101, refValue: (r: string) => (r.includes('ema') ? 98.5 : null) };
    // An RSI level of 30 is not a price: the preview falls back to the last price, marked.
    expect(riskPreview(basePlan({ logic: rsi }), market).entry).toEqual({
      price: 101,
      source: 'last',
      estimated: true,
    });
    expect(riskPreview(basePlan({ logic: rsi, entryEstimatedPrice: 99 }), market).entry.price).toBe(
      99,
    );
    expect(riskPreview(basePlan({ logic: ema }), market).entry).toEqual({
      price: 98.5,
      source: 'reference',
      estimated: false,
    });
    // The fixed value may stand on the left.
    const flipped: Condition = {
      type: 'LT',
      left: { value: 97 },
      right: { ref: 'bar:close' },
      toleranceAbs: 0,
      tolerancePct: 0,
    };
    expect(riskPreview(basePlan({ logic: flipped }), market).entry.price).toBe(97);
  });

  it('shows "—" and never NaN or Infinity for empty, negative or non-numeric fields', () => {
    const broken = basePlan({
      logic: touch(null),
      initialQty: parseField('abc') ?? Number.NaN,
      stopLoss: { value: null },
      account: { equity: 0, currency: 'USD', maxRiskPct: -1 },
      scaleIns: [{ id: 'ADD1', condition: touch(-5), qty: Number.NaN }],
      takeProfits: [
        {
          id: 'TP1',
          level: { value: Number.POSITIVE_INFINITY },
          sizeMode: 'PERCENT',
          sizeValue: Number.NaN,
        },
      ],
    });
    for (const lastPrice of [null, 100]) {
      const p = riskPreview(broken, { lastPrice });
      expect(numbersIn(p).every(Number.isFinite)).toBe(true);
      expect(trimmed(p.b.capitalPct)).toBe('—');
      expect(trimmed(p.maxLoss)).toBe('—');
      expect(trimmed(p.conservativeRr)).toBe('—');
    }
  });
});

describe('the tiers the editor adds', () => {
  it.each([
    ['LONG', 100, [], 'ADD1', 95],
    ['SHORT', 100, [], 'ADD1', 105],
    ['LONG', 33.33, ['ADD1', 'ADD2'], 'ADD3', 31.66],
    ['LONG', 100, ['ADD2'], 'ADD3', 95],
  ] as const)('a %s scale-in from %s after %j is %s at %s', (side, entry, ids, id, price) => {
    const plan = basePlan({
      side,
      initialQty: 7,
      scaleIns: ids.map((x) => ({ id: x, condition: touch(1), qty: 1 })),
    });
    const tier = addScaleIn(plan, entry);
    expect(tier).toEqual({ id, label: `加仓 #${id.slice(3)}`, condition: touch(price), qty: 7 });
  });

  it('turns a single "Close remaining" tier into 50 % when a second take-profit is added', () => {
    const one = addTakeProfit(basePlan({ takeProfits: [] }), 100);
    expect(one).toEqual([
      { id: 'TP1', label: 'TP1', level: { value: 110 }, sizeMode: 'REMAINING', sizeValue: 0 },
    ]);
    const two = addTakeProfit(basePlan({ takeProfits: one }), 100);
    expect(two.map((t) => [t.id, t.level, t.sizeMode, t.sizeValue])).toEqual([
      ['TP1', { value: 110 }, 'PERCENT', 50],
      ['TP2', { value: 121 }, 'REMAINING', 0],
    ]);
    const short = addTakeProfit(basePlan({ side: 'SHORT', takeProfits: [] }), 100);
    expect(short[0].level).toEqual({ value: 90 });
    // The plan itself is not changed.
    expect(one[0].sizeMode).toBe('REMAINING');
  });

  it('switches the stop on 10 % beyond the base on the losing side', () => {
    expect(defaultStop('LONG', 97.5)).toEqual({ value: 87.75 });
    expect(defaultStop('SHORT', 100)).toEqual({ value: 110 });
    expect(defaultStop('LONG', null)).toEqual({ value: null });
  });
});

describe('a new plan', () => {
  const scope = { symbol: 'CN:SSE:600519', timeframe: '1d', adjustment: 'QFQ' };

  it('takes its defaults from the scope and the account profile', () => {
    const plan = newPlan({ scope }, 'x');
    expect(plan).toMatchObject({
      name: '600519 · 1d',
      side: 'LONG',
      evaluationMode: 'ON_TICK',
      triggerPolicy: { repeat: 'ONCE' },
      initialQty: 1,
      account: { equity: 10000, currency: 'CNY', maxRiskPct: 2 },
      exitMode: 'TOUCH',
      sound: 'default',
      enabled: true,
    });
    expect(
      newPlan({ scope, profile: { equity: 5000, currency: 'USD', maxRiskPct: 1 } }, 'x').account,
    ).toEqual({
      equity: 5000,
      currency: 'USD',
      maxRiskPct: 1,
    });
    const rsi = newPlan({ scope, reference: 'indicator:rsi_14_close:value' }, 'x');
    expect([rsi.evaluationMode, rsi.triggerPolicy.repeat]).toEqual([
      'ON_BAR_CLOSE',
      'ONCE_PER_BAR',
    ]);
  });

  it.each([
    [{ price: 101.5 }, 'Last price crosses above 101.5', false],
    [{}, 'Last price touches —', false],
    [{ reference: 'price:last' }, 'Last price touches —', false],
    [{ reference: 'indicator:rsi_14_close:value' }, 'RSI(14) crosses above 30', true],
    [{ reference: 'indicator:adx_14:adx' }, 'ADX(14) ADX crosses above 25', true],
    [{ reference: 'indicator:kdj_9_3_3:k' }, 'KDJ(9, 3, 3) K crosses above 20', true],
    [{ reference: 'indicator:macd_12_26_9:hist' }, 'MACD(12, 26, 9) HIST crosses above 0', true],
    [{ reference: 'indicator:vol_20:ma' }, 'Volume above VOL(20) MA', true],
    [{ reference: 'bar:volume' }, 'Volume above —', true],
    [{ reference: 'indicator:ema_20_close:value' }, 'Last price crosses above EMA(20)', true],
    [{ reference: 'drawing:d7:0.618' }, 'Last price crosses above Drawing 0.618', true],
    [{ reference: 'bar:close' }, 'Last price touches —', false],
  ])('from %j enters on "%s" (advanced: %s)', (seed, text, advanced) => {
    const s = { scope, ...seed };
    expect(conditionText(seedLogic(s), 'en')).toBe(text);
    expect(seedIsAdvanced(s)).toBe(advanced);
  });

  it('from a position touches the entry, stops at the stop and closes all at the target', () => {
    const plan = planFromPosition(
      { scope },
      { side: 'SHORT', entry: 100, stop: 104, target: 92 },
      'x',
    );
    expect(plan.side).toBe('SHORT');
    expect(conditionText(plan.logic, 'en')).toBe('Last price touches 100');
    expect(plan.stopLoss).toEqual({ value: 104 });
    expect(plan.takeProfits).toEqual([
      { id: 'TP1', label: 'TP1', level: { value: 92 }, sizeMode: 'REMAINING', sizeValue: 0 },
    ]);
    expect(fitsQuickMode(plan)).toBe(true);
    expect(saveError(plan, true)).toBeNull();
  });
});

describe('the checks before a save', () => {
  it.each([
    ['LONG', 100, 95, 110, null],
    ['LONG', Number.NaN, 95, 110, 'Enter a valid entry price.'],
    ['LONG', 100, null, 110, 'Enter a valid stop price.'],
    ['LONG', 100, 95, -1, 'Enter a valid target price.'],
    ['LONG', 100, 100, 110, 'A long stop must be below entry.'],
    ['LONG', 100, 95, 99, 'A long target must be above entry.'],
    ['SHORT', 100, 95, 90, 'A short stop must be above entry.'],
    ['SHORT', 100, 105, 101, 'A short target must be below entry.'],
  ] as const)('a %s position %s / stop %s / target %s: %s', (side, entry, stop, target, text) => {
    const key = positionLevelError({ side, entry, stop, target });
    expect(key === null ? null : translate('en', key)).toBe(text);
  });

  it('refuses a short from a position whose stop lies below the entry, which the preview warns of', () => {
    const plan = planFromPosition(
      { scope: { symbol: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1m', adjustment: 'NONE' } },
      { side: 'SHORT', entry: 100, stop: 95, target: 90 },
      'x',
    );
    expect(translate('en', saveError(plan, true) ?? '')).toBe('A short stop must be above entry.');
    expect(riskPreview(plan, { lastPrice: 100 }).warnings.map((w) => w.code)).toContain('order');
    // The same plan not seeded from a position may be saved; the warning stays.
    expect(saveError(plan, false)).toBeNull();
  });

  it.each([
    [
      'the last price against the close',
      {
        logic: {
          type: 'GT',
          left: last,
          right: { ref: 'bar:close' },
          toleranceAbs: 0,
          tolerancePct: 0,
        },
      },
      'plan.err.sameReference',
    ],
    [
      'an indicator against itself in a scale-in',
      {
        scaleIns: [
          {
            id: 'A',
            qty: 1,
            condition: {
              op: 'AND',
              conditions: [
                {
                  type: 'GT',
                  left: { ref: 'indicator:ema_20_close:value' },
                  right: { ref: 'indicator:ema_20_close:value' },
                  toleranceAbs: 0,
                  tolerancePct: 0,
                },
              ],
            },
          },
        ],
      },
      'plan.err.sameReference',
    ],
    ['no initial quantity', { initialQty: 0 }, 'plan.err.initialQty'],
    [
      'a scale-in of no quantity',
      { scaleIns: [{ id: 'A', qty: Number.NaN, condition: touch(95) }] },
      'plan.err.scaleInQty',
    ],
    [
      'two fixed values',
      {
        logic: {
          type: 'GT',
          left: { value: 1 },
          right: { value: 1 },
          toleranceAbs: 0,
          tolerancePct: 0,
        },
      },
      null,
    ],
  ])('%s gives %s', (_name, over, key) => {
    expect(saveError(basePlan(over as Partial<TradePlan>), false)).toBe(key);
  });
});

describe('the readable conditions', () => {
  const tree = JSON.parse(
    readFileSync(new URL('../../testdata/rules/condition_tree.json', import.meta.url), 'utf8'),
  ) as Condition;

  it.each([
    [
      'en',
      '(Close above SMA(20) and RSI(14) below 30 and Low between 95.5 – Drawing upper) or ' +
        '(MACD(12, 26, 9) DIF crosses above MACD(12, 26, 9) DEA then Open crosses below High then Last price touches 100)',
    ],
    [
      'zh',
      '(收盘价 高于 SMA(20) 且 RSI(14) 低于 30 且 最低价 介于 95.5 – 画线 upper) 或 ' +
        '(MACD(12, 26, 9) DIF 上穿 MACD(12, 26, 9) DEA 随后 开盘价 下穿 最高价 随后 最新价 触及 100)',
    ],
  ] as const)("read the core's condition tree in %s", (lang, text) => {
    expect(conditionText(tree, lang)).toBe(text);
  });

  it.each([
    ['indicator:ema_ribbon_8_13_21_34_close:e1', 'EMA_RIBBON E1'],
    ['indicator:session_hl:pdh', 'PDH/PDL PDH'],
    ['indicator:boll_20_2_close:lower', 'BOLL(20, 2) LOWER'],
    ['indicator:vwap:value', 'VWAP'],
    ['bar:volume', 'Volume'],
  ])('read %s as %s', (ref, text) => {
    expect(operandText({ ref }, 'en')).toBe(text);
  });

  it('names a drawing by the label the editor gives it', () => {
    const c: Condition = {
      type: 'TOUCH',
      left: last,
      right: { ref: 'drawing:fib-1:0.618' },
      toleranceAbs: 0,
      tolerancePct: 0,
    };
    expect(conditionText(c, 'en', { drawingLabel: (id, part) => `Fib ${part} (${id})` })).toBe(
      'Last price touches Fib 0.618 (fib-1)',
    );
  });

  it('gives the rule digest in both languages', () => {
    const plan = basePlan({
      scope: { symbol: 'US:NASDAQ:AAPL', timeframe: '5m', adjustment: 'NONE', session: 'REGULAR' },
      triggerPolicy: { repeat: 'COOLDOWN_SECONDS', cooldownSec: 120 },
    });
    expect(ruleDigest(plan, 'en', (k, p) => translate('en', k, p))).toBe(
      'AAPL · 5m · Regular hours only · Initial 10 sh · 1 scale-in · 2 TP · Last price crosses above 100 · Cooldown 120s',
    );
    expect(
      ruleDigest(basePlan({ scaleIns: [], takeProfits: [] }), 'zh', (k, p) =>
        translate('zh', k, p),
      ),
    ).toBe('AAPL · 5分钟 · 全部数据时段 · 首仓 10 股 · 最新价 上穿 100 · 仅一次');
  });
});

describe('the Trade Desk labels', () => {
  const view = (
    over: Partial<PlanView> & { enabled?: boolean; stage?: string; openQty?: number },
  ): PlanView => ({
    plan: { id: 'p', name: 'p', enabled: over.enabled ?? true },
    state: { stage: over.stage ?? 'WAITING', openQty: over.openQty ?? 0 },
    revision: 1,
    evaluatedMs: null,
    feedStatus: over.feedStatus === undefined ? 'LIVE' : over.feedStatus,
    transportMs: null,
    marketMs: null,
    missingDrawings: over.missingDrawings ?? [],
  });

  it.each([
    [{ feedStatus: 'REVIEW_PRICE_BASIS', enabled: false }, 'Review levels', '需核对价位', 'warn'],
    [{ feedStatus: 'UNSUPPORTED_REFERENCE' }, 'Invalid ref', '需更换引用', 'warn'],
    [{ enabled: false, stage: 'COMPLETED' }, 'Paused', '已暂停', 'paused'],
    [{ stage: 'COMPLETED', feedStatus: 'STALE' }, 'Done', '已完成', 'done'],
    [{ feedStatus: 'STALE', missingDrawings: ['d'] }, 'Stale', '行情停滞', 'warn'],
    [{ feedStatus: 'CLOSED' }, 'Closed', '等待开盘', 'paused'],
    [{ missingDrawings: ['d'] }, 'No drawing', '缺少画线', 'warn'],
    [{ feedStatus: 'WAITING' }, 'Waiting', '等待行情', 'paused'],
    [{ feedStatus: 'CONNECTING' }, 'Connecting', '连接中', 'paused'],
    [{ feedStatus: null }, 'Connecting', '连接中', 'paused'],
    [{ stage: 'MANAGING', openQty: 12.5 }, 'Open 12.5', '持仓 12.5 股', 'managing'],
    [{ stage: 'MANAGING', openQty: 0 }, 'Managing', '持仓监控', 'managing'],
    [{}, 'Armed', '等待入场', 'live'],
  ] as const)('%j reads "%s" / "%s"', (over, en, zh, tone) => {
    const s = cardStatus(view(over as Parameters<typeof view>[0]));
    expect([
      translate('en', s.key, { qty: s.qty }),
      translate('zh', s.key, { qty: s.qty }),
      s.tone,
    ]).toEqual([en, zh, tone]);
  });

  it.each([
    ['ENTRY', 'LONG', 'Long entry', '做多首仓'],
    ['ENTRY', 'SHORT', 'Short entry', '做空首仓'],
    ['SCALE_IN', 'LONG', 'Scale-in', '分批加仓'],
    ['TAKE_PROFIT', 'SHORT', 'Take profit', '止盈'],
    ['STOP_LOSS', 'LONG', 'Stop loss', '止损'],
    ['EXIT_INDETERMINATE', 'LONG', 'Exit order unknown', '退出顺序不明'],
  ])('labels a %s signal of a %s', (kind, side, en, zh) => {
    expect([
      translate('en', signalKindKey(kind, side)),
      translate('zh', signalKindKey(kind, side)),
    ]).toEqual([en, zh]);
  });

  it.each([
    [10000, 'USD', '10k USD'],
    [12500, 'USD', '12.5k USD'],
    [12040, 'CNY', '12.0k CNY'],
    [950.5, 'HKD', '950.5 HKD'],
  ])('shows the equity %s %s as %s', (equity, currency, text) => {
    expect(equityPill(equity, currency)).toBe(text);
  });
});

describe('a stored plan', () => {
  it('keeps members the view does not know and reads missing ones as defaults', () => {
    const raw = JSON.parse(
      readFileSync(new URL('../../testdata/rules/plan_full.json', import.meta.url), 'utf8'),
    );
    const plan = readPlan({ ...raw, futureMember: { x: 1 } });
    expect(plan.futureMember).toEqual({ x: 1 });
    expect(JSON.parse(JSON.stringify(readPlan(raw)))).toEqual(raw);
    const bare = readPlan({ id: 'b', scope: { symbol: 'US:NASDAQ:AAPL' } });
    expect(bare).toMatchObject({
      scaleIns: [],
      takeProfits: [],
      stopLoss: null,
      side: 'LONG',
      enabled: true,
    });
    expect(numbersIn(riskPreview(bare, { lastPrice: null })).every(Number.isFinite)).toBe(true);
  });
});

describe('the plan views’ numbers', () => {
  it('rounds to 2 and 4 places as the general rounding does, halves away from zero', () => {
    const values = [
      0,
      -0,
      1.005,
      -1.005,
      2.675,
      0.125,
      -0.125,
      1.00005,
      -1.00005,
      123456.78915,
      1e-9,
      -1e-9,
      99.99995,
      1 / 3,
      -2 / 3,
      1e15 + 0.5,
      Number.NaN,
      Infinity,
      -Infinity,
    ];
    for (const x of values) {
      expect(Object.is(round2(x), roundTo(x, 2)), `round2(${x})`).toBe(true);
      expect(Object.is(round4(x), roundTo(x, 4)), `round4(${x})`).toBe(true);
    }
  });

  it.each([
    [1.5, 2, '1.5'],
    [100, 2, '100'],
    [10.1, 2, '10.1'],
    [0, 2, '0'],
    [0.004, 2, '0'],
    [-0.004, 2, '0'],
    [-1.25, 2, '-1.25'],
    [2.5, 0, '3'],
    [-2.5, 0, '-3'],
    [12.34005, 4, '12.3401'],
    [1000.5, 4, '1000.5'],
    [123456789.125, 2, '123456789.13'],
    [1e20, 2, '100000000000000000000'],
    [1e30, 2, '1e+30'],
    [-1.5e30, 4, '-1.5e+30'],
    [2e21, 0, '2e+21'],
    [Number.NaN, 2, '—'],
    [null, 2, '—'],
  ])('trimmed(%s, %s) reads "%s"', (x, decimals, text) => {
    expect(trimmed(x, decimals)).toBe(text);
  });
});
