// Whether a core command is built, for the controls that depend on it: false until the core
// has said so, so such a control appears only once it can work. Only the views that show such a
// control render again when the answer comes, not the whole window. The shell asks about its
// optional commands once its first frame is painted and the page is idle: the answers change
// no part of that frame, and asked at the start they came in while the first chart was drawing.

import { useSyncExternalStore } from 'react';
import { commandAvailable, onAvailabilityChange, probeCommand } from '../../core/availability';

/** The optional commands whose controls the shell shows. */
export const SHELL_COMMANDS = {
  detach: 'open_detached_window',
  save: 'save_workspace_layout',
  snapshot: 'save_base64_download',
} as const;

export function useCommandAvailable(command: string): boolean {
  return useSyncExternalStore(onAvailabilityChange, () => commandAvailable(command));
}

/** Asks the core, once, about each of the shell's optional commands. */
export function probeShellCommands(): void {
  for (const command of Object.values(SHELL_COMMANDS)) void probeCommand(command);
}
