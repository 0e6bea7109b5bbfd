// The trade plan as the editor writes it and the core keeps it (camelCase JSON), with the
// readers that take a stored plan whatever members it carries: a member the view does not know
// is kept untouched, a missing or mistyped one reads as its default.

export type Side = 'LONG' | 'SHORT';
export type CompareType = 'GT' | 'LT' | 'CROSS_UP' | 'CROSS_DOWN' | 'TOUCH' | 'BETWEEN';
export type GroupOp = 'AND' | 'OR' | 'SEQUENCE';
export type SizeMode = 'REMAINING' | 'PERCENT' | 'SHARES';
export type Repeat = 'ONCE' | 'ONCE_PER_BAR' | 'COOLDOWN_SECONDS';
export type EvaluationMode = 'ON_TICK' | 'ON_BAR_CLOSE';
export type ExitMode = 'TOUCH' | 'SAMPLED_PRICE';
export type PlanSound = 'default' | 'bell' | 'glass' | 'silent' | { custom: string };

/** A fixed number, or a value reference ("price:last", "indicator:…", "drawing:…"). */
export type Operand = { value: number | null } | { ref: string };

export interface Leaf {
  type: CompareType;
  left: Operand;
  right: Operand;
  upper?: Operand;
  toleranceAbs: number;
  /** A fraction (0.002 is 0.2 %). */
  tolerancePct: number;
}

export interface Group {
  op: GroupOp;
  conditions: Condition[];
}

export type Condition = Leaf | Group;

export interface ScaleIn {
  id: string;
  label?: string;
  condition: Condition;
  qty: number;
  estimatedPrice?: number | null;
}

export interface TakeProfit {
  id: string;
  label?: string;
  level: Operand;
  sizeMode: SizeMode;
  sizeValue: number;
}

export interface PlanAccountFields {
  equity: number;
  currency: string;
  maxRiskPct: number;
}

export interface PlanScope {
  symbol: string;
  timeframe: string;
  adjustment: string;
  session?: string;
}

export interface TradePlan {
  id: string;
  name: string;
  scope: PlanScope;
  enabled: boolean;
  side: Side;
  evaluationMode: EvaluationMode;
  triggerPolicy: { repeat: Repeat; cooldownSec?: number };
  logic: Condition;
  initialQty: number;
  account?: PlanAccountFields;
  scaleIns: ScaleIn[];
  stopLoss: Operand | null;
  takeProfits: TakeProfit[];
  thesis?: string;
  tags?: string[];
  exitMode: ExitMode;
  sound: PlanSound;
  entryEstimatedPrice?: number | null;
  [member: string]: unknown;
}

export const LAST_PRICE = 'price:last';
export const BAR_CLOSE = 'bar:close';

export function isGroup(c: Condition): c is Group {
  return Array.isArray((c as Group).conditions);
}

export function refOf(o: Operand | null | undefined): string | null {
  return o && 'ref' in o && typeof o.ref === 'string' ? o.ref : null;
}

