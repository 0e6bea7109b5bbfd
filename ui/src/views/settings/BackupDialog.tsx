// "Local Backup & Restore": exports the workspace with the interface's carried preferences to
// one JSON file in Downloads, and merges a chosen file back after showing what it holds. A file
// that is too large or not a version-1 backup is refused before anything reaches the core.

import { useRef, useState } from 'react';
import {
  exportWorkspaceBackup,
  importWorkspaceBackup,
  revealSavedFile,
} from '../../core/userCommands';
import type { WorkspaceBackupPayload } from '../../core/types';
import type { Translate } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { CheckRow } from '../common/CheckRow';
import { Modal, ModalClose } from '../common/Modal';
import { saveJsonFile, type SavedNote } from '../plans/savedFile';
import {
  backupFileName,
  collectFrontendPrefs,
  INVALID_BACKUP,
  MAX_BACKUP_BYTES,
  parseBackupFile,
  payloadCounts,
  restoreFrontendPrefs,
  summaryCounts,
  type BackupCounts,
} from './backup';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function countsText(c: BackupCounts, t: Translate, withTemplates: boolean): string {
  return [
    t('backup.nWatchlists', { n: c.watchlists }),
    t('backup.nDrawings', { n: c.drawings }),
    t('backup.nPlans', { n: c.plans }),
    t('backup.nJournal', { n: c.journal }),
    t('backup.nFormulas', { n: c.customFormulas }),
    ...(withTemplates ? [t('backup.nTemplates', { n: c.templates })] : []),
    t('backup.nLayouts', { n: c.layouts }),
  ].join(', ');
}

export function BackupDialog({
  onClose,
  onRestored,
}: {
  onClose: () => void;
  /** After a restore: the shell reloads what the backup may have changed. */
  onRestored: () => void;
}) {
  const { t } = useLocale();
  const [snapshots, setSnapshots] = useState(true);
  const [busy, setBusy] = useState(false);
  const [exported, setExported] = useState<{ note: SavedNote; counts: BackupCounts } | null>(null);
  const [chosen, setChosen] = useState<WorkspaceBackupPayload | null>(null);
  const [restored, setRestored] = useState<BackupCounts | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [revealError, setRevealError] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const download = async () => {
    setBusy(true);
    setError(null);
    try {
      const payload = await exportWorkspaceBackup(snapshots);
      const full = { ...payload, frontendPrefs: collectFrontendPrefs(localStorage) };
      const note = await saveJsonFile(
        backupFileName(new Date()),
        JSON.stringify(full, null, 2),
        '',
      );
      // A failed save comes back as its error text; a browser download as no text.
      if (!note.saved && note.text !== '') setError(note.text);
      else setExported({ note, counts: payloadCounts(payload) });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const choose = async (file: File | undefined) => {
    setChosen(null);
    setRestored(null);
    setError(null);
    if (!file) return;
    if (file.size > MAX_BACKUP_BYTES) {
      setError(
        t('backup.tooLarge', {
          size: (file.size / 1048576).toFixed(1),
          max: MAX_BACKUP_BYTES / 1048576,
        }),
      );
      return;
    }
    try {
      setChosen(parseBackupFile(await file.text()));
    } catch (e) {
      const text = errorText(e);
      setError(text === INVALID_BACKUP ? t('backup.invalid') : text);
    }
  };

  const restore = async () => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    try {
      const summary = await importWorkspaceBackup(chosen);
      try {
        restoreFrontendPrefs(chosen, localStorage);
      } catch {
        // Preferences that cannot be written leave the current ones; the data is restored.
      }
      setRestored(summaryCounts(summary));
      setChosen(null);
      onRestored();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const preview = chosen && payloadCounts(chosen);
  return (
    <Modal
      label={t('backup.title')}
      className="kx-backup-dialog"
      onClose={onClose}
      returnFocus=".kx-settings-btn"
    >
      <h2 className="kx-dialog-title">{t('backup.title')}</h2>
      <p className="kx-muted">{t('backup.note')}</p>
      <section className="kx-settings-section" data-section="export">
        <h3>{t('backup.export')}</h3>
        <CheckRow checked={snapshots} onChange={setSnapshots}>
          {t('backup.snapshots')}
        </CheckRow>
        <button
          type="button"
          className="kx-btn primary"
          data-action="backup-download"
          disabled={busy}
          onClick={() => void download()}
        >
          {busy ? t('backup.working') : t('backup.download')}
        </button>
        {exported && (
          <p className="kx-backup-result" role="status" data-result="export">
            {exported.note.saved
              ? t('backup.savedTo', {
                  path: exported.note.text,
                  counts: countsText(exported.counts, t, false),
                })
              : t('backup.exported', { counts: countsText(exported.counts, t, false) })}
            {exported.note.path && (
              <button
                type="button"
                className="kx-btn"
                data-action="backup-reveal"
                onClick={() =>
                  revealSavedFile(exported.note.path!).then(
                    () => setRevealError(null),
                    (e: unknown) => setRevealError(errorText(e)),
                  )
                }
              >
                {t('backup.showInFolder')}
              </button>
            )}
            {revealError && <span className="kx-error-text"> {revealError}</span>}
          </p>
        )}
      </section>
      <section className="kx-settings-section" data-section="import">
        <h3>{t('backup.import')}</h3>
        <input
          ref={fileInput}
          type="file"
          accept=".json,application/json"
          hidden
          data-role="backup-file"
          onChange={(e) => {
            void choose(e.target.files?.[0]);
            e.target.value = '';
          }}
        />
        <button
          type="button"
          className="kx-btn"
          data-action="backup-choose"
          disabled={busy}
          onClick={() => fileInput.current?.click()}
        >
          {t('backup.choose')}
        </button>
        {preview && (
          <>
            <table className="kx-backup-preview">
              <tbody>
                {(
                  [
                    ['backup.colWatchlists', preview.watchlists],
                    ['backup.colDrawings', preview.drawings],
                    ['backup.colPlans', preview.plans],
                    ['backup.colJournal', preview.journal],
                    ['backup.colLayouts', preview.layouts],
                  ] as const
                ).map(([key, n]) => (
                  <tr key={key}>
                    <th>{t(key)}</th>
                    <td>{n}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <div className="kx-dialog-actions">
              <button
                type="button"
                className="kx-btn primary"
                data-action="backup-confirm"
                disabled={busy}
                onClick={() => void restore()}
              >
                {busy ? t('backup.working') : t('backup.confirm')}
              </button>
              <button
                type="button"
                className="kx-btn"
                data-action="backup-cancel"
                onClick={() => setChosen(null)}
              >
                {t('backup.cancel')}
              </button>
            </div>
          </>
        )}
        {restored && (
          <p className="kx-backup-result" role="status" data-result="import">
            {t('backup.restored', { counts: countsText(restored, t, true) })}
          </p>
        )}
      </section>
      {error && (
        <p className="kx-error-text" role="alert">
          {error}
        </p>
      )}
      <ModalClose onClose={onClose} />
    </Modal>
  );
}
