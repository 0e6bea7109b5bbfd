// A chart pane's plan view (a plan's rule chart, opened from a signal or a plan): while the
// pane shows the plan's scope, its load takes the plan's session filter, the plan's signals
// are markers, and once per opening the view centres on the focused signal (else the newest)
// and its references blink highlighted.

import { useMemo, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { usePaintedEffect } from '../chart/paintedEffect';
import type { ChartEngine } from '../../chart/engine';
import { MarkersPlugin } from '../../chart/markers';
import { dataKey, effectiveAdjustment } from '../../pane/paneLogic';
import {
  blinkingRefs,
  blinkSteps,
  centredSignal,
  drawingIdsOf,
  sessionFilter,
  signalMarks,
  viewApplies,
  type PlanChartView,
} from '../../plans/planView';
import { finite } from '../../plans/numbers';
import type { PaneConfig } from '../../workspace/workspace';
import { usePlansOptional } from './PlanLayer';

const NONE = () => () => {};
const NO_VIEW = () => null;
const charted = (symbolId: string, adjustment: string) =>
  effectiveAdjustment({ symbolId, adjustment });

export interface PanePlanView {
  /** The view the pane shows, or null. */
  view: PlanChartView | null;
  /** The session filter of the pane's load, or null for none (every session, or no view). */
  filter: string | null;
  /** Drawing ids highlighted by the blink. */
  highlighted: readonly string[];
  /** The markers drawn (0 until the pane's data is loaded). */
  marks: number;
  close: () => void;
}

const prefersReducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export function usePlanView(
  engineRef: RefObject<ChartEngine | null>,
  pane: PaneConfig,
  /** The data key of the pane's finished load ('' while one runs). */
  loadedKey: string,
): PanePlanView {
  const layer = usePlansOptional();
  const views = layer?.chartViews;
  const open = useSyncExternalStore(views?.subscribe ?? NONE, views?.snapshot ?? NO_VIEW);
  const applies = viewApplies(open, pane, charted);
  const view = applies ? open : null;
  const session = view ? sessionFilter(view.scope) : 'ALL';
  const filter = session === 'ALL' ? null : session;
  // Everything below waits for the load of the data the pane shows now.
  const ready =
    loadedKey !== '' &&
    loadedKey ===
      dataKey(pane.symbolId, pane.timeframe, effectiveAdjustment(pane), pane.regularHours, filter);

  // The markers, on a plug-in of the pane's engine.
  const plugin = useMemo(() => new MarkersPlugin(), []);
  usePaintedEffect(() => {
    engineRef.current?.addPlugin(plugin);
  }, [engineRef, plugin]);
  const marks = useMemo(() => (view ? signalMarks(view) : []), [view]);
  const marksKey = JSON.stringify(marks);
  usePaintedEffect(() => {
    plugin.set(
      ready
        ? marks.map((m) => ({
            time: m.time,
            price: m.price,
            label: m.label,
            up: m.up,
            color: m.color,
            emphasis: m.focused,
          }))
        : [],
    );
    // The marks are set again only when their text changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plugin, marksKey, ready]);

  // Centre once per opening, as soon as the bars and a signal to centre on are there.
  const centred = useRef(0);
  const centreTime = view ? finite(centredSignal(view)?.signal.barTime) : null;
  const opening = view?.opening ?? 0;
  usePaintedEffect(() => {
    const engine = engineRef.current;
    if (!engine || !ready || opening === 0 || centreTime === null || centred.current === opening)
      return;
    centred.current = opening;
    engine.setExternalViewportCenter(centreTime);
  }, [engineRef, ready, opening, centreTime]);

  // The blink of the centred signal's references, once per opening.
  // A blink cut short (the references came, the pane reloaded) starts again; a finished one not.
  const [highlighted, setHighlighted] = useState<readonly string[]>([]);
  const blinked = useRef(0);
  const refsKey = view ? JSON.stringify(blinkingRefs(view)) : '[]';
  usePaintedEffect(() => {
    const engine = engineRef.current;
    if (!engine || !ready || opening === 0 || blinked.current === opening) return;
    const refs = JSON.parse(refsKey) as string[];
    const ids = drawingIdsOf(refs);
    const steps = blinkSteps(prefersReducedMotion());
    const turn = (on: boolean, last: boolean) => {
      engine.setHighlightedRefs(on ? refs : []);
      setHighlighted(on ? ids : []);
      if (last) blinked.current = opening;
    };
    const timers = steps.map(([at, on], i) => {
      const last = i === steps.length - 1;
      if (at > 0) return setTimeout(() => turn(on, last), at);
      turn(on, last);
      return undefined;
    });
    return () => {
      timers.forEach(clearTimeout);
      engine.setHighlightedRefs([]);
      setHighlighted([]);
    };
  }, [engineRef, ready, opening, refsKey]);

  return {
    view,
    filter,
    highlighted,
    marks: ready ? marks.length : 0,
    close: () => views?.close(),
  };
}
