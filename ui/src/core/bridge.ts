// The shell's IPC bridge as the interface sees it: named commands, numbered
// channel messages and app-wide event listeners. Every data operation asks
// `inShell()` on each call; outside the shell the browser preview answers.

export interface ShellInvokeOptions {
  headers?: Record<string, string>;
}

/** The object that the shell injects into each of its pages. */
export interface ShellBridge {
  /**
   * Runs a core command. Resolves with the command's JSON value (null when it
   * has none) or, for the binary commands, an ArrayBuffer; rejects with the
   * core's error value. A Uint8Array argument is sent as the raw body.
   */
  invoke(cmd: string, args: unknown, options?: ShellInvokeOptions): Promise<unknown>;
  /** Registers a callback that the shell may call by id; yields the id. */
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __NUVOR_IPC__?: ShellBridge;
    __NUVOR_SHELL__?: boolean;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__NUVOR_IPC__;
}

/** Whether the shell's IPC bridge is present: the test made by every data operation. */
export function inShell(): boolean {
  return shellBridge() !== undefined;
}

/** The shell's own flag, read once by the start of the bundle. */
export function shellFlag(): boolean {
  return typeof window !== 'undefined' && window.__NUVOR_SHELL__ === true;
}

function requireBridge(): ShellBridge {
  const bridge = shellBridge();
  if (!bridge) throw new Error('The desktop shell is not available');
  return bridge;
}

/** Drops the unset members of an argument object; null stays null. */
export function cleanArgs(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!args) return out;
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined) continue;
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

export function invoke<T>(
  cmd: string,
  args?: Record<string, unknown> | Uint8Array,
  options?: ShellInvokeOptions,
): Promise<T> {
  let bridge: ShellBridge;
  try {
    bridge = requireBridge();
  } catch (e) {
    return Promise.reject(e);
  }
  const payload = args instanceof Uint8Array ? args : cleanArgs(args);
  return bridge.invoke(cmd, payload, options) as Promise<T>;
}

/** A message on a channel as the shell delivers it: numbered, the last one marked. */
export interface ChannelDelivery<T> {
  index: number;
  message?: T;
  end?: boolean;
}

function rethrowOutside(error: unknown): void {
  setTimeout(() => {
    throw error;
  }, 0);
}

/**
 * A channel that the core writes to. Messages reach the handler strictly in
 * their numbered order; a message that arrives early waits for the earlier
 * ones. When the core ends the channel it unregisters itself after the last
 * message has been handled.
 */
export class Channel<T> {
  readonly id: number;
  private nextIndex = 0;
  private endIndex: number | null = null;
  private readonly held = new Map<number, T>();
  private closed = false;

  constructor(private readonly handler: (message: T) => void) {
    this.id = requireBridge().transformCallback((raw) => this.receive(raw as ChannelDelivery<T>));
  }

  private receive(delivery: ChannelDelivery<T>): void {
    if (this.closed) return;
    if (delivery.end) this.endIndex = delivery.index;
    else this.held.set(delivery.index, delivery.message as T);
    while (this.held.has(this.nextIndex)) {
      const message = this.held.get(this.nextIndex) as T;
      this.held.delete(this.nextIndex);
      this.nextIndex += 1;
      try {
        this.handler(message);
      } catch (e) {
        rethrowOutside(e);
      }
    }
    if (this.endIndex !== null && this.nextIndex >= this.endIndex) {
      this.closed = true;
      shellBridge()?.unregisterCallback(this.id);
    }
  }

  /** Stops delivery and gives the callback back to the shell (a subscription that failed). */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.held.clear();
    shellBridge()?.unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export type EventTarget = { kind: 'Any' } | { kind: 'WebviewWindow'; label: string };
export type Unlisten = () => void;

/**
 * Listens for an app-wide event inside the shell. Outside it nothing is
 * registered and the unlisten function does nothing.
 */
export async function listen<T>(
  event: string,
  handler: (payload: T) => void,
  target: EventTarget = { kind: 'Any' },
): Promise<Unlisten> {
  const bridge = shellBridge();
  if (!bridge) return () => {};
  const handlerId = bridge.transformCallback((raw) => {
    const envelope = raw as { payload?: T } | null;
    handler((envelope && typeof envelope === 'object' ? envelope.payload : undefined) as T);
  });
  let eventId: unknown;
  try {
    eventId = await bridge.invoke('plugin:event|listen', { event, target, handler: handlerId });
  } catch (e) {
    bridge.unregisterCallback(handlerId);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    bridge.unregisterCallback(handlerId);
    bridge.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}
