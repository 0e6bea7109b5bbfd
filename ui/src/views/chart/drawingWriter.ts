// The drawing writes of one pane: each action goes through the per-symbol write queue, in
// order. When a write fails, the pane's later writes of that generation do nothing, the
// symbol's drawings are listed again and reloaded (unless the pane moved on) and the failure
// is shown; after a write succeeds, the other panes of the window showing the symbol apply it.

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
  private gen = 0;

  constructor(private readonly deps: DrawingWriterDeps) {}

  /** The pane moved on (another symbol, or closed): queued writes of before do nothing. */
  moveOn(): void {
    this.gen++;
  }

  /** Returns the queue's promise for this write (settled whether it failed or not). */
  persist(symbolId: string, action: PersistAction): Promise<void> {
    const gen = this.gen;
    return enqueueDrawingWrite(
      symbolId,
      async () => {
        if (gen !== this.gen) return;
        await writeAction(action, this.deps.windowId);
        const commit = commitOf(action);
        for (const m of managersOf(commit.symbolId))
          if (m !== this.deps.manager) m.applyRemoteCommit(commit.symbolId, commit.action);
      },
      (err) => this.failed(symbolId, gen, err),
    );
  }

  private failed(symbolId: string, gen: number, err: unknown): void {
    if (gen !== this.gen) return;
    this.gen++;
    const msg = err instanceof Error ? err.message : String(err);
    this.deps.toast(this.deps.text('toast.drawingSaveFailed', { err: msg }));
    if (this.deps.symbolId() !== symbolId) return;
    const reloadGen = this.gen;
    void listDrawings(symbolId)
      .then((list) => {
        if (reloadGen === this.gen && this.deps.symbolId() === symbolId)
          this.deps.manager.loadDrawings(list);
      })
      .catch(() => {});
  }
}
