// The trade journal's entries as the view reads and writes them, the review's recompute of an
// entry from its executions (prices, P&L, R, outcome and deviation tags) and the figures over a
// list of entries. The core books signals by its own rules; this recompute holds in the review.

import type { JournalEntry } from '../core/types';
import { finite, positive, round2, round4, roundMoney, roundTo } from './numbers';
import { readPlan, valueOf, type TradePlan } from './planTypes';
import { riskPreview } from './riskPreview';

export type LegRole =
  'ENTRY' | 'SCALE_IN' | 'MANUAL_ADD' | 'TAKE_PROFIT' | 'STOP_LOSS' | 'MANUAL_EXIT';
export type LegStatus = 'AUTO_FILLED' | 'CONFIRMED' | 'ADJUSTED' | 'SKIPPED';
export type Outcome = 'OPEN' | 'WIN' | 'LOSS' | 'BREAKEVEN';

export interface ExecutionLeg {
  id: string;
  legId: string;
  role: LegRole;
  status: LegStatus;
  plannedPrice: number | null;
  plannedQty: number | null;
  actualPrice: number | null;
  actualQty: number | null;
  atMs: number | null;
  note?: string;
  [member: string]: unknown;
}

export interface JournalRecord extends JournalEntry {
  planId: string;
  symbol: string;
  timeframe: string;
  side: 'LONG' | 'SHORT';
  planName: string;
  accountSize: number | null;
  currency: string;
  thesis: string;
  planSnapshot: unknown;
  executions: ExecutionLeg[];
  entryPrice: number | null;
  exitPrice: number | null;
  plannedSl: number | null;
  plannedTp: number | null;
  realizedPnl: number | null;
  accountReturnPct: number | null;
  outcome: Outcome;
  rMultiple: number | null;
  holdingHigh: number | null;
  holdingLow: number | null;
  deviations: string[];
  tags: string[];
  notes: string;
  snapshotDataUrl: string | null;
  openedAtMs: number;
  closedAtMs: number | null;
}

/** The deviation tags in the order the views list them. */
export const DEVIATIONS = [
  'ENTRY_SLIPPAGE',
  'EXIT_SLIPPAGE',
  'SKIPPED_SCALE_IN',
  'EXTRA_MANUAL_ADD',
  'EARLY_EXIT',
  'SL_VIOLATED',
  'SIZE_MISMATCH',
] as const;

const str = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const strings = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

const LEG_KNOWN = new Set([
  'id',
  'legId',
  'role',
  'status',
  'plannedPrice',
  'plannedQty',
  'actualPrice',
  'actualQty',
  'atMs',
]);

/** A leg of one fixed shape (as an entry, below), then its other members (a note). */
function readLeg(v: unknown, i: number): ExecutionLeg {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const leg: ExecutionLeg = {
    id: str(r.id, `leg-${i}`),
    legId: str(r.legId),
    role: str(r.role, 'MANUAL_ADD') as LegRole,
    status: str(r.status, 'CONFIRMED') as LegStatus,
    plannedPrice: finite(r.plannedPrice),
    plannedQty: finite(r.plannedQty),
    actualPrice: finite(r.actualPrice),
    actualQty: finite(r.actualQty),
    atMs: finite(r.atMs),
  };
  for (const key of Object.keys(r)) if (!LEG_KNOWN.has(key)) leg[key] = r[key];
  return leg;
}

/** The members every read entry has; anything else an entry carries is kept as it came. */
const KNOWN = new Set([
  'id',
  'planId',
  'symbol',
  'timeframe',
  'side',
  'planName',
  'accountSize',
  'currency',
  'thesis',
  'planSnapshot',
  'executions',
  'entryPrice',
  'exitPrice',
  'plannedSl',
  'plannedTp',
  'realizedPnl',
  'accountReturnPct',
  'outcome',
  'rMultiple',
  'holdingHigh',
  'holdingLow',
  'deviations',
  'tags',
  'notes',
  'snapshotDataUrl',
  'openedAtMs',
  'closedAtMs',
]);

