// The context menu of a drawing (a right-click on it): its label, properties, lock, hide, the
// order and delete. It stays inside the window and closes on Escape, a press elsewhere or the
// wheel; the arrow keys move between its items.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import {
  drawingLabel,
  findDrawing,
  focusChart,
  moveFocus,
  useDismiss,
  useDrawingState,
  useDrawingViews,
} from './DrawingViews';
import { planMenuItems, useDrawingPlanActions } from '../plans/DrawingPlanItems';

export interface DrawingMenuAt {
  id: string;
  clientX: number;
  clientY: number;
}

export function DrawingMenu({ at, onClose }: { at: DrawingMenuAt; onClose: () => void }) {
  const { t, locale } = useLocale();
  const { manager, openSettings, toast } = useDrawingViews();
  const state = useDrawingState(manager);
  const plan = useDrawingPlanActions(manager, toast);
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: at.clientX, top: at.clientY });
  useDismiss(box, onClose, { wheel: true });

  // Kept inside the window once its size is known.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      left: Math.max(4, Math.min(at.clientX, window.innerWidth - r.width - 4)),
      top: Math.max(4, Math.min(at.clientY, window.innerHeight - r.height - 4)),
    });
  }, [at.clientX, at.clientY]);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>('.kx-menu-item')?.focus();
  }, []);

  const d = findDrawing(state, at.id);
  useEffect(() => {
    if (!d) onClose();
  }, [d, onClose]);
  if (!manager || !d) return null;

  const run = (fn: () => void) => () => {
    fn();
    onClose();
    focusChart();
  };
  const items: { key: string; label: string; run: () => void; disabled?: boolean }[] = [
    { key: 'settings', label: t('draw.ctxSettings'), run: () => openSettings(d.id) },
    {
      key: 'lock',
      label: t(d.locked ? 'draw.ctxUnlock' : 'draw.ctxLock'),
      run: run(() => manager.update(d.id, { locked: !d.locked })),
    },
    {
      key: 'hide',
      label: t('draw.ctxHide'),
      run: run(() => manager.update(d.id, { hidden: true })),
    },
    { key: 'front', label: t('draw.ctxFront'), run: run(() => manager.reorder(d.id, 'front')) },
    { key: 'back', label: t('draw.ctxBack'), run: run(() => manager.reorder(d.id, 'back')) },
    ...planMenuItems(plan, d, t).map((item) => ({ ...item, run: run(item.run) })),
    {
      key: 'delete',
      label: t(d.locked ? 'draw.ctxDeleteLocked' : 'draw.ctxDelete'),
      disabled: d.locked,
      run: run(() => manager.delete(d.id, true)),
    },
  ];
  return (
    <div
      ref={box}
      className="kx-popover kx-context-menu kx-draw-menu"
      role="menu"
      aria-label={drawingLabel(d, (k) => drawingToolName(k, locale))}
      data-id={d.id}
      style={{ position: 'fixed', left: pos.left, top: pos.top, right: 'auto' }}
      onKeyDown={(e) => moveFocus(e, '.kx-menu-item')}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div className="kx-popover-title">{drawingLabel(d, (k) => drawingToolName(k, locale))}</div>
      {items.map((item) => (
        <button
          key={item.key}
          type="button"
          role="menuitem"
          className={item.key === 'delete' ? 'kx-menu-item kx-danger' : 'kx-menu-item'}
          data-action={item.key}
          disabled={item.disabled}
          onClick={() => {
            if (item.key === 'settings') onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
