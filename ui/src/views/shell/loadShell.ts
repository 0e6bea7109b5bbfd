// The application's shell and the views beneath it are a chunk of their own. A start that opens
// the application fetches it at once; a first run draws its legal notice without it and fetches
// it once the notice has been painted, so that accepting opens the application at once.

import type { AppShell as AppShellView } from './AppShell';

export type AppShellComponent = typeof AppShellView;

let loading: Promise<AppShellComponent> | null = null;

/** Fetches the chunk once; a failed fetch is tried again by the next call. */
export function loadAppShell(): Promise<AppShellComponent> {
  loading ??= import('./AppShell').then(
    (m) => m.AppShell,
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}