type Extras = Record<string, unknown> | null;

// The other members of each entry read here (null for none), and of any other entry object
// once asked.
const extrasCache = new WeakMap<object, Extras>();

function extrasOf(entry: object): Extras {
  let extras = extrasCache.get(entry);
  if (extras !== undefined) return extras;
  extras = null;
  for (const key of Object.keys(entry))
    if (!KNOWN.has(key)) (extras ??= {})[key] = (entry as Record<string, unknown>)[key];
  extrasCache.set(entry, extras);
  return extras;
}

/**
 * An entry record of one fixed shape, written member by member (the recomputed ones as given,
 * the others from `m`), then its other members. Every entry then shares one layout, and reading
 * a member of a list of them stays cheap (an entry spread over with a few members changed gets
 * a layout of its own, and a list of those reads several times slower). The recomputed members
 * come as arguments: an object of them cost the recompute one more allocation per entry.
 */
function entryRecord(
  m: JournalRecord,
  entryPrice: number | null,
  exitPrice: number | null,
  realizedPnl: number | null,
  accountReturnPct: number | null,
  rMultiple: number | null,
  outcome: Outcome,
  closedAtMs: number | null,
  deviations: string[],
  extras: Extras,
): JournalRecord {
  const out: JournalRecord = {
    id: m.id,
    planId: m.planId,
    symbol: m.symbol,
    timeframe: m.timeframe,
    side: m.side,
    planName: m.planName,
    accountSize: m.accountSize,
    currency: m.currency,
    thesis: m.thesis,
    planSnapshot: m.planSnapshot,
    executions: m.executions,
    entryPrice,
    exitPrice,
    plannedSl: m.plannedSl,
    plannedTp: m.plannedTp,
    realizedPnl,
    accountReturnPct,
    outcome,
    rMultiple,
    holdingHigh: m.holdingHigh,
    holdingLow: m.holdingLow,
    deviations,
    tags: m.tags,
    notes: m.notes,
    snapshotDataUrl: m.snapshotDataUrl,
    openedAtMs: m.openedAtMs,
    closedAtMs,
  };
  return extras ? Object.assign(out, extras) : out;
}

/** A stored entry with every member the view reads present; unknown members are kept. */
export function readJournalEntry(v: JournalEntry): JournalRecord {
  const r = v as Record<string, unknown>;
  const outcome = r.outcome;
  const m: JournalRecord = {
    id: str(r.id),
    planId: str(r.planId),
    symbol: str(r.symbol),
    timeframe: str(r.timeframe),
    side: r.side === 'SHORT' ? 'SHORT' : 'LONG',
    planName: str(r.planName),
    accountSize: finite(r.accountSize),
    currency: str(r.currency, 'USD'),
    thesis: str(r.thesis),
    planSnapshot: r.planSnapshot ?? null,
    executions: Array.isArray(r.executions) ? r.executions.map(readLeg) : [],
    entryPrice: finite(r.entryPrice),
    exitPrice: finite(r.exitPrice),
    plannedSl: finite(r.plannedSl),
    plannedTp: finite(r.plannedTp),
    realizedPnl: finite(r.realizedPnl),
    accountReturnPct: finite(r.accountReturnPct),
    outcome: outcome === 'WIN' || outcome === 'LOSS' || outcome === 'BREAKEVEN' ? outcome : 'OPEN',
    rMultiple: finite(r.rMultiple),
    holdingHigh: finite(r.holdingHigh),
    holdingLow: finite(r.holdingLow),
    deviations: strings(r.deviations),
    tags: strings(r.tags),
    notes: str(r.notes),
    snapshotDataUrl: typeof r.snapshotDataUrl === 'string' ? r.snapshotDataUrl : null,
    openedAtMs: finite(r.openedAtMs) ?? 0,
    closedAtMs: finite(r.closedAtMs),
  };
  const out = entryRecord(
    m,
    m.entryPrice,
    m.exitPrice,
    m.realizedPnl,
    m.accountReturnPct,
    m.rMultiple,
    m.outcome,
    m.closedAtMs,
    m.deviations,
    extrasOf(v),
  );
  extrasCache.set(out, extrasOf(v));
  return out;
}

