// The drawing writes of one pane: each action goes through the per-symbol write queue, in
// order, and reaches the core whether the pane still shows the symbol or not. When a write
// fails, the pane's later writes of that symbol queued before the failure do nothing, the
// failure is shown, and the symbol's drawings are listed again and reloaded unless the pane
// moved on; after a write succeeds, the other panes of the window showing the symbol apply it.

import type { DrawingManager } from '../../chart/drawings/manager';
import type { DrawingObject, PersistAction, RemoteCommitAction } from '../../chart/drawings/model';
import { managersOf } from '../../chart/drawings/remote';
import {
  clearSymbolDrawings,
  deleteDrawing,
  listDrawings,
  reorderDrawings,
  upsertDrawing,
  upsertDrawingsBatch,
} from '../../core/commands';
import { enqueueDrawingWrite } from '../../core/drawingQueue';
import type { StoredDrawing } from '../../core/types';

/** The commit another pane of this window learns from a write that succeeded here. */
export function commitOf(action: PersistAction): { symbolId: string; action: RemoteCommitAction } {
  switch (action.type) {
    case 'UPSERT':
      return {
        symbolId: action.drawing.symbolId,
        action: { kind: 'Upsert', drawing: action.drawing },
      };
    case 'DELETE':
      return {
        symbolId: action.symbolId,
        action: { kind: 'Delete', drawingId: action.drawingId, revision: action.revision },
      };
    case 'REORDER':
      return {
        symbolId: action.symbolId,
        action: { kind: 'Reorder', orderedIds: action.orderedIds },
      };
    case 'CLEAR_SYMBOL':
      return {
        symbolId: action.symbolId,
        action: { kind: 'ClearSymbol', revisions: action.revisions },
      };
    case 'BATCH_RESTORE':
      return {
        symbolId: action.drawings[0]?.symbolId ?? '',
        action: { kind: 'BatchUpsert', drawings: action.drawings },
      };
  }
}

const stored = (d: DrawingObject) => d as unknown as StoredDrawing;

/** Writes one action through the core. */
export async function writeAction(action: PersistAction, windowId: string): Promise<void> {
  switch (action.type) {
    case 'UPSERT':
      return upsertDrawing(
        stored(action.drawing),
        windowId,
        action.expectedRevision,
        action.restore,
      );
    case 'DELETE':
      return deleteDrawing(action.drawingId, action.symbolId, windowId, action.revision);
    case 'REORDER':
      return reorderDrawings(action.symbolId, action.orderedIds, windowId);
    case 'CLEAR_SYMBOL':
      return clearSymbolDrawings(action.symbolId, windowId, action.revisions);
    case 'BATCH_RESTORE':
      await upsertDrawingsBatch(action.drawings.map(stored), windowId);
  }
}

export interface DrawingWriterDeps {
  windowId: string;
  manager: DrawingManager;
  /** The pane's symbol now (null once it is gone). */
  symbolId(): string | null;
  toast(text: string): void;
  text(key: string, params?: Record<string, string>): string;
}

export class DrawingWriter {
  /** Bumped when the pane moves on: a reload started before does not reach the pane. */
  private moves = 0;
  /** Per symbol, bumped by a failed write: the writes queued before it do nothing. */
  private readonly failures = new Map<string, number>();

  constructor(private readonly deps: DrawingWriterDeps) {}

  /** The pane moved on (another symbol, or closed): its queued writes still reach the core. */
  moveOn(): void {
    this.moves++;
  }

  private epoch(symbolId: string): number {
    return this.failures.get(symbolId) ?? 0;
  }

  /** Returns the queue's promise for this write (settled whether it failed or not). */
  persist(symbolId: string, action: PersistAction): Promise<void> {
    const epoch = this.epoch(symbolId);
    return enqueueDrawingWrite(
      symbolId,
      async () => {
        if (epoch !== this.epoch(symbolId)) return;
        await writeAction(action, this.deps.windowId);
        const commit = commitOf(action);
        for (const m of managersOf(commit.symbolId))
          if (m !== this.deps.manager) m.applyRemoteCommit(commit.symbolId, commit.action);
      },
      (err) => this.failed(symbolId, epoch, err),
    );
  }

  private failed(symbolId: string, epoch: number, err: unknown): void {
    if (epoch !== this.epoch(symbolId)) return;
    this.failures.set(symbolId, epoch + 1);
    const msg = err instanceof Error ? err.message : String(err);
    this.deps.toast(this.deps.text('toast.drawingSaveFailed', { err: msg }));
    if (this.deps.symbolId() !== symbolId) return;
    const moves = this.moves;
    const current = () =>
      moves === this.moves &&
      epoch + 1 === this.epoch(symbolId) &&
      this.deps.symbolId() === symbolId;
    void listDrawings(symbolId)
      .then((list) => {
        if (current()) this.deps.manager.loadDrawings(list);
      })
      .catch(() => {});
  }
}
