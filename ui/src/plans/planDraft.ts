// Writing a plan in the editor: the new plan from what the opener gives, the plan from a position
// drawing, the tiers that the editor adds (scale-ins, take-profits, the stop-loss) with their
// ids and default prices, the templates, and the checks before a save.

import type { PlanAccount } from '../core/types';
import { symbolCode } from '../market/vocabulary';
import { parseIndicatorRef, splitIndicatorKey } from './conditionText';
import { conditionPrice } from './riskPreview';
import { positive, roundMoney } from './numbers';
import {
  BAR_CLOSE,
  LAST_PRICE,
  isGroup,
  isPriceRef,
  leaves,
  refOf,
  valueOf,
  type Condition,
  type Leaf,
  type Operand,
  type PlanScope,
  type ScaleIn,
  type Side,
  type TakeProfit,
  type TradePlan,
} from './planTypes';

export interface PositionLevels {
  side: Side;
  entry: number;
  stop: number;
  target: number;
}

export interface PlanSeed {
  scope: PlanScope;
  /** A value reference the plan starts from ("indicator:…", "drawing:…", "price:last"). */
  reference?: string | null;
  price?: number | null;
  lastPrice?: number | null;
  /** The saved account profile; null when none is known (then the market's currency). */
  profile?: PlanAccount | null;
}

export const leaf = (
  type: Leaf['type'],
  left: Operand,
  right: Operand,
  tolerancePct = 0,
): Leaf => ({
  type,
  left,
  right,
  toleranceAbs: 0,
  tolerancePct,
});

const OSCILLATOR_THRESHOLDS: Record<string, number> = {
  RSI: 30,
  ADX: 25,
  KDJ: 20,
  MACD: 0,
  ATR: 0,
  OBV: 0,
};

/** Kinds whose values are not prices: never a stop-loss or take-profit reference. */
export const OSCILLATORS = new Set(['MACD', 'RSI', 'KDJ', 'ATR', 'ADX', 'OBV', 'VOL']);

export function indicatorKindOf(ref: string | null | undefined): string | null {
  const ind = ref ? parseIndicatorRef(ref) : null;
  return ind ? splitIndicatorKey(ind.key).kind : null;
}

function marketCurrency(symbol: string): string {
  if (symbol.startsWith('CN:')) return 'CNY';
  if (symbol.startsWith('HK:')) return 'HKD';
  return 'USD';
}

/** The entry condition a seed starts with. */
export function seedLogic(seed: PlanSeed): Condition {
  const last = { ref: LAST_PRICE };
  const price = positive(seed.price);
  if (price !== null) return leaf('CROSS_UP', last, { value: price });
  const ref = seed.reference ?? null;
  // The close is the last price at the bar's end: comparing one with the other cannot be saved.
  if (ref === null || ref === LAST_PRICE || ref === BAR_CLOSE)
    return leaf('TOUCH', last, { value: null });
  const kind = indicatorKindOf(ref);
  if (kind !== null && kind in OSCILLATOR_THRESHOLDS)
    return leaf('CROSS_UP', { ref }, { value: OSCILLATOR_THRESHOLDS[kind] });
  if (ref === 'bar:volume') return leaf('GT', { ref: 'bar:volume' }, { value: null });
  if (kind === 'VOL') return leaf('GT', { ref: 'bar:volume' }, { ref });
  return leaf('CROSS_UP', last, { ref });
}

/** A new plan as the editor opens it. */
export function newPlan(seed: PlanSeed, id: string): TradePlan {
  const kind = indicatorKindOf(seed.reference);
  const barClose = kind === 'RSI' || kind === 'MACD';
  const profile = seed.profile;
  return {
    id,
    name: `${symbolCode(seed.scope.symbol)} · ${seed.scope.timeframe}`,
    scope: { ...seed.scope },
    enabled: true,
    side: 'LONG',
    evaluationMode: barClose ? 'ON_BAR_CLOSE' : 'ON_TICK',
    triggerPolicy: { repeat: barClose ? 'ONCE_PER_BAR' : 'ONCE' },
    logic: seedLogic(seed),
    initialQty: 1,
    account: {
      equity: profile?.equity ?? 10000,
      currency: profile?.currency ?? marketCurrency(seed.scope.symbol),
      maxRiskPct: profile?.maxRiskPct ?? 2,
    },
    scaleIns: [],
    stopLoss: null,
    takeProfits: [],
    thesis: '',
    tags: [],
    exitMode: 'TOUCH',
    sound: 'default',
  };
}

/** A new plan opens in the advanced editor unless it starts from the last price or the close. */
export function seedIsAdvanced(seed: PlanSeed): boolean {
  const ref = seed.reference ?? null;
  return ref !== null && ref !== LAST_PRICE && ref !== BAR_CLOSE;
}

