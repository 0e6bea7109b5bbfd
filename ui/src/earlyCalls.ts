// The start-up's first calls, made as soon as the bundle starts to run. The start of the bundle
// imports this module before React and the views, so the storage check, the chosen language's
// texts and the application's shell are on their way while the rest of the bundle is still being
// evaluated.

import { shellFlag } from './core/bridge';
import { startupStorageError } from './core/commands';
import { readAcknowledged } from './legal/acknowledgement';
import { loadChosenTexts } from './locale/locale';
import { loadAppShell, type AppShellComponent } from './views/shell/loadShell';

/** Inside the shell, the core's word on the store: null when it opened, else why it did not. */
export const storageCheck: Promise<string | null> | null = shellFlag()
  ? startupStorageError()
  : null;

/** The guide this page shows in a window of its own, or null for the application's window. */
export const guidePage: 'push-guide' | 'us-key-guide' | null = (() => {
  const page = new URLSearchParams(window.location.search).get('page');
  return page === 'push-guide' || page === 'us-key-guide' ? page : null;
})();

/**
 * The application's shell for its window once the legal documents have been acknowledged; null
 * on a first run, whose notice is drawn first (the gate fetches the shell once it has been
 * painted), and on a guide's page, which has no shell.
 */
export const acknowledgedShell: Promise<AppShellComponent> | null =
  guidePage === null && readAcknowledged() ? loadAppShell() : null;

/**
 * The chosen language's texts, for a guide's page and the application's window; a first run's
 * notice has its own in the start bundle, and the gate fetches these once it is on screen.
 */
export const chosenTexts: Promise<void> | null =
  guidePage !== null || acknowledgedShell !== null ? loadChosenTexts() : null;

/**
 * The first page of the chart the application's window reopens with, asked for now: inside the
 * shell, once the legal documents have been acknowledged (a first run opens on the notice).
 */
if (acknowledgedShell !== null && shellFlag())
  void Promise.all([import('./pane/earlyFirstPage'), import('./views/shell/identity')]).then(
    ([{ askEarlyFirstPage }, { readWindowIdentity }]) =>
      askEarlyFirstPage(readWindowIdentity(window.location.search), window.innerWidth),
  );
