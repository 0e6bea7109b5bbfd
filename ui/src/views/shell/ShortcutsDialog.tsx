// The keyboard-shortcuts dialog ("?"): the window's shortcut table by column, in the active
// locale, in the shared modal (focus kept inside, closed by its button, Escape or a press
// outside, the focus given back on closing).

import { useLocale } from '../../locale/LocaleProvider';
import { Modal, ModalClose } from '../common/Modal';
import { SHELL_COMMANDS, useCommandAvailable } from './useCommandAvailable';
import { keyLabel } from './keys';
import { SHORTCUTS, type Shortcut } from './shortcuts';

const COLUMNS: ReadonlyArray<Shortcut['column']> = [
  'shortcuts.nav',
  'shortcuts.draw',
  'shortcuts.layout',
];

export function ShortcutsDialog({
  onClose,
  returnFocus,
}: {
  onClose: () => void;
  /** Where the focus goes on closing when the opener has left the page (a closed menu). */
  returnFocus?: string;
}) {
  const { t } = useLocale();
  // The snapshot's keys are listed only where this build can take one.
  const snapshot = useCommandAvailable(SHELL_COMMANDS.snapshot);
  return (
    <Modal
      label={t('shortcuts.title')}
      className="kx-shortcuts"
      onClose={onClose}
      returnFocus={returnFocus}
    >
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
      <ModalClose onClose={onClose} />
    </Modal>
  );
}
