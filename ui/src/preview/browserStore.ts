// Browser storage of the preview: JSON values in local storage, named locks
// and the cross-window broadcast channel.

export const SYNC_BUS_CHANNEL = 'nuvor.sync-bus.v1';

/** The stored JSON value, or undefined when absent or unreadable. */
export function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}

/** Stores a JSON value; a refused write is ignored. */
export function writeJsonQuietly(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // The preview's view state is best effort.
  }
}

/** Stores a JSON value; a refused write fails the caller's operation. */
export function writeJsonStrict(key: string, value: unknown): void {
  localStorage.setItem(key, JSON.stringify(value));
}

/** Runs `task` under the browser's named lock when the browser has a lock manager. */
export async function withLock<T>(name: string, task: () => Promise<T> | T): Promise<T> {
  const locks = typeof navigator !== 'undefined' ? navigator.locks : undefined;
  if (!locks) return task();
  return locks.request(name, async () => task()) as Promise<T>;
}

let channel: BroadcastChannel | null | undefined;

/** The page's one broadcast channel, created on first use; null where the browser has none. */
export function syncBusChannel(): BroadcastChannel | null {
  if (channel === undefined) {
    channel =
      typeof BroadcastChannel === 'undefined' ? null : new BroadcastChannel(SYNC_BUS_CHANNEL);
  }
  return channel;
}

export function postSyncEvent(event: Record<string, unknown>): void {
  try {
    syncBusChannel()?.postMessage(event);
  } catch {
    // Publishing is best effort.
  }
}
