// The drawing manager's surface types: the pane's callbacks, the members an update may change,
// the read-only state snapshot and the pointer side.

import type {
  DrawingKind,
  DrawingObject,
  DrawingStyle,
  LogicalAnchor,
  PersistAction,
} from './model';

/** What a new drawing of a kind starts with (the kind's default template), or null. */
export interface ToolDefaults {
  style: DrawingStyle;
  visibleTimeframes: string[];
}

/** The pane's side of the manager. Every member is optional but `persist`. */
export interface DrawingManagerCallbacks {
  toolDefaults?(kind: DrawingKind): ToolDefaults | null;
  /** A copy of a drawing while it is dragged (for other panes). */
  previewChanged?(drawing: DrawingObject): void;
  previewEnded?(drawingId: string): void;
  persist(action: PersistAction): void;
  listChanged?(drawings: readonly DrawingObject[]): void;
  selectionChanged?(drawingId: string | null): void;
  toolChanged?(tool: DrawingKind | null): void;
  historyChanged?(history: HistoryState): void;
  hideAllChanged?(hideAll: boolean): void;
  contextMenu?(clientX: number, clientY: number, drawing: DrawingObject | null): void;
  requestEdit?(drawing: DrawingObject): void;
  /** Anything in the snapshot changed (the plug-in redraws). */
  changed?(): void;
  /** The user changed a style member the kind's default template follows. */
  styleChanged?(drawing: DrawingObject, coalesceKey: string | undefined): void;
}

export interface HistoryState {
  canUndo: boolean;
  canRedo: boolean;
  undoLabel: string | null;
  redoLabel: string | null;
}

/** Members an update may change. */
export interface DrawingUpdate {
  name?: string | null;
  visibleTimeframes?: string[];
  locked?: boolean;
  hidden?: boolean;
  anchors?: LogicalAnchor[];
  style?: Partial<DrawingStyle>;
}

export interface UpdateOptions {
  /** Updates of one drawing with the same key within 450 ms form one undo step. */
  coalesceKey?: string;
  /** Refused unless the drawing still has this revision. */
  expectedRevision?: number;
  /** The history label (default "Edit " + kind). */
  label?: string;
}

/** The read-only picture of the manager the views and the plug-in read. */
export interface DrawingManagerSnapshot {
  symbolId: string;
  timeframe: string;
  /** In z-order, last on top; remote previews and the settings preview are not applied. */
  drawings: readonly DrawingObject[];
  selectedId: string | null;
  hoveredId: string | null;
  activeTool: DrawingKind | null;
  hideAll: boolean;
  keepDrawing: boolean;
  lockAll: boolean;
  eraseMode: boolean;
  history: HistoryState;
  priceBasisReady: boolean;
  /** A drawing is being placed. */
  drafting: boolean;
  /** A drawing is being dragged. */
  dragging: boolean;
}

export interface DrawingManagerOptions {
  /** Milliseconds for coalescing; injected by tests. */
  now?: () => number;
  historyLimit?: number;
  /** New drawing ids. */
  newId?: () => string;
}

/** Pointer modifiers the manager reads. */
export interface PointerMods {
  shift?: boolean;
  button?: number;
  clientX?: number;
  clientY?: number;
}

/** The pointer side, filled in by the interaction module. */
export interface DrawingPointerInput {
  pointerDown(x: number, y: number, mods: PointerMods): boolean;
  pointerMove(x: number, y: number, mods: PointerMods): void;
  pointerUp(x: number, y: number, mods: PointerMods): void;
  pointerLeave(): void;
  doubleClick(x: number, y: number): boolean;
  contextMenu(x: number, y: number, clientX: number, clientY: number): boolean;
  /** Ends a drag or draft without keeping it; true when there was one. */
  cancelDrag(): boolean;
  cancelDraft(): boolean;
  finishPath(): boolean;
  busy(): { dragging: boolean; drafting: boolean; draggedId: string | null };
}
