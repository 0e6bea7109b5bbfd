// The plan view of a chart (a plan's rule chart): which pane shows it, the session filter its
// load uses, its signals as markers, the signal it centres on and the references that blink.

import type { PlanSignalItem } from '../core/types';
import { finite } from './numbers';
import { parseDrawingRef } from './conditionText';
import { PLAN_COLORS } from './planChartLines';
import type { PlanScope } from './planTypes';

export interface PlanChartView {
  planId: string;
  scope: PlanScope;
  /** The pane it was opened on; null: the first pane showing the scope. */
  paneId: string | null;
  /** The signal opened, or null for the plan alone. */
  focusId: number | null;
  /** The plan's signals, newest first. */
  signals: readonly PlanSignalItem[];
  /** The plan's own references: what blinks when the signal names none. */
  planRefs: readonly string[];
  /** Raised by every opening: the pane centres and blinks once per opening. */
  opening: number;
}

export type MarkLabel = 'L' | 'S' | '?' | 'SL' | 'TP';

/** A signal as a marker at its bar time and price. */
export interface SignalMark {
  id: number;
  time: number;
  price: number;
  label: MarkLabel;
  /** Pointing up: long entries and take-profits. */
  up: boolean;
  color: string;
  focused: boolean;
}

const MARK_COLORS: Record<MarkLabel, string> = {
  L: PLAN_COLORS.entry,
  S: PLAN_COLORS.entry,
  SL: PLAN_COLORS.stop,
  TP: PLAN_COLORS.target,
  '?': PLAN_COLORS.avg,
};

const EXITS = new Set(['TAKE_PROFIT', 'STOP_LOSS', 'EXIT_INDETERMINATE']);

/** The session filter of a scope: "REGULAR", "PRE", "POST", or "ALL". */
export function sessionFilter(scope: PlanScope): string {
  const s = scope.session;
  return s === 'REGULAR' || s === 'PRE' || s === 'POST' ? s : 'ALL';
}

export interface PaneShowing {
  paneId: string;
  symbolId: string;
  timeframe: string;
  adjustment: string;
}

/**
 * Whether the pane shows the view: its pane (if named), symbol, timeframe and adjustment match.
 * `charted` is the adjustment a symbol is charted with for a chosen one.
 */
export function viewApplies(
  view: PlanChartView | null,
  pane: PaneShowing,
  charted: (symbolId: string, adjustment: string) => string,
): boolean {
  if (!view || (view.paneId !== null && view.paneId !== pane.paneId)) return false;
  return (
    view.scope.symbol === pane.symbolId &&
    view.scope.timeframe === pane.timeframe &&
    charted(view.scope.symbol, view.scope.adjustment || 'NONE') ===
      charted(pane.symbolId, pane.adjustment)
  );
}

/** The marker of one signal, or null when it has no bar time or price. */
export function signalMark(item: PlanSignalItem, focusId: number | null): SignalMark | null {
  const s = item.signal as Record<string, unknown>;
  const kind = String(s.kind ?? '');
  const time = finite(s.barTime);
  const threshold = finite(s.exitThreshold);
  const price =
    EXITS.has(kind) && s.exitMode === 'TOUCH' && threshold !== null ? threshold : finite(s.price);
  if (time === null || price === null) return null;
  const short = s.side === 'SHORT';
  let label: MarkLabel;
  switch (kind) {
    case 'STOP_LOSS':
      label = 'SL';
      break;
    case 'TAKE_PROFIT':
      label = 'TP';
      break;
    case 'EXIT_INDETERMINATE':
      label = '?';
      break;
    default:
      label = short ? 'S' : 'L';
  }
  return {
    id: item.id,
    time,
    price,
    label,
    up: label === 'TP' || label === 'L',
    color: MARK_COLORS[label],
    focused: item.id === focusId,
  };
}

export function signalMarks(view: PlanChartView): SignalMark[] {
  const out: SignalMark[] = [];
  for (const item of view.signals) {
    const m = signalMark(item, view.focusId);
    if (m) out.push(m);
  }
  return out;
}

/** The signal the view centres on: the focused one, else the newest. */
export function centredSignal(view: PlanChartView): PlanSignalItem | null {
  return view.signals.find((s) => s.id === view.focusId) ?? view.signals[0] ?? null;
}

/** The references that blink: the centred signal's, else the plan's. */
export function blinkingRefs(view: PlanChartView): string[] {
  const refs = centredSignal(view)?.signal.references;
  const own = Array.isArray(refs) ? refs.filter((r): r is string => typeof r === 'string') : [];
  return own.length > 0 ? own : [...view.planRefs];
}

/** The drawing ids among references. */
export function drawingIdsOf(refs: readonly string[]): string[] {
  const ids = new Set<string>();
  for (const r of refs) {
    const d = parseDrawingRef(r);
    if (d) ids.add(d.id);
  }
  return [...ids];
}

/**
 * When the highlight turns on and off after an opening (ms): on at once, off at 450, on at 750,
 * off at 2050; a single highlight until 1800 when reduced motion is preferred.
 */
export function blinkSteps(reducedMotion: boolean): ReadonlyArray<readonly [number, boolean]> {
  return reducedMotion
    ? [
        [0, true],
        [1800, false],
      ]
    : [
        [0, true],
        [450, false],
        [750, true],
        [2050, false],
      ];
}

/**
 * The plan's signals newest first: the run log's (the plan's newest 100) with the opened signal
 * kept when the log does not hold it, each id once.
 */
export function mergeSignals(
  planId: string,
  logged: readonly PlanSignalItem[],
  opened: PlanSignalItem | null,
): PlanSignalItem[] {
  const byId = new Map<number, PlanSignalItem>();
  for (const item of [...logged, ...(opened ? [opened] : [])]) {
    if (item?.signal?.planId === planId && !byId.has(item.id)) byId.set(item.id, item);
  }
  return [...byId.values()].sort((a, b) => b.id - a.id);
}
