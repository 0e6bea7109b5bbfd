// The drawing manager of one chart pane: the symbol's drawings in z-order, the active tool,
// selection and toggles, the undo history and revisions, and previews and commits from other
// panes. Every change it makes is reported as a persistence action that the pane writes to
// the core; pointer input is routed to it by the pane's drawing plug-in.

import { DrawingHistory, HISTORY_LIMIT, type HistoryStep } from './history';
import { kindSpec } from './kinds';
import {
  cloneDrawing,
  readDrawing,
  type DrawingAdjustment,
  type DrawingKind,
  type DrawingObject,
  type RemoteCommitAction,
} from './model';
import { positionSidesValid } from './positions';
import { applyCommit, previewAllowed, type RemoteContext } from './remoteRules';
import { changesTemplateStyle, followStroke } from './styleRules';
import { applyPatch, sameContent, uuid } from './drawingEdits';
import type {
  DrawingManagerCallbacks,
  DrawingManagerOptions,
  DrawingManagerSnapshot,
  DrawingPointerInput,
  DrawingUpdate,
  HistoryState,
  PointerMods,
  UpdateOptions,
} from './managerTypes';

export type {
  DrawingManagerCallbacks,
  DrawingManagerOptions,
  DrawingManagerSnapshot,
  DrawingPointerInput,
  DrawingUpdate,
  HistoryState,
  PointerMods,
  ToolDefaults,
  UpdateOptions,
} from './managerTypes';
export { sameContent, uuid } from './drawingEdits';
export { kindSpec };

export class DrawingManager {
  private symbolId = '';
  private timeframe = '';
  private adjustment: DrawingAdjustment = 1;
  private basisReady = true;
  private list: DrawingObject[] = [];
  private tool: DrawingKind | null = null;
  private selected: string | null = null;
  private hovered: string | null = null;
  private toggles = { hideAll: false, keepDrawing: false, lockAll: false, eraseMode: false };
  private readonly seen = new Map<string, number>();
  private readonly deletedLocally = new Set<string>();
  private readonly remote = new Map<string, DrawingObject>();
  private settingsPreview: DrawingObject | null = null;
  private readonly history: DrawingHistory;
  private readonly now: () => number;
  readonly newId: () => string;
  private pointer: DrawingPointerInput | null = null;
  private snap: DrawingManagerSnapshot | null = null;
  private listeners = new Set<() => void>();
  /** Bumped on every change; the plug-in keys its picture by it. */
  version = 0;
  private shownMemo: {
    version: number;
    list: readonly DrawingObject[];
    preview: DrawingObject | null;
    shown: DrawingObject[];
  } | null = null;

  constructor(
    readonly callbacks: DrawingManagerCallbacks,
    options: DrawingManagerOptions = {},
  ) {
    this.now = options.now ?? (() => Date.now());
    this.history = new DrawingHistory(options.historyLimit ?? HISTORY_LIMIT);
    this.newId = options.newId ?? uuid;
  }

  // ---- context

  /** A new symbol or timeframe; the adjustment is ready unless `priceBasisReady` is false. */
  setContext(
    symbolId: string,
    timeframe: string,
    adjustment: DrawingAdjustment,
    priceBasisReady = true,
  ): void {
    const moved = symbolId !== this.symbolId;
    this.symbolId = symbolId;
    this.timeframe = timeframe;
    if (moved) {
      this.cancelPointer();
      this.list = [];
      this.seen.clear();
      this.deletedLocally.clear();
      this.remote.clear();
      this.history.clear();
      this.selected = null;
      this.hovered = null;
      this.settingsPreview = null;
    }
    this.setAdjustmentInner(adjustment, priceBasisReady);
    this.emit(moved);
  }

  /** The pane's adjustment scale arrived (or changed): the price basis is ready. */
  setAdjustmentScale(adjustment: DrawingAdjustment): void {
    this.setAdjustmentInner(adjustment, true);
    this.emit(false);
  }

  /** The price basis is being fetched again: nothing is drawn and no tool starts meanwhile. */
  setPriceBasisPending(): void {
    this.cancelPointer();
    this.basisReady = false;
    this.emit(false);
  }

