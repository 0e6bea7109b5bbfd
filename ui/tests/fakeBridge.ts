// A shell bridge for unit tests: answers commands from a table (a missing command is refused as
// the core refuses it), records the calls and the channel callbacks that are registered.

export type Reply = (args: Record<string, unknown>) => unknown;

export const calls: Array<[string, Record<string, unknown>]> = [];
export const callbacks = new Set<number>();

export function shellAnswering(replies: Record<string, Reply>): void {
  calls.length = 0;
  callbacks.clear();
  let next = 1;
  Object.defineProperty(globalThis, 'window', {
    value: {
      __NUVOR_IPC__: {
        invoke: async (cmd: string, args: Record<string, unknown>) => {
          calls.push([cmd, args]);
          const reply = replies[cmd];
          if (!reply) throw `Command ${cmd} not found`;
          return reply(args);
        },
        transformCallback: () => {
          const id = next++;
          callbacks.add(id);
          return id;
        },
        unregisterCallback: (id: number) => callbacks.delete(id),
      },
    },
    configurable: true,
  });
}

export function leaveShell(): void {
  Object.defineProperty(globalThis, 'window', { value: undefined, configurable: true });
}
