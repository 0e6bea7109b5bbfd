// The drawing toolbar along the left edge of the window: the pointer, one button per tool group
// showing the group's current tool with a caret for its flyout, the Repeat, Lock and Erase
// switches, the magnet, the favourites bar toggle, undo and redo, hide all and clear all. It
// acts on the active pane's drawing manager; without one every drawing control is disabled.

import { useCallback, useEffect, useRef, useState } from 'react';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { LockIcon, TrashIcon } from './icons';
import type { PaneMagnetMode } from '../../workspace/workspace';
import { keyLabel } from '../shell/keys';
import { FavoritesBar } from './FavoritesBar';
import { MagnetButton } from './MagnetButton';
import { focusChart, useDrawingState, useDrawingViews } from './DrawingViews';
import type { DrawingKind } from './managerPort';
import { ToolFlyout } from './ToolFlyout';
import { GROUP_GLYPH, TOOL_GROUPS, groupOf, type ToolGroupId } from './toolGroups';
import {
  readFavorites,
  readFavoritesOpen,
  toggleFavorite,
  writeFavoritesOpen,
} from './toolbarPrefs';

type Current = Record<ToolGroupId, DrawingKind>;

export function DrawingToolbar({
  magnet,
  onMagnet,
}: {
  magnet: PaneMagnetMode;
  onMagnet: (mode: PaneMagnetMode) => void;
}) {
  const { t, locale } = useLocale();
  const { manager } = useDrawingViews();
  const state = useDrawingState(manager);
  const [current, setCurrent] = useState<Current>(
    () => Object.fromEntries(TOOL_GROUPS.map((g) => [g.id, g.defaultTool])) as Current,
  );
  const [flyout, setFlyout] = useState<ToolGroupId | null>(null);
  const [favorites, setFavorites] = useState(readFavorites);
  const [favOpen, setFavOpen] = useState(readFavoritesOpen);
  const caretRef = useRef<HTMLButtonElement | null>(null);

  const active = state?.activeTool ?? null;
  // A tool chosen anywhere (a key, the favourites bar) becomes its group's current tool.
  useEffect(() => {
    const g = active ? groupOf(active) : null;
    if (g && active) setCurrent((c) => (c[g.id] === active ? c : { ...c, [g.id]: active }));
  }, [active]);

  const canDraw = !!manager && !!state?.priceBasisReady;
  const editable = !!manager && !!state;

  /** Selects a tool; pressing the active one again returns to the pointer. */
  const choose = useCallback(
    (kind: DrawingKind | null) => {
      if (!manager) return;
      const now = manager.getState().activeTool;
      manager.setActiveTool(kind !== null && now === kind ? null : kind);
      focusChart();
    },
    [manager],
  );

  const closeFlyout = useCallback(() => {
    setFlyout(null);
    caretRef.current?.focus();
  }, []);

  const lockOrErase = (which: 'lock' | 'erase') => {
    if (!manager || !state) return;
    const on = which === 'lock' ? !state.lockAll : !state.eraseMode;
    // Turning either on ends any drawing in progress and returns to the pointer.
    if (on) manager.setActiveTool(null);
    if (which === 'lock') manager.setLockAll(on);
    else manager.setEraseMode(on);
  };

  return (
    <>
      <nav className="kx-draw-toolbar" aria-label={t('draw.railAria')}>
        <button
          type="button"
          className={active === null && !state?.eraseMode ? 'kx-draw-btn active' : 'kx-draw-btn'}
          title={`${t('draw.cursor')} (${keyLabel('⌥X')})`}
          aria-label={t('draw.cursor')}
          aria-pressed={active === null}
          disabled={!editable}
          data-tool="cursor"
          onClick={() => {
            manager?.setActiveTool(null);
            if (state?.eraseMode) manager?.setEraseMode(false);
            focusChart();
          }}
        >
          ↖
        </button>
        <hr />
        {TOOL_GROUPS.map((g) => {
          const tool = current[g.id];
          const on = active !== null && groupOf(active)?.id === g.id;
          const label = `${t(g.labelKey)} — ${drawingToolName(tool, locale)}`;
          return (
            <div key={g.id} className="kx-draw-group" data-group={g.id}>
              <button
                type="button"
                className={on ? 'kx-draw-btn active' : 'kx-draw-btn'}
                title={label}
                aria-label={label}
                aria-pressed={active === tool}
                disabled={!canDraw}
                data-tool={tool}
                onClick={() => choose(tool)}
              >
                <span aria-hidden="true">{GROUP_GLYPH[g.id]}</span>
              </button>
              <button
                type="button"
                className="kx-draw-caret"
                aria-label={t(g.labelKey)}
                aria-haspopup="menu"
                aria-expanded={flyout === g.id}
                disabled={!canDraw}
                onClick={(e) => {
                  caretRef.current = e.currentTarget;
                  setFlyout((f) => (f === g.id ? null : g.id));
                }}
              >
                ›
              </button>
              {flyout === g.id && (
                <ToolFlyout
                  group={g}
                  current={tool}
                  favorites={favorites}
                  opener={caretRef}
                  onPick={(kind) => {
                    setCurrent((c) => ({ ...c, [g.id]: kind }));
                    setFlyout(null);
                    manager?.setActiveTool(kind);
                    focusChart();
                  }}
                  onStar={(kind) => setFavorites((f) => toggleFavorite(f, kind))}
                  onClose={closeFlyout}
                />
              )}
            </div>
          );
        })}
        <hr />
        <button
          type="button"
          className={state?.keepDrawing ? 'kx-draw-btn active' : 'kx-draw-btn'}
          title={t('drawTool.repeatTip')}
          aria-label={t('drawTool.repeat')}
          aria-pressed={!!state?.keepDrawing}
          disabled={!editable}
          data-switch="repeat"
          onClick={() => manager?.setKeepDrawing(!state?.keepDrawing)}
        >
          ⟳
        </button>
        <button
          type="button"
          className={state?.lockAll ? 'kx-draw-btn active' : 'kx-draw-btn'}
          title={t('drawTool.lockAll')}
          aria-label={t('drawTool.lockAll')}
          aria-pressed={!!state?.lockAll}
          disabled={!editable}
          data-switch="lock"
          onClick={() => lockOrErase('lock')}
        >
          <LockIcon open={!state?.lockAll} />
        </button>
        <button
          type="button"
          className={state?.eraseMode ? 'kx-draw-btn active' : 'kx-draw-btn'}
          title={t('drawTool.eraseTip')}
          aria-label={t('drawTool.erase')}
          aria-pressed={!!state?.eraseMode}
          disabled={!editable}
          data-switch="erase"
          onClick={() => lockOrErase('erase')}
        >
          ⌫
        </button>
        <MagnetButton mode={magnet} onMode={onMagnet} />
        <button
          type="button"
          className={favOpen ? 'kx-draw-btn active' : 'kx-draw-btn'}
          title={t('draw.favToggle')}
          aria-label={t('draw.favToggle')}
          aria-pressed={favOpen}
          data-switch="favorites"
          onClick={() => {
            writeFavoritesOpen(!favOpen);
            setFavOpen(!favOpen);
          }}
        >
          ★
        </button>
        <hr />
        <button
          type="button"
          className="kx-draw-btn"
          title={t('draw.undo', { keys: keyLabel('⌘Z') })}
          aria-label={t('draw.undo', { keys: keyLabel('⌘Z') })}
          disabled={!state?.history.canUndo}
          data-action="undo"
          onClick={() => manager?.undo()}
        >
          ↶
        </button>
        <button
          type="button"
          className="kx-draw-btn"
          title={t('draw.redo', { keys: keyLabel('⇧⌘Z') })}
          aria-label={t('draw.redo', { keys: keyLabel('⇧⌘Z') })}
          disabled={!state?.history.canRedo}
          data-action="redo"
          onClick={() => manager?.redo()}
        >
          ↷
        </button>
        <button
          type="button"
          className={state?.hideAll ? 'kx-draw-btn active' : 'kx-draw-btn'}
          title={t(state?.hideAll ? 'draw.showAll' : 'draw.hideAll')}
          aria-label={t(state?.hideAll ? 'draw.showAll' : 'draw.hideAll')}
          aria-pressed={!!state?.hideAll}
          disabled={!editable}
          data-action="hideAll"
          onClick={() => manager?.setHideAll(!state?.hideAll)}
        >
          {state?.hideAll ? '◌' : '◉'}
        </button>
        <button
          type="button"
          className="kx-draw-btn"
          title={t('draw.clearAll')}
          aria-label={t('draw.clearAll')}
          disabled={!state || state.drawings.length === 0}
          data-action="clearAll"
          onClick={() => manager?.clearAll()}
        >
          <TrashIcon />
        </button>
      </nav>
      {favOpen && (
        <FavoritesBar
          favorites={favorites}
          active={active}
          disabled={!canDraw}
          onChoose={(kind) => choose(kind)}
        />
      )}
    </>
  );
}
