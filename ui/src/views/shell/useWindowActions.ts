// What the shell does with windows: a pane detached into a window of its own, and a window of
// the layout menu's list brought to the front or (a detached one) closed.

import { useCallback } from 'react';
import { closeDetachedWindow, focusWindow, openDetachedWindow } from '../../core/commands';
import { noteRejection } from '../../core/rejections';
import { useLocale } from '../../locale/LocaleProvider';
import type { PaneConfig } from '../../workspace/workspace';

export function useWindowActions(
  showToast: (text: string) => void,
  reloadWindows: () => void,
  dropWindow: (label: string) => void,
) {
  const { t } = useLocale();

  const detach = useCallback(
    async (pane: PaneConfig) => {
      try {
        const w = await openDetachedWindow({
          symbolId: pane.symbolId,
          timeframe: pane.timeframe,
          linkGroup: pane.linkGroup,
          adjustment: pane.adjustment,
          scaleMode: pane.scaleMode,
          regularHours: pane.regularHours,
          magnetMode: pane.magnetMode,
        });
        showToast(t('toast.detachedOpened', { title: w.title }));
        reloadWindows();
      } catch (e) {
        showToast(t('toast.detachFailed', { err: e instanceof Error ? e.message : String(e) }));
      }
    },
    [reloadWindows, showToast, t],
  );

  // A refusal (the window had gone meanwhile, most likely) reads the list again.
  const windowAction = useCallback(
    (command: string, action: Promise<void>, done: () => void) =>
      void action.then(done, (e) => {
        noteRejection(command, e);
        reloadWindows();
      }),
    [reloadWindows],
  );
  const focusListedWindow = useCallback(
    (label: string) => windowAction('focus_window', focusWindow(label), () => {}),
    [windowAction],
  );
  const closeListedWindow = useCallback(
    (label: string) =>
      windowAction('close_detached_window', closeDetachedWindow(label), () => dropWindow(label)),
    [windowAction, dropWindow],
  );

  return { detach, focusListedWindow, closeListedWindow };
}
