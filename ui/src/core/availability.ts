// Which core commands this build of the core answers. A control whose command is not built
// stays absent: the shell asks once with no arguments (a built command refuses them with its
// argument error, so nothing runs), and a call refused as not found marks its command too.

import { backend, backendKind } from './backend';

const desktop = () => backendKind() === 'shell';

const missing = new Set<string>();
const known = new Set<string>();
const probes = new Map<string, Promise<boolean>>();
const listeners = new Set<() => void>();

/** Whether a rejection is the dispatcher's answer for a command it does not have. */
export function isCommandNotFound(reason: unknown, command: string): boolean {
  const text =
    typeof reason === 'string'
      ? reason
      : reason instanceof Error
        ? reason.message
        : typeof reason === 'object' && reason !== null
          ? (reason as { message?: unknown }).message
          : null;
  return text === `Command ${command} not found`;
}

function mark(command: string, present: boolean): void {
  const set = present ? known : missing;
  if (set.has(command)) return;
  set.add(command);
  (present ? missing : known).delete(command);
  for (const l of listeners) l();
}

/** Notes a refusal of `command`; true when it said the command is not built. */
export function noteIfMissing(command: string, reason: unknown): boolean {
  if (!isCommandNotFound(reason, command)) return false;
  mark(command, false);
  return true;
}

/** True once the command is known to be built; outside the shell the preview answers every one. */
export function commandAvailable(command: string): boolean {
  if (!desktop()) return true;
  return known.has(command) && !missing.has(command);
}

export function commandMissing(command: string): boolean {
  return desktop() && missing.has(command);
}

/** Asks once whether the core has `command`. */
export function probeCommand(command: string): Promise<boolean> {
  if (!desktop()) return Promise.resolve(true);
  let probe = probes.get(command);
  if (!probe) {
    probe = backend()
      .probe(command)
      .then(
        () => (mark(command, true), true),
        (e) => {
          const absent = noteIfMissing(command, e);
          if (!absent) mark(command, true);
          return !absent;
        },
      );
    probes.set(command, probe);
  }
  return probe;
}

export function onAvailabilityChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Forgets what was learned (tests). */
export function resetAvailability(): void {
  missing.clear();
  known.clear();
  probes.clear();
}