  private setAdjustmentInner(adjustment: DrawingAdjustment, ready: boolean): void {
    const changed = adjustment !== this.adjustment || ready !== this.basisReady;
    if (changed) this.cancelPointer();
    this.adjustment = adjustment;
    this.basisReady = ready;
  }

  get priceBasisReady(): boolean {
    return this.basisReady;
  }
  get currentAdjustment(): DrawingAdjustment {
    return this.adjustment;
  }
  get currentSymbol(): string {
    return this.symbolId;
  }
  get currentTimeframe(): string {
    return this.timeframe;
  }

  /** Replaces the drawings with the symbol's stored ones; unreadable and foreign ones are skipped. */
  loadDrawings(records: readonly unknown[]): void {
    this.cancelPointer();
    const list: DrawingObject[] = [];
    for (const r of records) {
      const d = readDrawing(r);
      if (!d || d.symbolId !== this.symbolId) continue;
      list.push(d);
      this.noteRevision(d.id, d.revision);
    }
    this.list = list;
    this.remote.clear();
    if (this.selected && !list.some((d) => d.id === this.selected)) this.select(null);
    this.emit(true);
  }

  attachPointer(pointer: DrawingPointerInput | null): void {
    this.pointer = pointer;
  }

  // ---- tool and toggles

  /** A tool starts only while the price basis is ready; null returns to the pointer. */
  setActiveTool(kind: DrawingKind | null): boolean {
    if (kind !== null && !this.basisReady) return false;
    this.pointer?.cancelDraft();
    if (kind === this.tool) return true;
    this.tool = kind;
    if (kind) this.toggles.eraseMode = false;
    this.callbacks.toolChanged?.(kind);
    this.emit(false);
    return true;
  }
  get activeTool(): DrawingKind | null {
    return this.tool;
  }

  setHideAll(hide: boolean): void {
    if (hide === this.toggles.hideAll) return;
    this.toggles.hideAll = hide;
    if (hide) this.cancelPointer();
    this.callbacks.hideAllChanged?.(hide);
    this.emit(false);
  }
  setKeepDrawing(on: boolean): void {
    this.toggles.keepDrawing = on;
    this.emit(false);
  }
  setLockAll(on: boolean): void {
    this.toggles.lockAll = on;
    if (on) this.pointer?.cancelDrag();
    this.emit(false);
  }
  setEraseMode(on: boolean): void {
    this.toggles.eraseMode = on;
    if (on) this.setActiveTool(null);
    this.emit(false);
  }
  get flags(): Readonly<typeof this.toggles> {
    return this.toggles;
  }

  select(id: string | null): void {
    if (id !== null && !this.list.some((d) => d.id === id)) id = null;
    if (id === this.selected) return;
    this.selected = id;
    this.callbacks.selectionChanged?.(id);
    this.emit(false);
  }
  setHovered(id: string | null): void {
    if (id === this.hovered) return;
    this.hovered = id;
    this.emit(false);
  }

  // ---- reading

  byId(id: string): DrawingObject | undefined {
    return this.list.find((d) => d.id === id);
  }
  get drawings(): readonly DrawingObject[] {
    return this.list;
  }
  /** The drawings as drawn: remote previews and the settings preview in place. */
  shownDrawings(): DrawingObject[] {
    // asked on every frame of a pan: the same list until the next change
    const memo = this.shownMemo;
    if (
      memo &&
      memo.version === this.version &&
      memo.list === this.list &&
      memo.preview === this.settingsPreview
    )
      return memo.shown;
    const shown = this.shownNow();
    this.shownMemo = {
      version: this.version,
      list: this.list,
      preview: this.settingsPreview,
      shown,
    };
    return shown;
  }

  private shownNow(): DrawingObject[] {
    const out = this.list.map((d) => {
      if (this.settingsPreview?.id === d.id) return this.settingsPreview;
      return this.remote.get(d.id) ?? d;
    });
    for (const [id, d] of this.remote) if (!this.list.some((x) => x.id === id)) out.push(d);
    return out;
  }

  getState(): DrawingManagerSnapshot {
    if (this.snap) return this.snap;
    const busy = this.pointer?.busy();
    this.snap = {
      symbolId: this.symbolId,
      timeframe: this.timeframe,
      drawings: this.list,
      selectedId: this.selected,
      hoveredId: this.hovered,
      activeTool: this.tool,
      ...this.toggles,
      history: this.historyState(),
      priceBasisReady: this.basisReady,
      drafting: busy?.drafting ?? false,
      dragging: busy?.dragging ?? false,
    };
    return this.snap;
  }

