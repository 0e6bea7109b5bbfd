// The live panes' drawing managers by symbol, so that previews and commits arriving on the
// sync bus reach every pane that shows the symbol.

import type { DrawingManager, RemoteCommitAction } from '../chart/drawingEngine';

const bySymbol = new Map<string, Set<DrawingManager>>();

/** Registers a pane's manager for a symbol; returns the unregister. */
export function registerDrawingManager(symbolId: string, manager: DrawingManager): () => void {
  let set = bySymbol.get(symbolId);
  if (!set) bySymbol.set(symbolId, (set = new Set()));
  set.add(manager);
  return () => {
    const s = bySymbol.get(symbolId);
    s?.delete(manager);
    if (s && s.size === 0) bySymbol.delete(symbolId);
  };
}

export function managersOf(symbolId: string): DrawingManager[] {
  return [...(bySymbol.get(symbolId) ?? [])];
}

/** "DrawingPreview": shown by every pane of the symbol except the sender. */
export function routeDrawingPreview(
  event: { symbolId: string; drawing: unknown; sourcePaneId?: string },
  ownPaneOf?: (m: DrawingManager) => string,
): void {
  for (const m of managersOf(event.symbolId)) {
    if (event.sourcePaneId && ownPaneOf?.(m) === event.sourcePaneId) continue;
    m.applyRemotePreview(event.drawing);
  }
}

/** "DrawingPreviewCleared". */
export function routeDrawingPreviewCleared(event: { symbolId: string; drawingId: string }): void {
  for (const m of managersOf(event.symbolId)) m.clearRemotePreview(event.drawingId);
}

/** "DrawingCommitted". */
export function routeDrawingCommitted(event: { symbolId: string; action: unknown }): void {
  const action = event.action as RemoteCommitAction | null;
  if (!action || typeof action !== 'object' || typeof action.kind !== 'string') return;
  for (const m of managersOf(event.symbolId)) m.applyRemoteCommit(event.symbolId, action);
}