/** The operand's fixed number, or null for a reference or an empty value. */
export function valueOf(o: Operand | null | undefined): number | null {
  if (!o || !('value' in o)) return null;
  const v = o.value;
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/** References that read the symbol's price: the last price and the bar's close, high and low. */
export function isPriceRef(ref: string | null): boolean {
  return (
    ref === LAST_PRICE ||
    ref === BAR_CLOSE ||
    ref === 'bar:high' ||
    ref === 'bar:low' ||
    ref === 'bar:open'
  );
}

/** Every leaf of a condition tree, depth first in order. */
export function leaves(c: Condition | null | undefined): Leaf[] {
  if (!c || typeof c !== 'object') return [];
  if (isGroup(c)) return c.conditions.flatMap(leaves);
  return [c];
}

/** Every operand reference of the plan: entry, scale-ins, stop-loss and take-profits. */
export function planReferences(plan: TradePlan): string[] {
  const refs = new Set<string>();
  const add = (o: Operand | null | undefined) => {
    const r = refOf(o);
    if (r) refs.add(r);
  };
  const addTree = (c: Condition | null | undefined) => {
    for (const leaf of leaves(c)) {
      add(leaf.left);
      add(leaf.right);
      add(leaf.upper);
    }
  };
  addTree(plan.logic);
  for (const s of plan.scaleIns) addTree(s.condition);
  add(plan.stopLoss);
  for (const tp of plan.takeProfits) add(tp.level);
  return [...refs];
}

/** The drawing ids among the plan's references. */
export function planDrawingIds(plan: TradePlan): string[] {
  const ids = new Set<string>();
  for (const r of planReferences(plan)) {
    if (!r.startsWith('drawing:')) continue;
    const rest = r.slice('drawing:'.length);
    const cut = rest.lastIndexOf(':');
    ids.add(cut > 0 ? rest.slice(0, cut) : rest);
  }
  return [...ids];
}

const asNumber = (v: unknown, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? v : fallback;
const asArray = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const asRecord = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

function readOperand(v: unknown): Operand {
  const r = asRecord(v);
  if (typeof r.ref === 'string') return { ref: r.ref };
  return { value: typeof r.value === 'number' && Number.isFinite(r.value) ? r.value : null };
}

function readCondition(v: unknown): Condition {
  const r = asRecord(v);
  if (Array.isArray(r.conditions)) {
    const op = r.op === 'OR' || r.op === 'SEQUENCE' ? r.op : 'AND';
    return { ...r, op, conditions: r.conditions.map(readCondition) } as Group;
  }
  const leaf: Leaf = {
    ...r,
    type: (typeof r.type === 'string' ? r.type : 'TOUCH') as CompareType,
    left: readOperand(r.left ?? { ref: LAST_PRICE }),
    right: readOperand(r.right),
    toleranceAbs: asNumber(r.toleranceAbs, 0),
    tolerancePct: asNumber(r.tolerancePct, 0),
  };
  if (r.upper !== undefined && r.upper !== null) leaf.upper = readOperand(r.upper);
  else delete leaf.upper;
  return leaf;
}

/**
 * A stored plan as the views read it. Members the view does not know stay as they came, so a
 * save writes them back; a missing list reads empty, a missing leg member as its default.
 */
export function readPlan(v: unknown): TradePlan {
  const r = asRecord(v);
  const scope = asRecord(r.scope);
  const account = asRecord(r.account);
  const policy = asRecord(r.triggerPolicy);
  const plan: TradePlan = {
    ...r,
    id: typeof r.id === 'string' ? r.id : '',
    name: typeof r.name === 'string' ? r.name : '',
    scope: {
      ...scope,
      symbol: typeof scope.symbol === 'string' ? scope.symbol : '',
      timeframe: typeof scope.timeframe === 'string' ? scope.timeframe : '1m',
      adjustment: typeof scope.adjustment === 'string' ? scope.adjustment : 'NONE',
    },
    enabled: r.enabled !== false,
    side: r.side === 'SHORT' ? 'SHORT' : 'LONG',
    evaluationMode: r.evaluationMode === 'ON_BAR_CLOSE' ? 'ON_BAR_CLOSE' : 'ON_TICK',
    triggerPolicy: {
      ...policy,
      repeat:
        policy.repeat === 'ONCE_PER_BAR' || policy.repeat === 'COOLDOWN_SECONDS'
          ? policy.repeat
          : 'ONCE',
    },
    logic: readCondition(r.logic),
    initialQty: asNumber(r.initialQty, 0),
    scaleIns: asArray<unknown>(r.scaleIns).map((s) => {
      const x = asRecord(s);
      return {
        ...x,
        id: typeof x.id === 'string' ? x.id : '',
        condition: readCondition(x.condition),
        qty: asNumber(x.qty, 0),
      } as ScaleIn;
    }),
    stopLoss: r.stopLoss === null || r.stopLoss === undefined ? null : readOperand(r.stopLoss),
    takeProfits: asArray<unknown>(r.takeProfits).map((t) => {
      const x = asRecord(t);
      const mode = x.sizeMode === 'PERCENT' || x.sizeMode === 'SHARES' ? x.sizeMode : 'REMAINING';
      return {
        ...x,
        id: typeof x.id === 'string' ? x.id : '',
        level: readOperand(x.level),
        sizeMode: mode,
        sizeValue: asNumber(x.sizeValue, 0),
      } as TakeProfit;
    }),
    exitMode: r.exitMode === 'SAMPLED_PRICE' ? 'SAMPLED_PRICE' : 'TOUCH',
    sound: (r.sound ?? 'default') as PlanSound,
  };
  if (typeof scope.session === 'string') plan.scope.session = scope.session;
  if (Object.keys(account).length > 0) {
    plan.account = {
      equity: asNumber(account.equity, 10000),
      currency: typeof account.currency === 'string' ? account.currency : 'USD',
      maxRiskPct: asNumber(account.maxRiskPct, 2),
    };
  }
  if (typeof policy.cooldownSec === 'number') plan.triggerPolicy.cooldownSec = policy.cooldownSec;
  return plan;
}
