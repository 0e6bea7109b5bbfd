// Whether a core command is built, for the controls that depend on it: false until the core
// has said so, so such a control appears only once it can work.

import { useEffect, useState } from 'react';
import { commandAvailable, onAvailabilityChange, probeCommand } from '../../core/availability';

export function useCommandAvailable(command: string): boolean {
  const [, setVersion] = useState(0);
  useEffect(() => {
    const off = onAvailabilityChange(() => setVersion((v) => v + 1));
    void probeCommand(command).then(() => setVersion((v) => v + 1));
    return off;
  }, [command]);
  return commandAvailable(command);
}
