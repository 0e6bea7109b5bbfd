// The shell's part in the settings menu's own dialogs: which one is open, and what the shell
// does after a restore.

import { useCallback, useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { BackupDialog } from './BackupDialog';

type SettingsDialog = 'backup';

export function useSettingsDialogs({
  toast,
  reload,
}: {
  toast: (text: string) => void;
  /** Reloads what a restored backup may have changed (layouts, watchlists). */
  reload: () => void;
}) {
  const { t } = useLocale();
  const [open, setOpen] = useState<SettingsDialog | null>(null);
  const close = useCallback(() => setOpen(null), []);
  const dialogs = (
    <>
      {open === 'backup' && (
        <BackupDialog
          onClose={close}
          onRestored={() => {
            reload();
            toast(t('backup.toast'));
          }}
        />
      )}
    </>
  );
  return { openBackup: useCallback(() => setOpen('backup'), []), dialogs, open: open !== null };
}
