// The keyboard-shortcuts dialog ("?"): the window's shortcut table by column, in the active
// locale.

import { useLocale } from '../../locale/LocaleProvider';
import { useServices } from '../services/ShellServices';
import { keyLabel } from './keys';
import { SHORTCUTS, type Shortcut } from './shortcuts';

const COLUMNS: ReadonlyArray<Shortcut['column']> = [
  'shortcuts.nav',
  'shortcuts.draw',
  'shortcuts.layout',
];

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  // The snapshot's keys are listed only where this build can take one.
  const { snapshot } = useServices().can;
  return (
    <div className="kx-backdrop" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="kx-dialog kx-shortcuts" role="dialog" aria-label={t('shortcuts.title')}>
        <h2>{t('shortcuts.title')}</h2>
        <div className="kx-shortcut-columns">
          {COLUMNS.map((column) => (
            <section key={column}>
              <h3>{t(column)}</h3>
              <dl>
                {SHORTCUTS.filter(
                  (s) => s.column === column && (snapshot || s.action.kind !== 'snapshot'),
                ).map((s) => (
                  <div key={s.keys} className="kx-shortcut">
                    <dt>
                      <kbd>{keyLabel(s.keys)}</kbd>
                    </dt>
                    <dd>{t(s.textKey)}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
