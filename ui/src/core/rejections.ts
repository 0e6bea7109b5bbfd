// Refusals of the core that a view cannot show where they happen (a background release, a
// missing metadata reply) are written to the page's console with the command's name, so they
// are never dropped without a trace.

import { errorText } from './chartLoadFailure';

/** The text of a core rejection: a string, an error's message or a rejection value's message. */
export function rejectionText(reason: unknown): string {
  if (typeof reason === 'object' && reason !== null && !(reason instanceof Error)) {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return errorText(reason);
}

export function noteRejection(command: string, reason: unknown): void {
  console.warn(`[Nuvor] ${command} failed: ${rejectionText(reason)}`);
}
