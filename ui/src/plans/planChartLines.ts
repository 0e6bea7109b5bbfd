// The plan levels a chart draws for the plans of its symbol (entry or average, untriggered
// scale-ins, the stop-loss and the unresolved take-profits), and what a drag of one of them
// does to its plan: the changed plan, or the refusal of a stop and target order that breaks.

import type { PlanView } from '../core/types';
import { finite, trimmed } from './numbers';
import {
  BAR_CLOSE,
  LAST_PRICE,
  isGroup,
  leaves,
  refOf,
  valueOf,
  type Condition,
  type Leaf,
  type TradePlan,
  readPlan,
} from './planTypes';

export interface PlanChartLine {
  /** "<plan id>|entry", "|avg", "|sl", "|add|<id>" or "|tp|<id>". */
  id: string;
  planId: string;
  price: number;
  color: string;
  label: string;
  dashed: boolean;
  draggable: boolean;
}

export const PLAN_COLORS = {
  entry: '#f59e0b',
  avg: '#38bdf8',
  scaleIn: '#fbbf24',
  stop: '#ef5350',
  target: '#26a69a',
} as const;

const ENTRY_REFS = new Set([LAST_PRICE, BAR_CLOSE, 'bar:high', 'bar:low']);

/** The first leaf comparing the last price, close, high or low with a fixed value. */
function entryLeaf(c: Condition): { leaf: Leaf; side: 'left' | 'right' } | null {
  for (const l of leaves(c)) {
    if (ENTRY_REFS.has(refOf(l.left) ?? '') && valueOf(l.right) !== null)
      return { leaf: l, side: 'right' };
    if (ENTRY_REFS.has(refOf(l.right) ?? '') && valueOf(l.left) !== null)
      return { leaf: l, side: 'left' };
  }
  return null;
}

export function shortName(name: string): string {
  const chars = [...name];
  return chars.length > 16 ? `${chars.slice(0, 15).join('')}…` : name;
}

/** The plans a pane shows: enabled, not completed, its symbol, its adjustment unless crypto. */
export function plansOnPane(
  records: readonly PlanView[],
  symbol: string,
  adjustment: string,
): PlanView[] {
  const crypto = symbol.startsWith('CRYPTO:');
  return records.filter((r) => {
    const scope = (r.plan.scope ?? {}) as { symbol?: string; adjustment?: string };
    return (
      r.plan.enabled &&
      r.state.stage !== 'COMPLETED' &&
      scope.symbol === symbol &&
      (crypto || (scope.adjustment ?? 'NONE') === adjustment)
    );
  });
}

const strings = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

export function planLines(view: PlanView): PlanChartLine[] {
  const plan = readPlan(view.plan);
  const name = shortName(plan.name);
  const waiting = view.state.stage === 'WAITING';
  const out: PlanChartLine[] = [];
  const add = (
    key: string,
    price: number | null,
    color: string,
    label: string,
    dashed: boolean,
    draggable: boolean,
  ) => {
    if (price === null || !Number.isFinite(price)) return;
    out.push({ id: `${plan.id}|${key}`, planId: plan.id, price, color, label, dashed, draggable });
  };
  const entryAt = entryLeaf(plan.logic);
  const entry = entryAt
    ? valueOf(entryAt.side === 'right' ? entryAt.leaf.right : entryAt.leaf.left)
    : null;
  const avg = finite(view.state.avgEntryPrice);
  if (waiting) {
    const side = plan.side === 'SHORT' ? 'Short' : 'Long';
    add(
      'entry',
      entry,
      PLAN_COLORS.entry,
      `${side} ×${trimmed(plan.initialQty, 4)} · ${name}`,
      true,
      true,
    );
  } else {
    const open = finite(view.state.openQty) ?? 0;
    add('avg', avg, PLAN_COLORS.avg, `Avg (${trimmed(open, 4)}) · ${name}`, false, false);
  }
  const triggered = new Set(strings(view.state.triggeredScaleIns));
  for (const s of plan.scaleIns) {
    if (triggered.has(s.id) || isGroup(s.condition)) continue;
    const at = entryLeaf(s.condition);
    const price = at ? valueOf(at.side === 'right' ? at.leaf.right : at.leaf.left) : null;
    add(
      `add|${s.id}`,
      price,
      PLAN_COLORS.scaleIn,
      `${s.label || s.id} ×${trimmed(s.qty, 4)} · ${name}`,
      true,
      false,
    );
  }
  const stop = valueOf(plan.stopLoss);
  add('sl', stop, PLAN_COLORS.stop, `SL · ${name}${waiting ? '' : ' [Active]'}`, waiting, waiting);
  const resolved = new Set(strings(view.state.resolvedTakeProfits));
  const base = waiting ? entry : (avg ?? entry);
  const d = plan.side === 'SHORT' ? -1 : 1;
  let first = true;
  for (const tp of plan.takeProfits) {
    if (resolved.has(tp.id)) continue;
    const price = valueOf(tp.level);
    if (price === null) continue;
    const size =
      tp.sizeMode === 'PERCENT'
        ? ` ${trimmed(tp.sizeValue, 2)}%`
        : tp.sizeMode === 'SHARES'
          ? ` ×${trimmed(tp.sizeValue, 4)}`
          : '';
    const risk = base !== null && stop !== null ? Math.abs(base - stop) : 0;
    const r = base !== null && risk > 0 ? ` · ${((d * (price - base)) / risk).toFixed(1)}R` : '';
    add(
      `tp|${tp.id}`,
      price,
      PLAN_COLORS.target,
      `${tp.label || tp.id}${size} · ${name}${r}${waiting ? '' : ' [Active]'}`,
      waiting,
      waiting && first,
    );
    first = false;
  }
  return out;
}

export type DragOutcome =
  | { plan: TradePlan; legKey: 'plan.chart.legEntry' | 'plan.chart.legStop' | 'plan.chart.legTp' }
  | { error: 'plan.chart.badOrder' };

/** The plan with a dragged level moved to `price`, or the refusal of a broken order. */
export function dragLevel(raw: unknown, lineId: string, price: number): DragOutcome | null {
  const plan = readPlan(raw);
  const key = lineId.slice(lineId.indexOf('|') + 1);
  const d = plan.side === 'SHORT' ? -1 : 1;
  const targets = plan.takeProfits
    .map((t) => valueOf(t.level))
    .filter((p): p is number => p !== null);
  if (key === 'entry') {
    const next = structuredClone(plan);
    const at = entryLeaf(next.logic);
    if (!at) return null;
    if (at.side === 'right') at.leaf.right = { value: price };
    else at.leaf.left = { value: price };
    return { plan: next, legKey: 'plan.chart.legEntry' };
  }
  if (key === 'sl') {
    // A stop at or beyond a target (long: at or above) is refused.
    if (targets.some((tp) => d * (price - tp) >= 0)) return { error: 'plan.chart.badOrder' };
    return { plan: { ...plan, stopLoss: { value: price } }, legKey: 'plan.chart.legStop' };
  }
  if (key.startsWith('tp|')) {
    const id = key.slice(3);
    const stop = valueOf(plan.stopLoss);
    if (stop !== null && d * (stop - price) >= 0) return { error: 'plan.chart.badOrder' };
    return {
      plan: {
        ...plan,
        takeProfits: plan.takeProfits.map((t) =>
          t.id === id ? { ...t, level: { value: price } } : t,
        ),
      },
      legKey: 'plan.chart.legTp',
    };
  }
  return null;
}
