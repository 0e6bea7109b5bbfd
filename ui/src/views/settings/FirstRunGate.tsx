// The first-run gate: until an acknowledgement of the current legal documents is stored, the
// window shows only the legal notice; accepting (here or in another window of the program)
// opens the application, told that this is its first run. The application's shell is a chunk of
// its own (views/shell/loadShell.ts): the start hands it over when it opens the application at
// once, and a first run fetches it, and the chosen language's texts, once its notice (whose own
// texts are in the start bundle) has been painted.

import { useEffect, useState, type ReactNode } from 'react';
import {
  ACKNOWLEDGEMENT_KEY,
  acknowledgementValid,
  readAcknowledged,
} from '../../legal/acknowledgement';
import { loadChosenTexts } from '../../locale/locale';
import { afterPaintWhenIdle } from '../common/later';
import { loadAppShell, type AppShellComponent } from '../shell/loadShell';
import { LegalFirstRun } from './LegalView';

export function FirstRunGate({
  shell,
  render,
}: {
  /** The application's shell when the start already has it. */
  shell: AppShellComponent | null;
  render: (shell: AppShellComponent, firstRun: boolean) => ReactNode;
}) {
  // null while the notice is shown; else whether the application opens as a first run.
  const [firstRun, setFirstRun] = useState<boolean | null>(() =>
    readAcknowledged() ? false : null,
  );
  const [Shell, setShell] = useState<AppShellComponent | null>(() => shell);
  const [failure, setFailure] = useState<unknown>(null);

  useEffect(() => {
    if (Shell) return;
    let alive = true;
    // With the chosen language's texts, which a first run's notice does without.
    const fetchShell = () =>
      void Promise.all([loadAppShell(), loadChosenTexts()]).then(
        ([s]) => alive && setShell(() => s),
        // Behind the notice a failure waits for the accept, which asks again.
        (e: unknown) =>
          alive &&
          firstRun !== null &&
          setFailure(e ?? new Error('The application could not be loaded')),
      );
    // Behind the notice, once it is on screen; at once when the application is to open.
    const cancel = firstRun === null ? afterPaintWhenIdle(fetchShell) : (fetchShell(), () => {});
    return () => {
      alive = false;
      cancel();
    };
  }, [Shell, firstRun]);

  useEffect(() => {
    if (firstRun !== null) return;
    const onStorage = (e: StorageEvent) => {
      if (e.key === ACKNOWLEDGEMENT_KEY && acknowledgementValid(e.newValue)) setFirstRun(true);
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [firstRun]);

  // A shell that cannot be fetched is a rendering error, for the error boundary to show.
  if (failure) throw failure;
  // Accepted before the shell has come, the notice stays until it is in.
  if (firstRun === null || (firstRun && !Shell))
    return <LegalFirstRun onAccepted={() => setFirstRun(true)} />;
  return Shell ? render(Shell, firstRun) : null;
}
