// A tool group's flyout: its sections with each tool's name and shortcut and the star that pins
// the tool to the favourites bar. Arrow keys move between the tools; a press outside or Escape
// closes it.

import { useRef } from 'react';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { keyLabel } from '../shell/keys';
import { moveFocus, useDismiss } from './DrawingViews';
import type { DrawingKind } from './managerPort';
import type { ToolGroup } from './toolGroups';

export function ToolFlyout({
  group,
  current,
  favorites,
  opener,
  onPick,
  onStar,
  onClose,
}: {
  group: ToolGroup;
  /** The group's current tool. */
  current: DrawingKind;
  favorites: readonly DrawingKind[];
  /** The caret that opened it: a press on it toggles rather than closes and reopens. */
  opener: React.RefObject<HTMLElement | null>;
  onPick: (kind: DrawingKind) => void;
  onStar: (kind: DrawingKind) => void;
  onClose: () => void;
}) {
  const { t, locale } = useLocale();
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, onClose, { except: opener });
  return (
    <div
      ref={ref}
      className="kx-popover kx-draw-flyout"
      role="menu"
      aria-label={t(group.labelKey)}
      data-group={group.id}
      onKeyDown={(e) => moveFocus(e, '.kx-draw-tool')}
    >
      {group.sections.map((s) => (
        <div key={s.labelKey} className="kx-draw-section" role="group" aria-label={t(s.labelKey)}>
          <div className="kx-popover-title">{t(s.labelKey)}</div>
          {s.tools.map((tool) => {
            const pinned = favorites.includes(tool.kind);
            return (
              <div key={tool.kind} className="kx-draw-tool-row">
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={tool.kind === current}
                  className="kx-menu-item kx-draw-tool"
                  data-kind={tool.kind}
                  onClick={() => onPick(tool.kind)}
                >
                  <span className="kx-draw-tool-name">{drawingToolName(tool.kind, locale)}</span>
                  {tool.keys && <span className="kx-muted">{keyLabel(tool.keys)}</span>}
                </button>
                <button
                  type="button"
                  className={
                    pinned ? 'kx-icon-btn kx-draw-star pinned' : 'kx-icon-btn kx-draw-star'
                  }
                  data-tip={t('draw.favStar')}
                  aria-label={`${t('draw.favStar')}: ${drawingToolName(tool.kind, locale)}`}
                  aria-pressed={pinned}
                  onClick={() => onStar(tool.kind)}
                >
                  {pinned ? '★' : '☆'}
                </button>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
