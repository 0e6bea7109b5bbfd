// What the drawing views need of a pane's drawing manager: a read-only state snapshot with a
// change subscription, and the operations the toolbar, the floating bar, the context menu, the
// object tree and the settings dialog call. The shell hands the active pane's manager to the
// views through this port; with no manager attached the views show their tools disabled.

export interface DrawingAnchor {
  utcMs: number;
  price: number;
  hfqPrice?: number;
}

export interface VisibilityRange {
  unit: string;
  from: number;
  to: number;
}

export interface DrawingStyleRecord {
  color: string;
  lineWidth: number;
  lineDash?: number[];
  fillColor?: string;
  text?: string;
  visibility?: VisibilityRange[];
  annotation?: Record<string, unknown>;
  position?: Record<string, unknown>;
  measurement?: Record<string, unknown>;
  study?: Record<string, unknown>;
  fib?: Record<string, unknown>;
  vwap?: Record<string, unknown>;
  profile?: Record<string, unknown>;
  rectangle?: Record<string, unknown>;
}

/** The stored drawing record, as the views read and edit it. */
export interface DrawingRecord {
  id: string;
  name?: string;
  symbolId: string;
  kind: string;
  anchors: DrawingAnchor[];
  nativeBasis?: { scale: number; offset: number };
  scaleMode: 'LINEAR' | 'LOG';
  adjBaseline?: number;
  visibleTimeframes: string[];
  style: DrawingStyleRecord;
  locked: boolean;
  hidden: boolean;
  revision: number;
}

/** The members an update may change. */
export interface DrawingPatch {
  name?: string;
  visibleTimeframes?: string[];
  locked?: boolean;
  hidden?: boolean;
  anchors?: DrawingAnchor[];
  style?: Partial<DrawingStyleRecord>;
}

export interface UpdateOptions {
  /** Updates of one drawing with the same key merge into one undo step when close together. */
  coalesceKey?: string;
  /** The update is refused unless the drawing still has this revision. */
  expectedRevision?: number;
}

export interface DrawingViewState {
  symbol: string;
  timeframe: string;
  /** In z-order, the last on top. */
  drawings: readonly DrawingRecord[];
  /** The active tool, or null for the pointer. */
  activeTool: string | null;
  selectedId: string | null;
  canUndo: boolean;
  canRedo: boolean;
  hideAll: boolean;
  keepDrawing: boolean;
  lockAll: boolean;
  eraseMode: boolean;
  /** False while the pane's price basis is not ready: no tool can start. */
  basisReady: boolean;
}

export interface DrawingManagerPort {
  state(): DrawingViewState;
  /** Calls `listener` after every change of the state; returns the unsubscribe. */
  subscribe(listener: () => void): () => void;
  setActiveTool(kind: string | null): void;
  undo(): void;
  redo(): void;
  setHideAll(hide: boolean): void;
  clearAll(): void;
  setKeepDrawing(on: boolean): void;
  setLockAll(on: boolean): void;
  setEraseMode(on: boolean): void;
  select(id: string | null): void;
  /** Whether the update was applied. */
  update(id: string, patch: DrawingPatch, options?: UpdateOptions): boolean;
  /** Whether the drawing was deleted; a locked one stays when `respectLock` is set. */
  remove(id: string, respectLock: boolean): boolean;
  bringToFront(id: string): void;
  sendToBack(id: string): void;
  /** Shows a changed copy of a drawing in its place without storing it; null ends the preview. */
  setSettingsPreview(drawing: DrawingRecord | null): void;
}