/** The plan as it was when the trade opened, or null. */
export function snapshotPlan(entry: JournalRecord): TradePlan | null {
  const s = entry.planSnapshot;
  return s && typeof s === 'object' ? readPlan(s) : null;
}

/**
 * The money at risk: the magnitude of the plan's maximum planned loss, else |entry − planned
 * stop| × quantity. Null unless positive and finite: no stop, no R.
 */
export function tradeRisk(
  entry: JournalRecord,
  plan: TradePlan | null,
  entryPrice: number | null,
  qty: number,
): number | null {
  if (plan) {
    const loss = riskPreview(plan, { lastPrice: entryPrice }).maxLoss;
    const risk = loss === null ? null : positive(Math.abs(loss));
    if (risk !== null) return risk;
  }
  const stop = entry.plannedSl ?? (plan ? valueOf(plan.stopLoss) : null);
  if (stop === null || entryPrice === null) return null;
  return positive(Math.abs(entryPrice - stop) * qty);
}

// Deviation tags as bits, in the order of DEVIATIONS.
const ENTRY_SLIPPAGE = 1;
const EXIT_SLIPPAGE = 2;
const SKIPPED_SCALE_IN = 4;
const EXTRA_MANUAL_ADD = 8;
const EARLY_EXIT = 16;
const SL_VIOLATED = 32;
const SIZE_MISMATCH = 64;

// The tag list of each set of bits, made once and shared (frozen: entries only read it). Each
// carries its bits under a hidden key, by which the figures count it.
const tagLists: string[][] = [];
const BITS = Symbol('deviation bits');
type SharedList = readonly string[] & { [BITS]?: number };

function deviationTags(bits: number): string[] {
  let out = tagLists[bits];
  if (out) return out;
  out = [];
  for (let i = 0; i < DEVIATIONS.length; i += 1) if (bits & (1 << i)) out.push(DEVIATIONS[i]);
  Object.defineProperty(out, BITS, { value: bits });
  tagLists[bits] = Object.freeze(out) as string[];
  return out;
}

/** The legs sorted by time (a leg without a time counts as 0; ties keep their order). */
function byTime(legs: readonly ExecutionLeg[]): readonly ExecutionLeg[] {
  return legs
    .map((leg, k) => ({ leg, k }))
    .sort((x, y) => (x.leg.atMs ?? 0) - (y.leg.atMs ?? 0) || x.k - y.k)
    .map((x) => x.leg);
}

/** The entry recomputed from its executions in time order; the legs themselves are not changed. */
export function recomputeEntry(entry: JournalRecord): JournalRecord {
  const plan = snapshotPlan(entry);
  let plannedTp = entry.plannedTp;
  if (plannedTp === null && plan) {
    for (const t of plan.takeProfits) {
      plannedTp = valueOf(t.level);
      if (plannedTp !== null) break;
    }
  }
  // Legs come in time order but for hand-made ones: those are walked again, sorted.
  return (
    recomputeOver(entry, entry.executions, plan, plannedTp) ??
    (recomputeOver(entry, byTime(entry.executions), plan, plannedTp) as JournalRecord)
  );
}