/** A plain price level: a leaf of the last price against a fixed value. */
function isQuickLeaf(c: Condition | null | undefined): boolean {
  if (!c || isGroup(c)) return false;
  return refOf(c.left) === LAST_PRICE && 'value' in c.right && c.type !== 'BETWEEN';
}

/** The editor's quick mode fits a plan whose every level is a plain price. */
export function fitsQuickMode(plan: TradePlan): boolean {
  return (
    isQuickLeaf(plan.logic) &&
    plan.scaleIns.every((s) => isQuickLeaf(s.condition)) &&
    (plan.stopLoss === null || 'value' in plan.stopLoss) &&
    plan.takeProfits.every((t) => 'value' in t.level)
  );
}

/** The first message key that a position's levels break, or null. */
export function positionLevelError(p: {
  side: Side;
  entry: number | null;
  stop: number | null;
  target: number | null;
}): string | null {
  if (positive(p.entry) === null) return 'plan.err.entryPrice';
  if (positive(p.stop) === null) return 'plan.err.stopPrice';
  if (positive(p.target) === null) return 'plan.err.targetPrice';
  const e = p.entry as number;
  if (p.side === 'LONG') {
    if ((p.stop as number) >= e) return 'plan.err.longStop';
    if ((p.target as number) <= e) return 'plan.err.longTarget';
  } else {
    if ((p.stop as number) <= e) return 'plan.err.shortStop';
    if ((p.target as number) >= e) return 'plan.err.shortTarget';
  }
  return null;
}

/** The plan of a position drawing: touch the entry, stop at the stop, one target closing all. */
export function planFromPosition(seed: PlanSeed, levels: PositionLevels, id: string): TradePlan {
  const plan = newPlan({ ...seed, price: null, reference: null }, id);
  plan.side = levels.side;
  plan.logic = leaf('TOUCH', { ref: LAST_PRICE }, { value: levels.entry });
  plan.stopLoss = { value: levels.stop };
  plan.takeProfits = [
    {
      id: 'TP1',
      label: 'TP1',
      level: { value: levels.target },
      sizeMode: 'REMAINING',
      sizeValue: 0,
    },
  ];
  return plan;
}

/** The fixed entry, stop and first target of a plan, for the position order check. */
export function fixedLevels(plan: TradePlan): {
  entry: number | null;
  stop: number | null;
  target: number | null;
} {
  const first = leaves(plan.logic)[0];
  return {
    entry: first ? valueOf(first.right) : null,
    stop: valueOf(plan.stopLoss),
    target: plan.takeProfits.length > 0 ? valueOf(plan.takeProfits[0].level) : null,
  };
}

/** The key of an operand for the self-comparison check: the last price counts as the close. */
function sameKey(o: Operand | undefined): string | null {
  const r = refOf(o);
  return r === LAST_PRICE ? BAR_CLOSE : r;
}

function comparesItself(c: Condition | null | undefined): boolean {
  return leaves(c).some((l) => {
    const a = sameKey(l.left);
    return a !== null && a === sameKey(l.right);
  });
}

/** The message key that refuses a save, or null. */
export function saveError(plan: TradePlan, fromPosition: boolean): string | null {
  if (comparesItself(plan.logic) || plan.scaleIns.some((s) => comparesItself(s.condition)))
    return 'plan.err.sameReference';
  if (!(plan.initialQty > 0)) return 'plan.err.initialQty';
  if (plan.scaleIns.some((s) => !(s.qty > 0))) return 'plan.err.scaleInQty';
  if (fromPosition) return positionLevelError({ side: plan.side, ...fixedLevels(plan) });
  return null;
}

function nextNumber(prefix: string, used: readonly string[]): number {
  const taken = new Set(used);
  let n = used.length + 1;
  while (taken.has(`${prefix}${n}`)) n += 1;
  return n;
}

/** The entry price the tiers start from: the preview's entry, or the last price. */
export function entryFor(plan: TradePlan, lastPrice: number | null): number | null {
  return conditionPrice(plan.logic, plan.entryEstimatedPrice, { lastPrice }).price;
}

/** "Add scale-in": the next "ADD" id, 5 % on the losing side of the entry, the initial size. */
export function addScaleIn(plan: TradePlan, entry: number | null): ScaleIn {
  const n = nextNumber(
    'ADD',
    plan.scaleIns.map((s) => s.id),
  );
  const factor = plan.side === 'SHORT' ? 1.05 : 0.95;
  return {
    id: `ADD${n}`,
    label: `加仓 #${n}`,
    condition: leaf(
      'TOUCH',
      { ref: LAST_PRICE },
      { value: entry !== null ? roundMoney(entry * factor) : null },
    ),
    qty: positive(plan.initialQty) ?? 1,
  };
}

/**
 * "Add TP tier": the next "TP" id, 10 % beyond the last tier (or the entry), closing the rest;
 * a last tier that closed the rest now closes 50 %.
 */
