// Saving an export through `save_text_download`: the note that says where it went ("Saved to"
// and the path, or the browser's download), with "Show in Folder" for a saved path, or the
// error text.

import { useState } from 'react';
import { revealSavedFile, saveTextDownload } from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';

export interface SavedNote {
  text: string;
  /** The written file, which "Show in Folder" reveals; null for anything else. */
  path: string | null;
  /** The note's text is a dictionary key to fill with the path. */
  saved?: boolean;
}

/** Saves JSON text; resolves with the note to show, never rejects. */
export const saveJsonFile = (filename: string, contents: string, downloadedText: string) =>
  saveTextFile(filename, contents, 'application/json', downloadedText);

/** Saves text of a type; resolves with the note to show, never rejects. */
export async function saveTextFile(
  filename: string,
  contents: string,
  mimeType: string,
  downloadedText: string,
): Promise<SavedNote> {
  try {
    const info = (await saveTextDownload(filename, contents, mimeType)) as {
      path?: unknown;
    } | null;
    return info && typeof info.path === 'string'
      ? { text: info.path, path: info.path, saved: true }
      : { text: downloadedText, path: null };
  } catch (e) {
    return { text: e instanceof Error ? e.message : String(e), path: null };
  }
}

export function SavedFileNote({
  note,
  savedKey = 'jrn.rv.savedTo',
}: {
  note: SavedNote;
  /** The text of a saved file, filled with its path. */
  savedKey?: string;
}) {
  const { t } = useLocale();
  const [error, setError] = useState<string | null>(null);
  return (
    <p className="kx-plan-note" role="status">
      {note.saved ? t(savedKey, { path: note.text }) : note.text}
      {note.path && (
        <button
          type="button"
          className="kx-btn"
          onClick={() =>
            revealSavedFile(note.path as string).then(
              () => setError(null),
              (e: unknown) => setError(e instanceof Error ? e.message : String(e)),
            )
          }
        >
          {t('jrn.rv.showInFolder')}
        </button>
      )}
      {error && <span className="kx-plan-error"> {error}</span>}
    </p>
  );
}
