// Plans from drawings: the plan levels a drawing offers ("drawing:" + id + ":" + part), and the
// levels of a position drawing read for "Create plan from position" with the reasons a pane
// cannot give them.

import {
  enabledLevels,
  FIB_DEFAULTS,
  kindSpec,
  visibleOnTimeframe,
  type DrawingAdjustment,
  type DrawingObject,
} from '../chart/drawingEngine';
import { roundTo } from './numbers';
import { positionLevelError, type PositionLevels } from './planDraft';

export interface PlanPartChoice {
  part: string;
  /** The level's own text ("0.618", a Fib level's text), or a dictionary key for the edges. */
  text: string;
  isKey: boolean;
}

const PARTS: Record<string, readonly string[]> = {
  Channel: ['upper', 'mid', 'lower'],
  Pitchfork: ['upper', 'mid', 'lower'],
  Ellipse: ['upper', 'mid', 'lower'],
};

/** The plan levels of a drawing, in the order the level select lists them. */
export function drawingPlanParts(d: DrawingObject): PlanPartChoice[] {
  const kind = kindSpec(d.kind).caps.planParts;
  if (kind === 'main') return [{ part: 'main', text: 'plan.ed.mainLine', isKey: true }];
  if (kind !== 'levels') return [];
  if (d.kind === 'Fib') {
    const texts = new Map((d.style.fib?.levels ?? []).map((l) => [l.key, l.text?.trim() ?? '']));
    return enabledLevels(d, FIB_DEFAULTS).map(([key, ratio]) => ({
      part: key,
      text: texts.get(key) || String(ratio),
      isKey: false,
    }));
  }
  if (d.kind === 'Rect')
    return [
      { part: 'upper', text: 'plan.ed.upperEdge', isKey: true },
      { part: 'lower', text: 'plan.ed.lowerEdge', isKey: true },
    ];
  return (PARTS[d.kind] ?? []).map((part) => ({ part, text: part, isKey: false }));
}

export const drawingRef = (id: string, part: string) => `drawing:${id}:${part}`;

export type PositionRead = { levels: PositionLevels } | { error: string };

/**
 * The entry, target and stop of a position drawing on the pane, times the adjustment ratio and
 * rounded to `precision` decimals, or the message key that says why they cannot be read.
 */
export function readPositionLevels(
  d: DrawingObject | null | undefined,
  pane: {
    ready: boolean;
    hidden: boolean;
    symbolId: string;
    timeframe: string;
    adjustment: DrawingAdjustment;
    precision: number;
  },
): PositionRead {
  const unreadable = { error: 'plan.err.positionUnreadable' };
  if (!pane.ready || pane.hidden || !d || d.hidden || d.symbolId !== pane.symbolId)
    return unreadable;
  if (d.kind !== 'LongPosition' && d.kind !== 'ShortPosition') return unreadable;
  if (d.visibleTimeframes.length > 0 && !d.visibleTimeframes.includes(pane.timeframe))
    return unreadable;
  const ratio = typeof pane.adjustment === 'number' ? pane.adjustment : null;
  if (ratio === null || !Number.isFinite(ratio)) return unreadable;
  if (d.anchors.length < 3) return { error: 'plan.err.positionIncomplete' };
  const factor = ratio > 1e-12 ? ratio : 1;
  const [entry, target, stop] = d.anchors
    .slice(0, 3)
    .map((a) => roundTo(a.price * factor, pane.precision));
  const side = d.kind === 'ShortPosition' ? 'SHORT' : 'LONG';
  const error = positionLevelError({ side, entry, stop, target });
  return error ? { error } : { levels: { side, entry, stop, target } };
}

/**
 * The chart references of the drawings: every visible drawing of the symbol on the timeframe
 * that has plan levels, by its name or kind name (numbered when repeated) and the level.
 */
export function drawingChoices(
  drawings: readonly DrawingObject[],
  symbol: string,
  timeframe: string,
  kindName: (kind: string) => string,
  t: (key: string) => string,
): Array<{ ref: string; label: string; group: 'drawing' }> {
  const shown = drawings.filter(
    (d) =>
      d.symbolId === symbol &&
      !d.hidden &&
      visibleOnTimeframe(d, timeframe) &&
      drawingPlanParts(d).length > 0,
  );
  const names = shown.map((d) => d.name?.trim() || kindName(d.kind));
  const seen = new Map<string, number>();
  return shown.flatMap((d, i) => {
    const repeated = names.filter((n) => n === names[i]).length > 1;
    const n = (seen.get(names[i]) ?? 0) + 1;
    seen.set(names[i], n);
    const name = repeated ? `${names[i]} ${n}` : names[i];
    return drawingPlanParts(d).map((p) => ({
      ref: drawingRef(d.id, p.part),
      label: `${name} · ${p.isKey ? t(p.text) : p.text}`,
      group: 'drawing' as const,
    }));
  });
}
