// The plan items of the drawing views: "Create plan from position" for a position drawing, and
// for a drawing with plan levels the level select "Select plan level" with "Add to trade plan",
// which opens the plan editor with the reference "drawing:" + id + ":" + part.

import { useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import type { Translate } from '../../locale/locale';
import { drawingPlanParts, drawingRef, readPositionLevels } from '../../plans/drawingPlans';
import type { DrawingManagerPort, DrawingObject } from '../drawings/managerPort';
import { usePlansOptional, type PlanLayerValue } from './PlanLayer';

/** Price decimals of the levels copied from a position drawing. */
const POSITION_DECIMALS = 4;

export interface DrawingPlanActions {
  fromPosition: (d: DrawingObject) => void;
  addToPlan: (d: DrawingObject, part: string) => void;
}

function actions(
  layer: PlanLayerValue,
  manager: DrawingManagerPort,
  toast: (text: string) => void,
  t: Translate,
): DrawingPlanActions {
  return {
    fromPosition: (d) => {
      const read = readPositionLevels(d, {
        ready: manager.priceBasisReady,
        hidden: manager.getState().hideAll,
        symbolId: manager.currentSymbol,
        timeframe: manager.currentTimeframe,
        adjustment: manager.currentAdjustment,
        precision: POSITION_DECIMALS,
      });
      if ('error' in read) toast(t(read.error));
      else layer.openEditor({ position: read.levels });
    },
    addToPlan: (d, part) => layer.openEditor({ reference: drawingRef(d.id, part) }),
  };
}

/** The plan actions on the active pane's drawings, or null where no plan layer exists. */
export function useDrawingPlanActions(
  manager: DrawingManagerPort | null,
  toast: (text: string) => void,
): DrawingPlanActions | null {
  const { t } = useLocale();
  const layer = usePlansOptional();
  return layer && manager ? actions(layer, manager, toast, t) : null;
}

const isPosition = (d: DrawingObject) => d.kind === 'LongPosition' || d.kind === 'ShortPosition';

/** The context menu's plan items for a drawing. */
export function planMenuItems(
  plan: DrawingPlanActions | null,
  d: DrawingObject,
  t: Translate,
): Array<{ key: string; label: string; run: () => void }> {
  if (!plan) return [];
  const items: Array<{ key: string; label: string; run: () => void }> = [];
  if (isPosition(d))
    items.push({
      key: 'planFromPosition',
      label: t('plan.draw.fromPosition'),
      run: () => plan.fromPosition(d),
    });
  const first = drawingPlanParts(d)[0];
  if (first)
    items.push({
      key: 'addToPlan',
      label: t('plan.draw.addToPlan'),
      run: () => plan.addToPlan(d, first.part),
    });
  return items;
}

/** The floating bar's plan items for the selected drawing. */
export function DrawingPlanItems({
  d,
  plan,
}: {
  d: DrawingObject;
  plan: DrawingPlanActions | null;
}) {
  const { t } = useLocale();
  const parts = drawingPlanParts(d);
  const [chosen, setChosen] = useState<string | null>(null);
  if (!plan) return null;
  const part = parts.find((p) => p.part === chosen)?.part ?? parts[0]?.part ?? null;
  return (
    <>
      {isPosition(d) && (
        <button
          type="button"
          className="kx-btn"
          data-action="planFromPosition"
          onClick={() => plan.fromPosition(d)}
        >
          ⚡ {t('plan.draw.fromPosition')}
        </button>
      )}
      {parts.length > 0 && part !== null && (
        <>
          <select
            aria-label={t('plan.draw.selectLevel')}
            title={t('plan.draw.selectLevel')}
            data-field="planLevel"
            value={part}
            onChange={(e) => setChosen(e.target.value)}
          >
            {parts.map((p) => (
              <option key={p.part} value={p.part}>
                {p.isKey ? t(p.text) : p.text}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="kx-btn"
            data-action="addToPlan"
            onClick={() => plan.addToPlan(d, part)}
          >
            {t('plan.draw.addToPlan')}
          </button>
        </>
      )}
    </>
  );
}