  /** Called on every change of the snapshot; returns the unsubscribe. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // ---- revisions

  /** One above the highest revision seen for the id and above the drawing's own. */
  nextRevision(id: string, own = 0): number {
    return Math.max(this.seen.get(id) ?? 0, own) + 1;
  }
  noteRevision(id: string, revision: number): void {
    if (revision > (this.seen.get(id) ?? 0)) this.seen.set(id, revision);
  }
  seenRevision(id: string): number | undefined {
    return this.seen.get(id);
  }

  // ---- changes, each one history step

  /** Adds a finished drawing (a new one or one restored) on top. */
  add(drawing: DrawingObject, label = `Add ${drawing.kind}`): boolean {
    if (this.toggles.lockAll || drawing.symbolId !== this.symbolId) return false;
    if (this.list.some((d) => d.id === drawing.id)) return false;
    const base = cloneDrawing(drawing);
    const insert = () => {
      const prior = this.seen.get(base.id);
      const d = { ...cloneDrawing(base), revision: this.nextRevision(base.id, base.revision - 1) };
      this.noteRevision(d.id, d.revision);
      this.deletedLocally.delete(d.id);
      this.list = [...this.list, d];
      this.callbacks.persist({
        type: 'UPSERT',
        drawing: d,
        expectedRevision: prior ?? null,
        restore: prior !== undefined,
      });
    };
    const remove = () => this.removeInner(base.id);
    insert();
    this.step({ label, redo: insert, undo: remove });
    this.select(base.id);
    return true;
  }

  /** Changes members of a drawing; false when refused or when nothing changed. */
  update(id: string, patch: DrawingUpdate, options: UpdateOptions = {}): boolean {
    if (this.toggles.lockAll) return false;
    const current = this.byId(id);
    if (!current) return false;
    if (options.expectedRevision !== undefined && options.expectedRevision !== current.revision)
      return false;
    if (patch.style) patch = { ...patch, style: followStroke(current, patch.style) };
    const next = applyPatch(current, patch);
    if (sameContent(current, next)) return false;
    if (!positionSidesValid(next)) return false;
    const key = options.coalesceKey;
    const step = this.replaceStep(current, next, options.label ?? `Edit ${current.kind}`);
    if (key) step.coalesce = { drawingId: id, key, at: this.now() };
    step.redo();
    this.step(step);
    if (patch.style && changesTemplateStyle(patch.style)) this.callbacks.styleChanged?.(next, key);
    return true;
  }

  /** One step that swaps a drawing's content between two states (each write a new revision). */
  replaceStep(before: DrawingObject, after: DrawingObject, label: string): HistoryStep {
    const states = { before: cloneDrawing(before), after: cloneDrawing(after) };
    const put = (content: DrawingObject) => {
      const current = this.byId(content.id);
      if (!current) return;
      const d = {
        ...cloneDrawing(content),
        revision: this.nextRevision(content.id, current.revision),
      };
      this.noteRevision(d.id, d.revision);
      this.list = this.list.map((x) => (x.id === d.id ? d : x));
      this.callbacks.persist({
        type: 'UPSERT',
        drawing: d,
        expectedRevision: current.revision,
        restore: false,
      });
    };
    return {
      label,
      redo: () => put(states.after),
      undo: () => put(states.before),
      absorb: (later) => {
        const l = later as HistoryStep & { states?: typeof states };
        if (l.states) states.after = l.states.after;
      },
      ...{ states },
    } as HistoryStep;
  }

  /** Keeps a pointer edit (a move or a resize) as one history step; false when nothing changed. */
  commitEdit(before: DrawingObject, after: DrawingObject, label: string): boolean {
    if (this.toggles.lockAll || !this.byId(before.id)) return false;
    if (sameContent(before, after) || !positionSidesValid(after)) return false;
    const step = this.replaceStep(before, after, label);
    step.redo();
    this.step(step);
    return true;
  }