/** The entry recomputed from `legs`, or null when they are not in time order. */
function recomputeOver(
  entry: JournalRecord,
  legs: readonly ExecutionLeg[],
  plan: TradePlan | null,
  plannedTp: number | null,
): JournalRecord | null {
  const d = entry.side === 'SHORT' ? -1 : 1;
  let tags = 0;

  let open = 0;
  let avg = 0;
  let entryCost = 0;
  let entryQty = 0;
  let exitValue = 0;
  let exitQty = 0;
  let pnl = 0;
  // The last exit's time, NaN for none: a plain number, where a number or null would be boxed on
  // every exit.
  let lastExitAt = Number.NaN;
  const filledLegIds = plan && plan.scaleIns.length > 0 ? new Set<string>() : null;
  let lastAt = -Infinity;

  // Each member of a leg is read once, into a local.
  for (const leg of legs) {
    const atMs = leg.atMs;
    const at = atMs ?? 0;
    if (at < lastAt) return null;
    lastAt = at;
    const role = leg.role;
    if (leg.status === 'SKIPPED') {
      if (role === 'SCALE_IN') tags |= SKIPPED_SCALE_IN;
      continue;
    }
    const planned = leg.plannedPrice;
    const plannedQty = leg.plannedQty;
    const actualQty = leg.actualQty;
    const price = leg.actualPrice ?? planned;
    const qty = actualQty ?? plannedQty;
    if (price === null || qty === null || qty <= 1e-9) continue;
    if (actualQty !== null && plannedQty !== null && Math.abs(actualQty - plannedQty) > 0.001)
      tags |= SIZE_MISMATCH;
    if (role === 'ENTRY' || role === 'SCALE_IN' || role === 'MANUAL_ADD') {
      filledLegIds?.add(leg.legId);
      if (role === 'MANUAL_ADD') tags |= EXTRA_MANUAL_ADD;
      // A slippage is a positive share of the planned price: a leg that filled no worse than
      // planned (most of them) is told by the difference's sign, without the division.
      if (planned !== null && planned > 0) {
        const worse = d * (price - planned);
        if (worse > 0 && worse / planned > 0.002) tags |= ENTRY_SLIPPAGE;
      }
      avg = (avg * open + price * qty) / (open + qty);
      open += qty;
      entryCost += price * qty;
      entryQty += qty;
      continue;
    }
    const closing = open > 1e-9 ? Math.min(qty, open) : qty;
    // Against the average while a position is open, else the entry's own price.
    const gain =
      open > 1e-9
        ? d * (price - avg) * closing
        : entry.entryPrice === null
          ? 0
          : d * (price - entry.entryPrice) * closing;
    pnl += gain;
    open = Math.max(0, open - closing);
    exitValue += price * closing;
    exitQty += closing;
    if (atMs !== null) lastExitAt = atMs;
    if (role === 'MANUAL_EXIT' && plannedTp !== null && gain > 0) {
      const short = d > 0 ? price < plannedTp * 0.998 : price > plannedTp * 1.002;
      if (short) tags |= EARLY_EXIT;
    }
    if (planned !== null && planned > 0) {
      const worse = d * (planned - price);
      if (worse > 0) {
        const s = worse / planned;
        if (role === 'STOP_LOSS' && s > 0.005) tags |= SL_VIOLATED;
        else if (s > 0.002) tags |= EXIT_SLIPPAGE;
        if (role === 'TAKE_PROFIT' && s > 0.005) tags |= EARLY_EXIT;
      }
    }
  }

  const entryPrice = entryQty > 0 ? round4(entryCost / entryQty) : entry.entryPrice;
  const exitPrice = exitQty > 0 ? round4(exitValue / exitQty) : entry.exitPrice;
  const closed = entryQty > 0 && open <= 1e-6 && exitQty > 0;
  const realizedPnl = exitQty > 0 ? roundMoney(pnl) : null;
  const base = entry.accountSize ?? positive(plan?.account?.equity) ?? null;
  const accountReturnPct =
    realizedPnl !== null && base !== null && base > 0 ? round2((realizedPnl / base) * 100) : null;
  const risk = closed ? tradeRisk(entry, plan, entryPrice, entryQty) : null;
  const rMultiple =
    closed && risk !== null && realizedPnl !== null ? round2(realizedPnl / risk) : null;
  const outcome: Outcome = !closed
    ? 'OPEN'
    : Math.abs(pnl) < 0.01
      ? 'BREAKEVEN'
      : pnl > 0
        ? 'WIN'
        : 'LOSS';
  // A closed trade leaves a planned scale-in that never filled behind as skipped.
  if (closed && plan && filledLegIds && plan.scaleIns.some((s) => !filledLegIds.has(s.id)))
    tags |= SKIPPED_SCALE_IN;
  return entryRecord(
    entry,
    entryPrice,
    exitPrice,
    realizedPnl,
    accountReturnPct,
    rMultiple,
    outcome,
    closed
      ? (entry.closedAtMs ?? (Number.isNaN(lastExitAt) ? null : lastExitAt))
      : entry.closedAtMs,
    deviationTags(tags),
    extrasOf(entry),
  );
}

