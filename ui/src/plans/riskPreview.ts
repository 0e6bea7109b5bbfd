// The risk and reward preview of a trade plan, worked out in the view on every change: the
// entry price, the scale-in ladder, scenario A (the initial quantity only) and scenario B (every
// tier filled), the maximum planned loss, the conservative reward-to-risk, the warnings and the
// price ladder. Nothing here reads the page; a missing or unusable input leaves its figures
// null, which the views show as "—".

import { finite, positive, round2, round4, roundMoney, roundQty } from './numbers';
import {
  isPriceRef,
  leaves,
  refOf,
  valueOf,
  type Condition,
  type Operand,
  type TradePlan,
} from './planTypes';

/** What the preview knows of the market now. */
export interface PreviewMarket {
  lastPrice: number | null;
  /** The current value of a reference (an indicator output, a drawing level), when known. */
  refValue?: (ref: string) => number | null;
}

export type EntrySource = 'fixed' | 'estimate' | 'reference' | 'last' | 'none';

export interface EntryPrice {
  price: number | null;
  source: EntrySource;
  /** Taken from the last price for want of anything better. */
  estimated: boolean;
}

export interface TierRow {
  id: string;
  label: string;
  price: number | null;
  qty: number;
  pullback: boolean;
  /** Average price and total quantity once this tier has filled. */
  avgAfter: number | null;
  qtyAfter: number;
}

export interface TargetRow {
  id: string;
  label: string;
  price: number;
  qty: number;
  profit: number;
}

export interface Scenario {
  qty: number;
  avg: number | null;
  notional: number | null;
  capitalPct: number | null;
  stopPnl: number | null;
  stopPctPosition: number | null;
  stopPctAccount: number | null;
  targets: TargetRow[];
  targetProfit: number | null;
  returnPct: number | null;
  accountPct: number | null;
  exitPrice: number | null;
  remaining: number;
  rr: number | null;
}

export type WarningCode = 'capital' | 'risk' | 'asymmetry' | 'tpPercent' | 'remain' | 'order';

export interface PreviewWarning {
  code: WarningCode;
  params?: Record<string, string>;
}

export interface LadderRow {
  key: string;
  /** "E1", "AVG", "SL", "LAST" or a tier's label (or id). */
  label: string;
  kind: 'tp' | 'entry' | 'avg' | 'scaleIn' | 'stop' | 'last';
  price: number;
  /** Distance from the average in percent. */
  distPct: number | null;
}

export interface RiskPreview {
  entry: EntryPrice;
  stop: number | null;
  tiers: TierRow[];
  a: Scenario;
  b: Scenario;
  maxLoss: number | null;
  maxLossPct: number | null;
  conservativeRr: number | null;
  hasPullbacks: boolean;
  warnings: PreviewWarning[];
  ladder: LadderRow[];
}

/** The operand's price now: a fixed value, else a known reference value. */
function operandPrice(o: Operand | null | undefined, market: PreviewMarket): number | null {
  const v = valueOf(o);
  if (v !== null) return v;
  const ref = refOf(o);
  if (ref === null) return null;
  if (isPriceRef(ref)) return positive(market.lastPrice);
  return positive(market.refValue?.(ref) ?? null);
}

/** `b`'s positive fixed value when `a` reads the price, else null. */
function fixedAgainstPrice(a: Operand, b: Operand): number | null {
  const v = valueOf(b);
  return v !== null && v > 0 && isPriceRef(refOf(a)) ? v : null;
}

/** The current value of `b`'s reference (one that is not a price) when `a` reads the price. */
function referenceAgainstPrice(
  a: Operand,
  b: Operand,
  refValue: (ref: string) => number | null,
): number | null {
  const r = refOf(b);
  if (r === null || isPriceRef(r) || !isPriceRef(refOf(a))) return null;
  return positive(refValue(r));
}

/**
 * The price a condition fills at: the first positive fixed value compared with a price
 * reference (either side); else the estimate; else a reference compared with a price, at its
 * current value; else the last price, marked estimated.
 */
export function conditionPrice(
  condition: Condition | null | undefined,
  estimate: number | null | undefined,
  market: PreviewMarket,
): EntryPrice {
  const all = leaves(condition);
  for (const leaf of all) {
    const v = fixedAgainstPrice(leaf.left, leaf.right) ?? fixedAgainstPrice(leaf.right, leaf.left);
    if (v !== null) return { price: v, source: 'fixed', estimated: false };
  }
  const est = positive(estimate);
  if (est !== null) return { price: est, source: 'estimate', estimated: false };
  if (market.refValue) {
    for (const leaf of all) {
      const v =
        referenceAgainstPrice(leaf.left, leaf.right, market.refValue) ??
        referenceAgainstPrice(leaf.right, leaf.left, market.refValue);
      if (v !== null) return { price: v, source: 'reference', estimated: false };
    }
  }
  const last = positive(market.lastPrice);
  return last !== null
    ? { price: last, source: 'last', estimated: true }
    : { price: null, source: 'none', estimated: false };
}

