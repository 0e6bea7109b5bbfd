// A chart pane's plan overlays: the plan levels of its symbol as draggable lines (a click opens
// the plan, a drag saves the moved level with the plan's revision), the bell on the drawings
// that active plans refer to, and the drawings a focused signal highlights. Lines are handed to
// the engine only when they change.

import { useMemo, useRef, type RefObject } from 'react';
import { usePaintedEffect } from '../chart/paintedEffect';
import type { ChartEngine } from '../../chart/engine';
import type { PlanLine } from '../../chart/types';
import { saveTradePlan } from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import type { PaneDrawings } from '../../pane/paneDrawings';
import { plainDecimal } from '../../packets/decimal';
import { dragLevel, planLines, plansOnPane } from '../../plans/planChartLines';
import { planDrawingIds, readPlan } from '../../plans/planTypes';
import type { PaneConfig } from '../../workspace/workspace';
import { useServices } from '../services/ShellServices';
import { usePlanRecords, usePlans } from './PlanLayer';

export function usePanePlans(
  engineRef: RefObject<ChartEngine | null>,
  drawingsRef: RefObject<PaneDrawings | null>,
  pane: PaneConfig,
  /** Grows with every finished load: the lines are set again on a new engine state. */
  loads: number,
  /** Drawing ids highlighted by a focused signal. */
  highlighted: readonly string[] = [],
): void {
  const { t } = useLocale();
  const { toast } = useServices();
  const layer = usePlans();
  const { records } = usePlanRecords();
  const shown = useMemo(
    () => plansOnPane(records, pane.symbolId, pane.adjustment),
    [records, pane.symbolId, pane.adjustment],
  );
  const lines = useMemo(() => shown.flatMap(planLines), [shown]);
  const linesKey = JSON.stringify(lines);
  const bells = useMemo(
    () => [...new Set(shown.flatMap((v) => planDrawingIds(readPlan(v.plan))))].sort().join('\n'),
    [shown],
  );
  const ctx = useRef({ shown, t, toast, layer });
  ctx.current = { shown, t, toast, layer };

  usePaintedEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    const find = (line: PlanLine) =>
      ctx.current.shown.find((v) => line.id.startsWith(`${v.plan.id}|`));
    engine.setPlanLines(JSON.parse(linesKey) as PlanLine[], {
      click: (line) => {
        const record = find(line);
        if (record) ctx.current.layer.openEditor({ record });
      },
      drag: (line, price) => {
        const record = find(line);
        if (!record) return;
        const { t: tr, toast: say } = ctx.current;
        const outcome = dragLevel(record.plan, line.id, price);
        if (!outcome) return;
        if ('error' in outcome) {
          say(tr(outcome.error));
          return;
        }
        saveTradePlan(outcome.plan, record.revision, false).then(
          () => {
            say(
              tr('plan.chart.moved', {
                name: outcome.plan.name,
                leg: tr(outcome.legKey),
                price: plainDecimal(price),
              }),
            );
            void ctx.current.layer.store.load();
          },
          (e: unknown) => say(e instanceof Error ? e.message : String(e)),
        );
      },
    });
  }, [engineRef, linesKey, loads]);

  const hot = highlighted.join('\n');
  usePaintedEffect(() => {
    drawingsRef.current?.setPlanMarks(
      bells === '' ? [] : bells.split('\n'),
      hot === '' ? [] : hot.split('\n'),
    );
  }, [drawingsRef, bells, hot, loads]);
}
