// The drawing events of the sync bus as the core sends them to every other window: a pane's
// live preview of a drawing being edited, its withdrawal, and a committed change of a symbol's
// stored drawings. `readDrawingSyncEvent` checks an event's members before the drawing layer
// sees it.

import type { StoredDrawing } from '../core/types';

export interface DrawingPreviewEvent {
  type: 'DrawingPreview';
  sourceWindowId: string;
  sourcePaneId: string;
  /** The drawing's own symbol. */
  symbolId: string;
  drawing: StoredDrawing;
  sentAtMs: number;
}

export interface DrawingPreviewClearedEvent {
  type: 'DrawingPreviewCleared';
  sourceWindowId: string;
  sourcePaneId: string;
  symbolId: string;
  drawingId: string;
}

/** What a committed change did to the symbol's drawings. */
export type DrawingSyncAction =
  | { kind: 'Upsert'; drawing: StoredDrawing }
  | { kind: 'BatchUpsert'; drawings: StoredDrawing[] }
  /** `revision`: the revision the deletion expected, when it named one. */
  | { kind: 'Delete'; drawingId: string; revision?: number }
  | { kind: 'Reorder'; orderedIds: string[] }
  /** `revisions`: the expected revision of each drawing, when the clear named them. */
  | { kind: 'ClearSymbol'; revisions?: Record<string, number> };

export interface DrawingCommittedEvent {
  type: 'DrawingCommitted';
  sourceWindowId: string;
  symbolId: string;
  action: DrawingSyncAction;
  sentAtMs: number;
}

export type DrawingSyncEvent =
  DrawingPreviewEvent | DrawingPreviewClearedEvent | DrawingCommittedEvent;

/** What the drawing layer attaches to a window's sync coordinator; each member is optional. */
export interface DrawingSyncHandlers {
  preview?(event: DrawingPreviewEvent): void;
  previewCleared?(event: DrawingPreviewClearedEvent): void;
  committed?(event: DrawingCommittedEvent): void;
}

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isTexts = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

function isDrawing(v: unknown): v is StoredDrawing {
  return isObject(v) && isText(v.id) && isText(v.symbolId) && isNumber(v.revision);
}

function readAction(v: unknown): DrawingSyncAction | null {
  if (!isObject(v)) return null;
  switch (v.kind) {
    case 'Upsert':
      return isDrawing(v.drawing) ? { kind: 'Upsert', drawing: v.drawing } : null;
    case 'BatchUpsert':
      return Array.isArray(v.drawings) && v.drawings.every(isDrawing)
        ? { kind: 'BatchUpsert', drawings: v.drawings }
        : null;
    case 'Delete':
      if (!isText(v.drawingId) || (v.revision != null && !isNumber(v.revision))) return null;
      return v.revision == null
        ? { kind: 'Delete', drawingId: v.drawingId }
        : { kind: 'Delete', drawingId: v.drawingId, revision: v.revision };
    case 'Reorder':
      return isTexts(v.orderedIds) ? { kind: 'Reorder', orderedIds: v.orderedIds } : null;
    case 'ClearSymbol': {
      if (v.revisions == null) return { kind: 'ClearSymbol' };
      const r = v.revisions;
      return isObject(r) && Object.values(r).every(isNumber)
        ? { kind: 'ClearSymbol', revisions: r as Record<string, number> }
        : null;
    }
    default:
      return null;
  }
}

/**
 * The event as its type, when it is one of the three drawing events with every member it needs;
 * null for any other event and for a drawing event that lacks a member or has one of the wrong
 * kind.
 */
export function readDrawingSyncEvent(e: Json): DrawingSyncEvent | null {
  if (!isText(e.sourceWindowId) || !isText(e.symbolId)) return null;
  const base = { sourceWindowId: e.sourceWindowId, symbolId: e.symbolId };
  switch (e.type) {
    case 'DrawingPreview':
      return isText(e.sourcePaneId) && isDrawing(e.drawing) && isNumber(e.sentAtMs)
        ? {
            type: 'DrawingPreview',
            ...base,
            sourcePaneId: e.sourcePaneId,
            drawing: e.drawing,
            sentAtMs: e.sentAtMs,
          }
        : null;
    case 'DrawingPreviewCleared':
      return isText(e.sourcePaneId) && isText(e.drawingId)
        ? {
            type: 'DrawingPreviewCleared',
            ...base,
            sourcePaneId: e.sourcePaneId,
            drawingId: e.drawingId,
          }
        : null;
    case 'DrawingCommitted': {
      const action = readAction(e.action);
      return action && isNumber(e.sentAtMs)
        ? { type: 'DrawingCommitted', ...base, action, sentAtMs: e.sentAtMs }
        : null;
    }
    default:
      return null;
  }
}

/** Hands a drawing event to the members of `handlers` that take it. */
export function deliverDrawingEvent(event: DrawingSyncEvent, handlers: DrawingSyncHandlers): void {
  switch (event.type) {
    case 'DrawingPreview':
      return handlers.preview?.(event);
    case 'DrawingPreviewCleared':
      return handlers.previewCleared?.(event);
    case 'DrawingCommitted':
      return handlers.committed?.(event);
  }
}
