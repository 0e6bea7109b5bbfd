// The side panel and its rail: the registered views, one open at a time.

import { useLocale } from '../../locale/LocaleProvider';
import type { DockView } from './registry';

export function Dock({
  views,
  open,
  onToggle,
}: {
  views: readonly DockView[];
  /** The id of the open panel, or null. */
  open: string | null;
  onToggle: (id: string) => void;
}) {
  const { t } = useLocale();
  if (views.length === 0) return null;
  const shown = views.find((v) => v.id === open);
  return (
    <>
      {shown && (
        <aside className="kx-side-panel" data-view={shown.id}>
          {shown.render()}
        </aside>
      )}
      <nav className="kx-side-rail">
        {views.map((v) => (
          <button
            key={v.id}
            type="button"
            className={v.id === open ? 'kx-icon-btn active' : 'kx-icon-btn'}
            aria-label={t(v.titleKey)}
            aria-pressed={v.id === open}
            onClick={() => onToggle(v.id)}
          >
            {v.icon}
          </button>
        ))}
      </nav>
    </>
  );
}
