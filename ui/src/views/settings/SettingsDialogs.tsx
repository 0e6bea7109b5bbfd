// The shell's part in the settings menu's own dialogs: which one is open, what the shell does
// after a restore, and the window's update check, whose offer the settings button shows.

import { useCallback, useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { useUpdateCheck } from './useUpdateCheck';
import { later } from '../common/later';
import type { ChannelKind } from './push';
import type { PushGuideSection } from './pushGuide';

type SettingsDialog = 'backup' | 'updates' | 'push';

const BackupDialog = later('BackupDialog');
const PushDialog = later('PushDialog');
const PushGuide = later('PushGuide');
// The dialog carries the release notes' renderer; the check and its offer stay in the start bundle.
const UpdatesDialog = later('UpdatesDialog');

export function useSettingsDialogs({
  detached,
  toast,
  reload,
  openSources,
}: {
  detached: boolean;
  toast: (text: string) => void;
  /** Reloads what a restored backup may have changed (layouts, watchlists). */
  reload: () => void;
  /** Opens the data sources manager, where the proxy is set. */
  openSources: () => void;
}) {
  const { t } = useLocale();
  const [open, setOpen] = useState<SettingsDialog | null>(null);
  // The push dialog's kind, and the guide open over it (at a section).
  const [pushKind, setPushKind] = useState<ChannelKind | undefined>(undefined);
  const [guide, setGuide] = useState<PushGuideSection | null>(null);
  const close = useCallback(() => setOpen(null), []);
  // A detached window makes no update check of its own.
  const update = useUpdateCheck(!detached);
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
      {open === 'push' && (
        <PushDialog
          key={pushKind ?? ''}
          initialKind={pushKind}
          onClose={close}
          onGuide={(section) => setGuide(section ?? 'OVERVIEW')}
        />
      )}
      {open === 'push' && guide !== null && (
        <PushGuide
          section={guide}
          onClose={() => setGuide(null)}
          onUseKind={(kind) => {
            setGuide(null);
            setPushKind(kind);
          }}
        />
      )}
      {open === 'updates' && (
        <UpdatesDialog
          update={update}
          onClose={close}
          onProxy={() => {
            setOpen(null);
            openSources();
          }}
        />
      )}
    </>
  );
  return {
    openBackup: useCallback(() => setOpen('backup'), []),
    openUpdates: useCallback(() => setOpen('updates'), []),
    openPush: useCallback(() => {
      setPushKind(undefined);
      setGuide(null);
      setOpen('push');
    }, []),
    /** The version an update offers (not skipped), else null; and the running version. */
    offered: update.offered,
    running: typeof update.version?.version === 'string' ? update.version.version : null,
    dialogs,
  };
}