function pct(part: number | null, whole: number | null): number | null {
  return part === null || whole === null || whole <= 0 ? null : round2((part / whole) * 100);
}

interface Position {
  qty: number;
  cost: number;
}

/** A take-profit tier with a price, and its sizing. */
interface PricedTarget {
  id: string;
  label: string;
  price: number;
  sizeMode: TradePlan['takeProfits'][number]['sizeMode'];
  sizeValue: number | null;
}

function scenario(
  plan: TradePlan,
  pos: Position,
  stop: number | null,
  targets: readonly PricedTarget[],
  equity: number | null,
): Scenario {
  const d = plan.side === 'SHORT' ? -1 : 1;
  const qty = roundQty(pos.qty);
  const avg = qty > 0 ? round4(pos.cost / pos.qty) : null;
  const notional = avg === null ? null : roundMoney(avg * qty);
  const stopPnl = avg === null || stop === null ? null : roundMoney(d * (stop - avg) * qty);
  let remaining = qty;
  let profit = 0;
  let exitValue = 0;
  let exitQty = 0;
  const rows: TargetRow[] = [];
  if (avg !== null) {
    for (const t of targets) {
      if (remaining <= 1e-9) break;
      const want =
        t.sizeMode === 'PERCENT'
          ? (qty * Math.max(0, t.sizeValue ?? 0)) / 100
          : t.sizeMode === 'SHARES'
            ? Math.max(0, t.sizeValue ?? 0)
            : remaining;
      const q = roundQty(Math.min(want, remaining));
      if (q <= 0) continue;
      const p = d * (t.price - avg) * q;
      rows.push({ id: t.id, label: t.label, price: t.price, qty: q, profit: roundMoney(p) });
      profit += p;
      exitValue += t.price * q;
      exitQty += q;
      remaining = roundQty(remaining - q);
    }
  }
  const targetProfit = rows.length > 0 ? roundMoney(profit) : null;
  return {
    qty,
    avg,
    notional,
    capitalPct: pct(notional, equity),
    stopPnl,
    stopPctPosition: pct(stopPnl, notional),
    stopPctAccount: pct(stopPnl, equity),
    targets: rows,
    targetProfit,
    returnPct: pct(targetProfit, notional),
    accountPct: pct(targetProfit, equity),
    exitPrice: exitQty > 0 ? round4(exitValue / exitQty) : null,
    remaining,
    rr:
      targetProfit !== null && stopPnl !== null && stopPnl < 0
        ? round2(targetProfit / Math.abs(stopPnl))
        : null,
  };
}

