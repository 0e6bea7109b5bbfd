// What the drawing views use of a pane's drawing manager: its state snapshot with the change
// subscription, and the operations of the toolbar, the floating bar, the context menu, the
// object tree and the settings dialog. The shell hands the active pane's manager to the views
// through this port; with none attached the views show their tools disabled.

import type { DrawingManager } from '../../chart/drawingEngine';

export type DrawingManagerPort = Pick<
  DrawingManager,
  | 'getState'
  | 'subscribe'
  | 'setActiveTool'
  | 'undo'
  | 'redo'
  | 'setHideAll'
  | 'clearAll'
  | 'setKeepDrawing'
  | 'setLockAll'
  | 'setEraseMode'
  | 'select'
  | 'update'
  | 'delete'
  | 'reorder'
  | 'setSettingsPreview'
  | 'cancel'
  | 'priceBasisReady'
  | 'currentAdjustment'
  | 'currentSymbol'
  | 'currentTimeframe'
>;

export type {
  DrawingManagerSnapshot as DrawingViewState,
  DrawingUpdate,
  UpdateOptions,
  DrawingObject,
  DrawingStyle,
  DrawingKind,
} from '../../chart/drawingEngine';
