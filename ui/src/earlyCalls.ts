// The start-up's first calls, made as soon as the bundle starts to run. The start of the bundle
// imports this module before React and the views, so the storage check and the chosen language's
// texts are on their way while the rest of the bundle is still being evaluated.

import { shellFlag } from './core/bridge';
import { startupStorageError } from './core/commands';
import { loadChosenDictionary } from './locale/locale';

/** The chosen language's texts. One that cannot be fetched leaves the keys in its place. */
export const chosenTexts: Promise<void> = loadChosenDictionary().catch(() => {});

/** Inside the shell, the core's word on the store: null when it opened, else why it did not. */
export const storageCheck: Promise<string | null> | null = shellFlag()
  ? startupStorageError()
  : null;
