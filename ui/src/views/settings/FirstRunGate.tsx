// The first-run gate: until an acknowledgement of the current legal documents is stored, the
// window shows only the legal notice; accepting (here or in another window of the program)
// opens the application, told that this is its first run.

import { useEffect, useState, type ReactNode } from 'react';
import {
  ACKNOWLEDGEMENT_KEY,
  acknowledgementValid,
  readAcknowledged,
} from '../../legal/acknowledgement';
import { LegalFirstRun } from './LegalView';

export function FirstRunGate({ render }: { render: (firstRun: boolean) => ReactNode }) {
  // null while the notice is shown; else whether the application opens as a first run.
  const [firstRun, setFirstRun] = useState<boolean | null>(() =>
    readAcknowledged() ? false : null,
  );

  useEffect(() => {
    if (firstRun !== null) return;
    const onStorage = (e: StorageEvent) => {
      if (e.key === ACKNOWLEDGEMENT_KEY && acknowledgementValid(e.newValue)) setFirstRun(true);
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [firstRun]);

  if (firstRun === null) return <LegalFirstRun onAccepted={() => setFirstRun(true)} />;
  return render(firstRun);
}
