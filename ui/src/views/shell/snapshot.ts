// The chart snapshot (the camera button and its shortcut): the active pane's picture with its
// caption, to the clipboard where the platform allows, else saved to the Downloads folder.

import { saveBase64Download } from '../../core/userCommands';
import type { ChartEngine } from '../../chart/engine';
import type { Translate } from '../../locale/locale';
import { symbolCode } from '../../market/vocabulary';
import type { PaneConfig } from '../../workspace/workspace';

// A clipboard that never answers (a permission prompt nobody sees) falls back to the file.
const CLIPBOARD_WAIT_MS = 2000;

async function toClipboard(url: string): Promise<boolean> {
  if (!navigator.clipboard?.write || typeof ClipboardItem === 'undefined') return false;
  const raw = atob(url.slice(url.indexOf(',') + 1));
  const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
  const blob = new Blob([bytes], { type: 'image/png' });
  let timer: ReturnType<typeof setTimeout> | 0 = 0;
  const late = new Promise<boolean>((resolve) => {
    timer = setTimeout(() => resolve(false), CLIPBOARD_WAIT_MS);
  });
  try {
    return await Promise.race([
      navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]).then(() => true),
      late,
    ]);
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** Takes the snapshot of `pane`; resolves with the toast that says what became of it. */
export async function takeSnapshot(
  pane: PaneConfig,
  engine: ChartEngine | null,
  t: Translate,
): Promise<string> {
  const code = symbolCode(pane.symbolId);
  const caption = [code, pane.timeframe, new Date().toLocaleString(), 'Nuvor'].join(' · ');
  const url = engine?.captureSnapshot(caption);
  if (!url) return t('shell.snapshotFailed');
  if (await toClipboard(url)) return t('shell.snapshotCopied');
  const name = `Nuvor_${code}_${pane.timeframe}_${Date.now()}.png`;
  try {
    const saved = (await saveBase64Download(name, url)) as { filename?: unknown } | null;
    return saved && typeof saved.filename === 'string'
      ? t('shell.snapshotSaved', { file: saved.filename })
      : t('shell.snapshotDownloaded');
  } catch (e) {
    return t('shell.snapshotSaveFailed', { err: e instanceof Error ? e.message : String(e) });
  }
}