/** The preview of a plan. `equity` and the risk alert come from the plan's account. */
export function riskPreview(plan: TradePlan, market: PreviewMarket): RiskPreview {
  const d = plan.side === 'SHORT' ? -1 : 1;
  const entry = conditionPrice(plan.logic, plan.entryEstimatedPrice, market);
  const equity = positive(plan.account?.equity);
  const riskAlert = positive(plan.account?.maxRiskPct) ?? 2;
  const initialQty = positive(plan.initialQty) ?? 0;
  const e = entry.price;

  const tiers: TierRow[] = [];
  const all: Position = { qty: e !== null ? initialQty : 0, cost: e !== null ? e * initialQty : 0 };
  const pullbacksOnly: Position = { ...all };
  let hasPullbacks = false;
  // A tier without a price of its own is left out rather than placed at the last price.
  const tierMarket: PreviewMarket = { lastPrice: null, refValue: market.refValue };
  for (const s of plan.scaleIns) {
    const p = conditionPrice(s.condition, s.estimatedPrice, tierMarket).price;
    const q = positive(s.qty) ?? 0;
    const pullback = p !== null && e !== null && d * (p - e) < 0;
    if (p !== null && q > 0 && e !== null) {
      all.qty += q;
      all.cost += p * q;
      if (pullback) {
        hasPullbacks = true;
        pullbacksOnly.qty += q;
        pullbacksOnly.cost += p * q;
      }
    }
    tiers.push({
      id: s.id,
      label: s.label || s.id,
      price: p,
      qty: q,
      pullback,
      avgAfter: all.qty > 0 ? round4(all.cost / all.qty) : null,
      qtyAfter: roundQty(all.qty),
    });
  }

  const stop = operandPrice(plan.stopLoss, market);
  // Nearest first: upwards for a long, downwards for a short.
  const targets: PricedTarget[] = [];
  for (const t of plan.takeProfits) {
    const price = operandPrice(t.level, market);
    if (price === null) continue;
    // The first tier of an id sizes every target of that id.
    const tier = plan.takeProfits.find((x) => x.id === t.id) ?? t;
    targets.push({
      id: t.id,
      label: t.label || t.id,
      price,
      sizeMode: tier.sizeMode,
      sizeValue: finite(tier.sizeValue),
    });
  }
  targets.sort((x, y) => d * (x.price - y.price));

  const initial: Position = {
    qty: e !== null ? initialQty : 0,
    cost: e !== null ? e * initialQty : 0,
  };
  const a = scenario(plan, initial, stop, targets, equity);
  const b = scenario(plan, all, stop, targets, equity);
  const pb = scenario(plan, pullbacksOnly, stop, targets, equity);
  const maxLoss =
    b.stopPnl === null
      ? pb.stopPnl
      : pb.stopPnl === null
        ? b.stopPnl
        : Math.min(b.stopPnl, pb.stopPnl);
  const maxLossPct = pct(maxLoss, equity);
  const conservativeRr =
    maxLoss !== null && maxLoss < 0 && a.targetProfit !== null
      ? round2(a.targetProfit / Math.abs(maxLoss))
      : null;

  const warnings: PreviewWarning[] = [];
  if (b.capitalPct !== null && b.capitalPct > 100) warnings.push({ code: 'capital' });
  if (maxLoss !== null && maxLoss < 0 && maxLossPct !== null && -maxLossPct > riskAlert) {
    warnings.push({
      code: 'risk',
      params: { pct: trimmedPct(-maxLossPct), threshold: trimmedPct(riskAlert) },
    });
  }
  if (hasPullbacks && conservativeRr !== null && conservativeRr < 1) {
    warnings.push({ code: 'asymmetry', params: { ratio: conservativeRr.toFixed(2) } });
  }
  const percentSum = plan.takeProfits
    .filter((t) => t.sizeMode === 'PERCENT')
    .reduce((sum, t) => sum + (finite(t.sizeValue) ?? 0), 0);
  if (percentSum > 100) warnings.push({ code: 'tpPercent' });
  if (targets.length > 0 && b.qty > 0 && b.remaining > 1e-9) warnings.push({ code: 'remain' });
  if (e !== null) {
    const wrongStop = stop !== null && d * (stop - e) >= 0;
    const wrongTarget = targets.some((t) => d * (t.price - e) <= 0);
    if (wrongStop || wrongTarget) warnings.push({ code: 'order' });
  }

  return {
    entry,
    stop,
    tiers,
    a,
    b,
    maxLoss,
    maxLossPct,
    conservativeRr,
    hasPullbacks,
    warnings,
    ladder: ladder(plan, e, b.avg, stop, targets, tiers, positive(market.lastPrice)),
  };
}

function trimmedPct(x: number): string {
  return String(round2(x));
}

function ladder(
  plan: TradePlan,
  entry: number | null,
  avg: number | null,
  stop: number | null,
  targets: readonly PricedTarget[],
  tiers: readonly TierRow[],
  last: number | null,
): LadderRow[] {
  const base = avg ?? entry;
  const rows: Omit<LadderRow, 'distPct'>[] = [];
  for (const t of targets)
    rows.push({ key: `tp:${t.id}`, label: t.label, kind: 'tp', price: t.price });
  if (entry !== null) rows.push({ key: 'entry', label: 'E1', kind: 'entry', price: entry });
  if (avg !== null && entry !== null && plan.scaleIns.length > 0 && Math.abs(avg - entry) > 1e-9)
    rows.push({ key: 'avg', label: 'AVG', kind: 'avg', price: avg });
  for (const t of tiers) {
    if (t.price !== null)
      rows.push({ key: `add:${t.id}`, label: t.label, kind: 'scaleIn', price: t.price });
  }
  if (stop !== null) rows.push({ key: 'stop', label: 'SL', kind: 'stop', price: stop });
  if (last !== null) rows.push({ key: 'last', label: 'LAST', kind: 'last', price: last });
  return rows
    .sort((x, y) => y.price - x.price)
    .map((r) => ({
      ...r,
      distPct: base !== null && base > 0 ? round2(((r.price - base) / base) * 100) : null,
    }));
}
