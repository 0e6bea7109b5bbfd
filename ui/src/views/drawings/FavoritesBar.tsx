// The favourites bar: a floating row of the favourite tools, moved by its grip and kept inside
// the window. Its position is stored on release and after the window is resized; a double
// click on the grip puts it back where it starts.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { focusChart } from './DrawingViews';
import {
  DEFAULT_FAVORITES_POS,
  clampFavoritesPos,
  readFavoritesPos,
  writeFavoritesPos,
  type Point,
} from './toolbarPrefs';
import type { DrawingKind } from './managerPort';
import { GROUP_GLYPH, groupOf } from './toolGroups';

/** `p` itself when `next` is the same point, so that the state does not change. */
const samePoint = (p: Point, next: Point): Point => (p.x === next.x && p.y === next.y ? p : next);

export function FavoritesBar({
  favorites,
  active,
  disabled,
  onChoose,
}: {
  favorites: readonly DrawingKind[];
  active: string | null;
  disabled: boolean;
  onChoose: (kind: DrawingKind) => void;
}) {
  const { t, locale } = useLocale();
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<Point>(readFavoritesPos);
  const drag = useRef<{ dx: number; dy: number } | null>(null);

  const inside = useCallback((p: Point): Point => {
    const el = ref.current;
    const bar = el ? { width: el.offsetWidth, height: el.offsetHeight } : { width: 0, height: 0 };
    return clampFavoritesPos(p, bar, { width: window.innerWidth, height: window.innerHeight });
  }, []);

  // Kept inside the window when it opens and whenever the window changes size. A position that
  // is inside already stays the same state: an update here, in the window's first commit, would
  // render again at once and run every view's effects (the charts' start among them) before the
  // window's first paint.
  useLayoutEffect(() => {
    setPos((p) => samePoint(p, inside(p)));
  }, [inside, favorites.length]);
  useEffect(() => {
    const onResize = () =>
      setPos((p) => {
        const next = inside(p);
        writeFavoritesPos(next);
        return next;
      });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [inside]);

  return (
    <div
      ref={ref}
      className="kx-draw-favorites"
      role="toolbar"
      aria-label={t('draw.favToggle')}
      style={{ left: pos.x, top: pos.y }}
    >
      <span
        className="kx-draw-grip"
        title={t('draw.favDragTip')}
        aria-label={t('draw.favDragTip')}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.currentTarget.setPointerCapture(e.pointerId);
          drag.current = { dx: e.clientX - pos.x, dy: e.clientY - pos.y };
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (d) setPos(inside({ x: e.clientX - d.dx, y: e.clientY - d.dy }));
        }}
        onPointerUp={(e) => {
          const d = drag.current;
          if (!d) return;
          drag.current = null;
          const next = inside({ x: e.clientX - d.dx, y: e.clientY - d.dy });
          setPos(next);
          writeFavoritesPos(next);
        }}
        onDoubleClick={() => {
          const next = inside(DEFAULT_FAVORITES_POS);
          setPos(next);
          writeFavoritesPos(next);
        }}
      >
        ⋮⋮
      </span>
      {favorites.map((kind) => {
        const g = groupOf(kind);
        const name = drawingToolName(kind, locale);
        return (
          <button
            key={kind}
            type="button"
            className={active === kind ? 'kx-draw-btn active' : 'kx-draw-btn'}
            title={name}
            aria-label={name}
            aria-pressed={active === kind}
            disabled={disabled}
            data-tool={kind}
            onClick={() => {
              onChoose(kind);
              focusChart();
            }}
          >
            {g ? GROUP_GLYPH[g.id] : '•'}
            <span className="kx-draw-fav-name">{name}</span>
          </button>
        );
      })}
    </div>
  );
}
