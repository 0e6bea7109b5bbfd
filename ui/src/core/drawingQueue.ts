// Drawing changes of one symbol reach the core one after the other, in the
// order made, whether an earlier one failed or not.

const tails = new Map<string, Promise<void>>();

export function enqueueDrawingWrite(
  symbolId: string,
  task: () => Promise<unknown>,
  onFailure?: (error: unknown) => void,
): Promise<void> {
  const previous = tails.get(symbolId) ?? Promise.resolve();
  const next: Promise<void> = previous
    .then(task)
    .then(
      () => undefined,
      (error: unknown) => onFailure?.(error),
    )
    .finally(() => {
      if (tails.get(symbolId) === next) tails.delete(symbolId);
    });
  tails.set(symbolId, next);
  return next;
}

export async function drawingWritesSettled(symbolId: string): Promise<void> {
  for (let tail = tails.get(symbolId); tail; tail = tails.get(symbolId)) await tail;
}