export function addTakeProfit(plan: TradePlan, entry: number | null): TakeProfit[] {
  const tiers = plan.takeProfits.map((t) => ({ ...t }));
  const n = nextNumber(
    'TP',
    tiers.map((t) => t.id),
  );
  const last = tiers[tiers.length - 1];
  const from = (last ? valueOf(last.level) : null) ?? entry;
  if (last && last.sizeMode === 'REMAINING') {
    last.sizeMode = 'PERCENT';
    last.sizeValue = 50;
  }
  const factor = plan.side === 'SHORT' ? 0.9 : 1.1;
  tiers.push({
    id: `TP${n}`,
    label: `TP${n}`,
    level: { value: from !== null ? roundMoney(from * factor) : null },
    sizeMode: 'REMAINING',
    sizeValue: 0,
  });
  return tiers;
}

/** The stop-loss when it is switched on: 10 % on the losing side of the average (or entry). */
export function defaultStop(side: Side, base: number | null): Operand {
  const factor = side === 'SHORT' ? 1.1 : 0.9;
  return { value: base !== null ? roundMoney(base * factor) : null };
}

export interface PlanTemplate {
  id: string;
  /** Dictionary key of its name. */
  nameKey: string;
  evaluationMode: TradePlan['evaluationMode'];
  repeat: TradePlan['triggerPolicy']['repeat'];
  logic: Condition;
}

const ind = (key: string, output = 'value'): Operand => ({ ref: `indicator:${key}:${output}` });

export const PLAN_TEMPLATES: readonly PlanTemplate[] = [
  {
    id: 'breakout-retest',
    nameKey: 'plan.tpl.breakoutRetest',
    evaluationMode: 'ON_BAR_CLOSE',
    repeat: 'ONCE',
    logic: {
      op: 'SEQUENCE',
      conditions: [
        leaf('CROSS_UP', { ref: BAR_CLOSE }, ind('ema_20_close')),
        leaf('TOUCH', { ref: LAST_PRICE }, ind('ema_20_close'), 0.002),
      ],
    },
  },
  {
    id: 'volume-breakout',
    nameKey: 'plan.tpl.volumeBreakout',
    evaluationMode: 'ON_BAR_CLOSE',
    repeat: 'ONCE_PER_BAR',
    logic: {
      op: 'AND',
      conditions: [
        leaf('CROSS_UP', { ref: BAR_CLOSE }, ind('ema_20_close')),
        leaf('GT', { ref: 'bar:volume' }, ind('vol_20', 'ma')),
      ],
    },
  },
  {
    id: 'boll-rsi-rebound',
    nameKey: 'plan.tpl.bollRsi',
    evaluationMode: 'ON_BAR_CLOSE',
    repeat: 'ONCE',
    logic: {
      op: 'AND',
      conditions: [
        leaf('TOUCH', { ref: LAST_PRICE }, ind('boll_20_2_close', 'lower'), 0.003),
        leaf('CROSS_UP', ind('rsi_14_close'), { value: 30 }),
      ],
    },
  },
  {
    id: 'ema-macd-momentum',
    nameKey: 'plan.tpl.emaMacd',
    evaluationMode: 'ON_BAR_CLOSE',
    repeat: 'ONCE',
    logic: {
      op: 'AND',
      conditions: [
        leaf('CROSS_UP', ind('ema_20_close'), ind('ema_50_close')),
        leaf('GT', ind('macd_12_26_9', 'dif'), ind('macd_12_26_9', 'dea')),
      ],
    },
  },
  {
    id: 'kdj-adx-trend',
    nameKey: 'plan.tpl.kdjAdx',
    evaluationMode: 'ON_BAR_CLOSE',
    repeat: 'ONCE',
    logic: {
      op: 'AND',
      conditions: [
        leaf('CROSS_UP', ind('kdj_9_3_3', 'k'), ind('kdj_9_3_3', 'd')),
        leaf('GT', ind('adx_14', 'adx'), { value: 25 }),
      ],
    },
  },
];

/** The plan with a template applied: name, side, evaluation, frequency and logic. */
export function applyTemplate(plan: TradePlan, tpl: PlanTemplate, templateName: string): TradePlan {
  return {
    ...plan,
    name: `${symbolCode(plan.scope.symbol)} · ${templateName}`,
    side: 'LONG',
    evaluationMode: tpl.evaluationMode,
    triggerPolicy: { repeat: tpl.repeat },
    logic: structuredClone(tpl.logic),
  };
}

/** Whether a reference is one a stop-loss or take-profit may use. */
export function isExitReference(ref: string): boolean {
  const kind = indicatorKindOf(ref);
  return kind === null ? isPriceRef(ref) || ref.startsWith('drawing:') : !OSCILLATORS.has(kind);
}