export interface JournalFigures {
  wins: number;
  losses: number;
  winRatePct: number;
  netPnl: number;
  closed: number;
  open: number;
  total: number;
  totalR: number;
  avgR: number | null;
  adherencePct: number;
  profitFactor: number | null;
  deviationCounts: Record<string, number>;
}

// The figures' count of entries by tag bits, reused by every call (a typed array made for each
// call costs more than all the counting).
const listCounts = new Uint32Array(1 << DEVIATIONS.length);

/** The summary figures over entries; an entry without a finite R is left out of R's sums. */
export function journalFigures(entries: readonly JournalRecord[]): JournalFigures {
  let wins = 0;
  let losses = 0;
  let net = 0;
  let closed = 0;
  let followed = 0;
  let rSum = 0;
  let rCount = 0;
  let gross = 0;
  let grossLoss = 0;
  // Entries share their tag lists (a recompute gives one list per set of tags): counted by
  // list first (a shared one by its bits, any other by itself), in the order first met, then
  // tag by tag.
  const byBits = listCounts;
  byBits.fill(0);
  const byList = new Map<readonly string[], number>();
  const lists: Array<readonly string[]> = [];
  for (const e of entries) {
    const list: SharedList = e.deviations;
    if (list.length > 0) {
      const bits = list[BITS];
      if (bits !== undefined) {
        if (byBits[bits] === 0) lists.push(list);
        byBits[bits] += 1;
      } else {
        const n = byList.get(list);
        if (n === undefined) lists.push(list);
        byList.set(list, (n ?? 0) + 1);
      }
    }
    if (e.outcome === 'OPEN') continue;
    closed += 1;
    if (e.outcome === 'WIN') wins += 1;
    else if (e.outcome === 'LOSS') losses += 1;
    if (e.deviations.length === 0) followed += 1;
    const p = finite(e.realizedPnl) ?? 0;
    net += p;
    if (p > 0) gross += p;
    else grossLoss -= p;
    const r = finite(e.rMultiple);
    if (r !== null) {
      rSum += r;
      rCount += 1;
    }
  }
  const deviationCounts: Record<string, number> = {};
  for (const list of lists) {
    const bits = (list as SharedList)[BITS];
    const n = bits !== undefined ? byBits[bits] : (byList.get(list) ?? 0);
    for (const tag of list) deviationCounts[tag] = (deviationCounts[tag] ?? 0) + n;
  }
  return {
    wins,
    losses,
    winRatePct: wins + losses > 0 ? roundTo((wins / (wins + losses)) * 100, 1) : 0,
    netPnl: roundMoney(net),
    closed,
    open: entries.length - closed,
    total: entries.length,
    totalR: round2(rSum),
    avgR: rCount > 0 ? round2(rSum / rCount) : null,
    adherencePct: closed > 0 ? roundTo((followed / closed) * 100, 1) : 100,
    profitFactor: grossLoss > 0 ? round2(gross / grossLoss) : null,
    deviationCounts,
  };
}
