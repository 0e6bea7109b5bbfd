// The chart stage: the tiled panes of the active workspace and the dividers between them.

import { useRef, type ReactNode } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { paneRects, type WorkspaceState } from '../../workspace/workspace';

export function Stage({
  workspace,
  renderPane,
  onResize,
}: {
  workspace: WorkspaceState;
  renderPane: (paneId: string) => ReactNode;
  onResize: (splitId: string, ratio: number) => void;
}) {
  const { t } = useLocale();
  const ref = useRef<HTMLDivElement>(null);
  const { rects, dividers } = paneRects(workspace);
  const ids = Object.keys(workspace.panes).sort();
  const pct = (v: number) => `${v * 100}%`;
  return (
    <div className="kx-stage" ref={ref}>
      {ids.map((id) => {
        const r = rects[id];
        if (!r) return null;
        const hidden = r.w === 0 || r.h === 0;
        return (
          <div
            key={id}
            className="kx-tile"
            style={{
              left: pct(r.x),
              top: pct(r.y),
              width: pct(r.w),
              height: pct(r.h),
              display: hidden ? 'none' : undefined,
            }}
          >
            {renderPane(id)}
          </div>
        );
      })}
      {dividers.map((d) => {
        const horizontal = d.direction === 'HORIZONTAL';
        const style = horizontal
          ? {
              left: `calc(${pct(d.position)} - 2px)`,
              top: pct(d.container.y),
              width: '4px',
              height: pct(d.container.h),
            }
          : {
              top: `calc(${pct(d.position)} - 2px)`,
              left: pct(d.container.x),
              height: '4px',
              width: pct(d.container.w),
            };
        return (
          <div
            key={d.splitId}
            className={horizontal ? 'kx-divider vertical-line' : 'kx-divider horizontal-line'}
            data-split-id={d.splitId}
            title={t('shell.dividerTip')}
            style={style}
            onDoubleClick={() => onResize(d.splitId, 0.5)}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              const stage = ref.current;
              if (!stage) return;
              (e.target as HTMLElement).setPointerCapture(e.pointerId);
              const move = (ev: PointerEvent) => {
                const box = stage.getBoundingClientRect();
                const startPx = horizontal
                  ? box.left + d.container.x * box.width
                  : box.top + d.container.y * box.height;
                const sizePx = horizontal ? d.container.w * box.width : d.container.h * box.height;
                if (box.width <= 10 || box.height <= 10 || sizePx <= 10) return;
                const pos = horizontal ? ev.clientX : ev.clientY;
                onResize(d.splitId, (pos - startPx) / sizePx);
              };
              const up = () => {
                window.removeEventListener('pointermove', move);
                window.removeEventListener('pointerup', up);
              };
              window.addEventListener('pointermove', move);
              window.addEventListener('pointerup', up);
            }}
          />
        );
      })}
    </div>
  );
}
