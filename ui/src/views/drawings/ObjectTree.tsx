// The object tree side panel: the active pane's drawings in z-order (the top one first), each
// with its colour, its label, its kind, scale mode and flags; a click selects, the row buttons
// show or hide, lock or unlock, open the settings or delete.

import { visibleOnTimeframe } from '../../chart/drawings/visibility';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { IconButton, LockIcon } from './icons';
import { symbolCode } from '../../market/vocabulary';
import {
  drawingLabel,
  focusChart,
  moveFocus,
  useDrawingState,
  useDrawingViews,
} from './DrawingViews';
import type { DrawingObject } from './managerPort';

/** The timeframes a drawing is limited to: the listed ones, then the ranges per unit. */
export function timeframesText(d: DrawingObject): string {
  const ranges = (d.style.visibility ?? []).map((r) => `${r.min}–${r.max}${r.unit}`);
  return [...d.visibleTimeframes, ...ranges].join(', ');
}

export function ObjectTree() {
  const { t, locale } = useLocale();
  const { manager, openSettings, toast } = useDrawingViews();
  const state = useDrawingState(manager);
  const drawings = state ? [...state.drawings].reverse() : [];
  const kindName = (k: string) => drawingToolName(k, locale);
  return (
    <section className="kx-draw-tree" aria-label={t('draw.listTitle')}>
      <header className="kx-draw-tree-head">
        <b>{t('draw.listTitle')}</b>
        {state && (
          <span className="kx-muted" data-count={state.drawings.length}>
            {t('drawTool.listCount', {
              code: symbolCode(state.symbolId),
              tf: state.timeframe,
              n: state.drawings.length,
            })}
          </span>
        )}
      </header>
      {drawings.length === 0 ? (
        <p className="kx-muted kx-draw-tree-empty">
          {manager ? t('draw.listEmpty') : t('drawTool.noManager')}
        </p>
      ) : (
        <ul
          className="kx-draw-tree-list"
          role="listbox"
          aria-label={t('draw.listTitle')}
          onKeyDown={(e) => moveFocus(e, '.kx-draw-row-main')}
        >
          {drawings.map((d) => {
            const selected = d.id === state?.selectedId;
            const shown = !state || visibleOnTimeframe(d, state.timeframe);
            return (
              <li
                key={d.id}
                className={selected ? 'kx-draw-row selected' : 'kx-draw-row'}
                data-id={d.id}
                role="option"
                aria-selected={selected}
              >
                <button
                  type="button"
                  className="kx-draw-row-main"
                  onClick={() => manager?.select(d.id)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && selected) {
                      e.preventDefault();
                      focusChart();
                    }
                  }}
                >
                  <span className="kx-draw-dot" style={{ background: d.style.color }} />
                  <span className="kx-draw-row-name">{drawingLabel(d, kindName)}</span>
                  <span className="kx-muted">{kindName(d.kind)}</span>
                  <span className="kx-muted" data-scale={d.scaleMode}>
                    {t(d.scaleMode === 'LOG' ? 'settings.scaleLog' : 'settings.scaleLinear')}
                  </span>
                  {d.locked && <span className="kx-draw-flag">{t('draw.listLocked')}</span>}
                  {d.hidden && <span className="kx-draw-flag">{t('draw.listHidden')}</span>}
                  {!shown && (
                    <span className="kx-draw-flag">
                      {t('drawTool.listTf', { tfs: timeframesText(d) })}
                    </span>
                  )}
                </button>
                <span className="kx-draw-row-actions">
                  <IconButton
                    label={t(d.hidden ? 'draw.floatShow' : 'draw.floatHide')}
                    action="hide"
                    onClick={() => manager?.update(d.id, { hidden: !d.hidden })}
                  >
                    {d.hidden ? '◌' : '◉'}
                  </IconButton>
                  <IconButton
                    label={t(d.locked ? 'draw.floatUnlock' : 'draw.floatLock')}
                    action="lock"
                    onClick={() => manager?.update(d.id, { locked: !d.locked })}
                  >
                    <LockIcon open={!d.locked} />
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
                    onClick={() => {
                      if (d.locked) toast(t('toast.drawingLocked'));
                      else manager?.delete(d.id, true);
                    }}
                  >
                    ✕
                  </IconButton>
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