  /** Deletes a drawing; with `respectLock` a locked one stays. */
  delete(id: string, respectLock = true): boolean {
    if (this.toggles.lockAll) return false;
    const at = this.list.findIndex((d) => d.id === id);
    if (at < 0 || (respectLock && this.list[at].locked)) return false;
    const kept = cloneDrawing(this.list[at]);
    const remove = () => this.removeInner(id);
    const restore = () => this.restoreInner(kept, at);
    remove();
    this.step({ label: `Delete ${kept.kind}`, redo: remove, undo: restore });
    return true;
  }

  /** Moves a drawing to the front (top) or the back. */
  reorder(id: string, to: 'front' | 'back'): boolean {
    if (this.toggles.lockAll) return false;
    const before = this.list.map((d) => d.id);
    const at = before.indexOf(id);
    if (at < 0) return false;
    const kind = this.list[at].kind;
    const after = before.filter((x) => x !== id);
    if (to === 'front') after.push(id);
    else after.unshift(id);
    if (after.every((x, i) => x === before[i])) return false;
    const apply = (ids: string[]) => () => this.orderInner(ids, true);
    apply(after)();
    this.step({ label: `Reorder ${kind}`, redo: apply(after), undo: apply(before) });
    return true;
  }

  /** Removes every drawing of the symbol; undo restores them all in one batch. */
  clearAll(): boolean {
    if (this.toggles.lockAll || this.list.length === 0) return false;
    const kept = this.list.map(cloneDrawing);
    const clear = () => {
      const revisions: Record<string, number> = {};
      for (const d of this.list) {
        revisions[d.id] = d.revision;
        this.deletedLocally.add(d.id);
      }
      this.list = [];
      this.select(null);
      this.callbacks.persist({ type: 'CLEAR_SYMBOL', symbolId: this.symbolId, revisions });
    };
    const restore = () => {
      const back = kept.map((d) => ({
        ...cloneDrawing(d),
        revision: this.nextRevision(d.id, d.revision),
      }));
      for (const d of back) {
        this.noteRevision(d.id, d.revision);
        this.deletedLocally.delete(d.id);
      }
      this.list = back;
      this.callbacks.persist({ type: 'BATCH_RESTORE', drawings: back });
    };
    this.cancelPointer();
    clear();
    this.step({ label: 'Clear All Drawings', redo: clear, undo: restore });
    return true;
  }

  undo(): boolean {
    return this.travel(() => this.history.takeUndo(), 'undo');
  }

  redo(): boolean {
    return this.travel(() => this.history.takeRedo(), 'redo');
  }

  /** One step back or forward: refused during a drag; drops the draft and remote previews. */
  private travel<S extends { undo(): void; redo(): void }>(
    take: () => S | null | undefined,
    run: 'undo' | 'redo',
  ): boolean {
    if (this.pointer?.busy().dragging) return false;
    this.pointer?.cancelDraft();
    const step = take();
    if (!step) return false;
    this.remote.clear();
    step[run]();
    this.afterHistory();
    return true;
  }

  /** Escape: the drag, else the draft, else the tool, else the selection; false when none. */
  cancel(): boolean {
    if (this.pointer?.cancelDrag()) return this.emitTrue();
    if (this.pointer?.cancelDraft()) return this.emitTrue();
    if (this.tool !== null) return this.setActiveTool(null);
    if (this.selected !== null) {
      this.select(null);
      return true;
    }
    return false;
  }

  finishPath(): boolean {
    return this.pointer?.finishPath() ?? false;
  }

  // ---- pointer (routed by the plug-in)

  pointerDown(x: number, y: number, mods: PointerMods = {}): boolean {
    return this.pointer?.pointerDown(x, y, mods) ?? false;
  }
  pointerMove(x: number, y: number, mods: PointerMods = {}): void {
    this.pointer?.pointerMove(x, y, mods);
  }
  pointerUp(x: number, y: number, mods: PointerMods = {}): void {
    this.pointer?.pointerUp(x, y, mods);
  }
  pointerLeave(): void {
    this.pointer?.pointerLeave();
  }
  doubleClick(x: number, y: number): boolean {
    return this.pointer?.doubleClick(x, y) ?? false;
  }
  contextMenu(x: number, y: number, clientX: number, clientY: number): boolean {
    return this.pointer?.contextMenu(x, y, clientX, clientY) ?? false;
  }

  // ---- other panes

