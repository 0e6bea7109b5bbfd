// Waiting on the core's connection checks. Asking for the provider statuses starts a check of
// every enabled provider that is due (a proxy change starts them all afresh); the statuses then
// carry each check's state. A step that claims a connection works (the proxy's "Apply & Test",
// onboarding's "connected") waits here until a check of the sources it concerns has passed or
// every one of them has failed.

import { listProviderStatuses } from '../../core/commands';
import { readSourceStatus, type SourceStatus } from './sourcesModel';

export type Verdict = 'pass' | 'fail' | 'pending';

export interface CheckDeps {
  list(): Promise<readonly SourceStatus[]>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

export const CHECK_POLL_MS = 500;
/** Longer than the core's longest check: two REST probes, two stream probes and their pauses. */
export const CHECK_LIMIT_MS = 60_000;

export const liveDeps: CheckDeps = {
  list: async () => (await listProviderStatuses()).map(readSourceStatus),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

export interface CheckOutcome {
  /** The first source whose check passed. */
  passed: SourceStatus | null;
  /** Sources whose check failed, in the order picked. */
  failed: SourceStatus[];
  /** Sources still being checked when the wait ended. */
  pending: SourceStatus[];
  /** Whether any source was picked at all. */
  any: boolean;
}

/**
 * Reads the statuses until a picked source passes, none is pending any more, or the limit has
 * passed. `pick` chooses the sources that count from each reading; `verdict` judges one.
 */
export async function awaitChecks(
  pick: (all: readonly SourceStatus[]) => readonly SourceStatus[],
  verdict: (s: SourceStatus) => Verdict,
  deps: CheckDeps = liveDeps,
  limitMs = CHECK_LIMIT_MS,
  onPicked?: (picked: readonly SourceStatus[]) => void,
): Promise<CheckOutcome> {
  const until = deps.now() + limitMs;
  for (;;) {
    const picked = pick(await deps.list());
    onPicked?.(picked);
    const passed = picked.find((s) => verdict(s) === 'pass') ?? null;
    const failed = picked.filter((s) => verdict(s) === 'fail');
    const pending = picked.filter((s) => verdict(s) === 'pending');
    if (passed || pending.length === 0 || deps.now() >= until)
      return { passed, failed, pending, any: picked.length > 0 };
    await deps.sleep(CHECK_POLL_MS);
  }
}

const state = (s: SourceStatus) => s.connection?.state ?? null;

/** Every probe passed; any finished failure fails; anything else is still running. */
export function fullCheck(s: SourceStatus): Verdict {
  const st = state(s);
  if (st === 'healthy') return 'pass';
  if (st === 'disconnected' || st === 'timedOut' || st === 'streamUnavailable') return 'fail';
  return 'pending';
}

/** The REST probe passed (the stream may still be checked, or unavailable): data can load. */
export function restCheck(s: SourceStatus): Verdict {
  const st = state(s);
  if (st === 'healthy' || st === 'checkingStream' || st === 'streamUnavailable') return 'pass';
  if (st === 'disconnected' || st === 'timedOut') return 'fail';
  return 'pending';
}

/** Whether an endpoint's host is the loopback address the core sends around the proxy. */
export function bypassesProxy(url: string | null): boolean {
  if (!url) return false;
  try {
    const host = new URL(url).hostname.toLowerCase().replace(/^\[|\]$/g, '');
    return host === 'localhost' || host === '127.0.0.1' || host === '::1';
  } catch {
    return false;
  }
}

/** The enabled sources whose requests go through the proxy: not bridges, not on loopback. */
export function proxiedSources(all: readonly SourceStatus[]): SourceStatus[] {
  return all.filter(
    (s) =>
      s.enabled && !s.id.startsWith('bridge-') && !bypassesProxy(s.endpointUrl ?? s.presetEndpoint),
  );
}
