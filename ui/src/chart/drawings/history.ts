// The undo history of one drawing manager: bounded steps, a new step clears redo, and update
// steps of one drawing with the same coalesce key merge when they come within 450 ms of the
// previous one (a colour slider dragged in the settings dialog is one step).

export interface HistoryStep {
  label: string;
  /** Applies the step again (redo). */
  redo(): void;
  undo(): void;
  /** Set on update steps that may merge with the next one. */
  coalesce?: { drawingId: string; key: string; at: number };
  /** Merges a later step of the same key into this one (keeps this one's undo). */
  absorb?(later: HistoryStep): void;
}

export const HISTORY_LIMIT = 100;
export const COALESCE_MS = 450;

export class DrawingHistory {
  private done: HistoryStep[] = [];
  private undone: HistoryStep[] = [];
  readonly limit: number;

  constructor(limit = HISTORY_LIMIT) {
    this.limit = Math.max(10, limit);
  }

  /** Records an executed step; merges it into the last one when both coalesce. */
  push(step: HistoryStep): void {
    this.undone = [];
    const last = this.done[this.done.length - 1];
    const a = last?.coalesce;
    const b = step.coalesce;
    if (
      last &&
      a &&
      b &&
      a.drawingId === b.drawingId &&
      a.key === b.key &&
      b.at - a.at >= 0 &&
      b.at - a.at <= COALESCE_MS &&
      last.absorb
    ) {
      last.absorb(step);
      a.at = b.at;
      return;
    }
    this.done.push(step);
    if (this.done.length > this.limit) this.done.splice(0, this.done.length - this.limit);
  }

  /** The step to undo (moved to redo), or null. */
  takeUndo(): HistoryStep | null {
    const step = this.done.pop() ?? null;
    if (step) {
      if (step.coalesce) step.coalesce = undefined;
      this.undone.push(step);
    }
    return step;
  }

  takeRedo(): HistoryStep | null {
    const step = this.undone.pop() ?? null;
    if (step) this.done.push(step);
    return step;
  }

  clear(): void {
    this.done = [];
    this.undone = [];
  }

  get canUndo(): boolean {
    return this.done.length > 0;
  }
  get canRedo(): boolean {
    return this.undone.length > 0;
  }
  get undoLabel(): string | null {
    return this.done[this.done.length - 1]?.label ?? null;
  }
  get redoLabel(): string | null {
    return this.undone[this.undone.length - 1]?.label ?? null;
  }
  get size(): number {
    return this.done.length;
  }
}