  /** Shows another pane's in-progress copy, unless the rules keep the local one. */
  applyRemotePreview(drawing: unknown): boolean {
    const d = readDrawing(drawing);
    if (!d || d.symbolId !== this.symbolId) return false;
    if (!previewAllowed(this.remoteContext(), d)) return false;
    this.remote.set(d.id, d);
    this.emit(false);
    return true;
  }

  clearRemotePreview(drawingId: string): void {
    if (this.remote.delete(drawingId)) this.emit(false);
  }

  /** Applies a committed change of another pane or window. */
  applyRemoteCommit(symbolId: string, action: RemoteCommitAction): boolean {
    if (symbolId !== this.symbolId) return false;
    const ctx = this.remoteContext();
    const result = applyCommit(ctx, action);
    if (!result.changed) return false;
    this.list = result.drawings;
    for (const id of result.touched) this.remote.delete(id);
    const dragged = this.pointer?.busy().draggedId;
    if (dragged && result.touched.includes(dragged)) {
      const d = this.byId(dragged);
      if (!d || d.locked) this.pointer?.cancelDrag();
    }
    if (this.selected && !this.byId(this.selected)) this.select(null);
    this.emit(true);
    return true;
  }

  /** The settings dialog's unsaved copy, drawn in place of the drawing; null ends it. */
  setSettingsPreview(drawing: DrawingObject | null): void {
    this.settingsPreview = drawing ? cloneDrawing(drawing) : null;
    this.emit(false);
  }

  // ---- inner

  private remoteContext(): RemoteContext {
    return {
      drawings: this.list,
      seen: this.seen,
      deletedLocally: this.deletedLocally,
      draggedId: this.pointer?.busy().draggedId ?? null,
      noteRevision: (id, rev) => this.noteRevision(id, rev),
    };
  }

  private removeInner(id: string): void {
    const d = this.byId(id);
    if (!d) return;
    this.list = this.list.filter((x) => x.id !== id);
    this.deletedLocally.add(id);
    if (this.selected === id) this.select(null);
    this.callbacks.persist({
      type: 'DELETE',
      symbolId: this.symbolId,
      drawingId: id,
      revision: d.revision,
    });
  }

  private restoreInner(kept: DrawingObject, at: number): void {
    const prior = this.seen.get(kept.id);
    const d = { ...cloneDrawing(kept), revision: this.nextRevision(kept.id, kept.revision) };
    this.noteRevision(d.id, d.revision);
    this.deletedLocally.delete(d.id);
    const list = [...this.list];
    list.splice(Math.min(at, list.length), 0, d);
    this.list = list;
    this.callbacks.persist({
      type: 'UPSERT',
      drawing: d,
      expectedRevision: prior ?? null,
      restore: true,
    });
    this.orderInner(
      list.map((x) => x.id),
      true,
    );
  }

  private orderInner(ids: string[], persist: boolean): void {
    const rank = new Map(ids.map((id, i) => [id, i]));
    this.list = [...this.list].sort(
      (a, b) => (rank.get(a.id) ?? ids.length) - (rank.get(b.id) ?? ids.length),
    );
    if (persist)
      this.callbacks.persist({
        type: 'REORDER',
        symbolId: this.symbolId,
        orderedIds: this.list.map((d) => d.id),
      });
  }

  /** Records an executed step. */
  step(step: HistoryStep): void {
    this.history.push(step);
    this.afterHistory();
  }

  private afterHistory(): void {
    this.callbacks.historyChanged?.(this.historyState());
    this.emit(true);
  }

  private historyState(): HistoryState {
    const h = this.history;
    return {
      canUndo: h.canUndo,
      canRedo: h.canRedo,
      undoLabel: h.undoLabel,
      redoLabel: h.redoLabel,
    };
  }

  private cancelPointer(): void {
    this.pointer?.cancelDrag();
    this.pointer?.cancelDraft();
  }

  private emitTrue(): boolean {
    this.emit(false);
    return true;
  }

  /** Marks the snapshot stale and tells the listeners (and the list, when it changed). */
  emit(listChanged: boolean): void {
    this.version++;
    this.snap = null;
    if (listChanged) this.callbacks.listChanged?.(this.list);
    this.callbacks.changed?.();
    for (const l of this.listeners) l();
  }
}
