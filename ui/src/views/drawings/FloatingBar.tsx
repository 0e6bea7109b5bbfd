// The floating bar above the chart while a drawing is selected: its label, the stroke colour
// (a fill of the same colour follows it), the fill colour, the width and line style, and lock,
// hide, settings and delete. Colour changes merge into one undo step while the picker moves.

import { kindSpec } from '../../chart/drawingEngine';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { DrawingPlanItems, useDrawingPlanActions } from '../plans/DrawingPlanItems';
import { IconButton, LockIcon } from './icons';
import { drawingLabel, findDrawing, useDrawingState, useDrawingViews } from './DrawingViews';
import {
  LINE_DASH,
  LINE_STYLE_KEYS,
  hexOf,
  lineStyleOf,
  parseColor,
  rgbaText,
  strokeChange,
  widthChoices,
  type LineStyle,
} from './styleRules';

export function FloatingBar() {
  const { t, locale } = useLocale();
  const { manager, openSettings, toast } = useDrawingViews();
  const state = useDrawingState(manager);
  const plan = useDrawingPlanActions(manager, toast);
  const d = findDrawing(state, state?.selectedId ?? null);
  if (!manager || !d) return null;
  const caps = kindSpec(d.kind).caps;
  const stroke = parseColor(d.style.color);
  const fill = parseColor(d.style.fillColor);
  const style = lineStyleOf(d.style.lineDash);
  const set = (patch: Parameters<typeof manager.update>[1], key?: string) =>
    manager.update(d.id, patch, key ? { coalesceKey: key } : {});
  return (
    <div
      className="kx-draw-floatbar"
      role="toolbar"
      aria-label={t('draw.modalTitle')}
      data-id={d.id}
    >
      <span className="kx-draw-floatbar-name">
        {drawingLabel(d, (k) => drawingToolName(k, locale))}
      </span>
      {caps.stroke && (
        <>
          <input
            type="color"
            className="kx-draw-color"
            aria-label={t('draw.modalColor')}
            title={t('draw.modalColor')}
            data-field="color"
            value={stroke ? hexOf(stroke) : '#000000'}
            disabled={d.locked}
            onChange={(e) =>
              set({ style: strokeChange(d.style, e.target.value, caps.fill) }, 'color')
            }
          />
          <select
            aria-label={t('draw.modalWidth')}
            title={t('draw.modalWidth')}
            data-field="width"
            value={d.style.lineWidth}
            disabled={d.locked}
            onChange={(e) => set({ style: { lineWidth: Number(e.target.value) } })}
          >
            {widthChoices(d.style.lineWidth).map((w) => (
              <option key={w} value={w}>
                {w}px
              </option>
            ))}
          </select>
          <select
            aria-label={t('draw.modalDash')}
            title={t('draw.modalDash')}
            data-field="dash"
            value={style}
            disabled={d.locked}
            onChange={(e) => set({ style: { lineDash: LINE_DASH[e.target.value as LineStyle] } })}
          >
            {(Object.keys(LINE_DASH) as LineStyle[]).map((s) => (
              <option key={s} value={s}>
                {t(LINE_STYLE_KEYS[s])}
              </option>
            ))}
          </select>
        </>
      )}
      {caps.fill && (
        <input
          type="color"
          className="kx-draw-color"
          aria-label={t('draw.modalFill')}
          title={t('draw.modalFill')}
          data-field="fill"
          value={fill ? hexOf(fill) : '#000000'}
          disabled={d.locked}
          onChange={(e) => {
            const c = parseColor(e.target.value);
            // The fill keeps its own alpha; a drawing without a fill gets a light one.
            if (c) set({ style: { fillColor: rgbaText({ ...c, a: fill?.a ?? 0.14 }) } }, 'fill');
          }}
        />
      )}
      <DrawingPlanItems d={d} plan={plan} />
      <IconButton
        label={t(d.locked ? 'draw.floatUnlock' : 'draw.floatLock')}
        action="lock"
        pressed={d.locked}
        onClick={() => set({ locked: !d.locked })}
      >
        <LockIcon open={!d.locked} />
      </IconButton>
      <IconButton
        label={t(d.hidden ? 'draw.floatShow' : 'draw.floatHide')}
        action="hide"
        pressed={d.hidden}
        onClick={() => set({ hidden: !d.hidden })}
      >
        {d.hidden ? '◌' : '◉'}
      </IconButton>
      <IconButton
        label={t('draw.floatSettings')}
        action="settings"
        onClick={() => openSettings(d.id)}
      >
        ⚙
      </IconButton>
      <IconButton
        label={t(d.locked ? 'draw.floatLockedTip' : 'draw.floatDelete')}
        action="delete"
        disabled={d.locked}
        onClick={() => {
          if (d.locked) toast(t('toast.drawingLocked'));
          else manager.delete(d.id, true);
        }}
      >
        ✕
      </IconButton>
    </div>
  );
}
