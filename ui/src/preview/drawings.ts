// Drawings of the browser preview: one local-storage value per symbol, each
// change under the named lock of its key, with revision checks like the core's.

import { postSyncEvent, withLock, writeJsonStrict } from './browserStore';
import { KEYS } from './stores';
import type { StoredDrawing } from '../core/types';

export type { StoredDrawing } from '../core/types';

interface DrawingsValue {
  drawings: StoredDrawing[];
  deleted: Record<string, number>;
}

const keyOf = (symbolId: string) => `${KEYS.drawingsPrefix}${symbolId}`;

/** Reads a symbol's drawings; an unreadable value fails the operation. */
function readValue(symbolId: string): DrawingsValue {
  const text = localStorage.getItem(keyOf(symbolId));
  if (text === null) return { drawings: [], deleted: {} };
  const parsed = JSON.parse(text) as unknown;
  if (Array.isArray(parsed)) return { drawings: parsed as StoredDrawing[], deleted: {} };
  if (
    typeof parsed === 'object' &&
    parsed !== null &&
    Array.isArray((parsed as DrawingsValue).drawings)
  ) {
    const v = parsed as DrawingsValue;
    return { drawings: v.drawings, deleted: { ...(v.deleted ?? {}) } };
  }
  throw new Error(`Unreadable drawings for ${symbolId}`);
}

const conflict = (id: string) => new Error(`Drawing revision conflict: ${id}`);

type Action = Record<string, unknown> & { kind: string };

async function change<T>(
  symbolId: string,
  sourceWindowId: string | undefined,
  apply: (value: DrawingsValue) => { result: T; action: Action | null },
): Promise<T> {
  return withLock(keyOf(symbolId), () => {
    const value = readValue(symbolId);
    const { result, action } = apply(value);
    if (action) {
      writeJsonStrict(keyOf(symbolId), value);
      postSyncEvent({
        type: 'DrawingCommitted',
        sourceWindowId: sourceWindowId ?? '',
        symbolId,
        action,
        sentAtMs: Date.now(),
      });
    }
    return result;
  });
}

function applyUpsert(
  value: DrawingsValue,
  drawing: StoredDrawing,
  expectedRevision: number | null | undefined,
  restore: boolean,
): boolean {
  const at = value.drawings.findIndex((d) => d.id === drawing.id);
  const stored = at >= 0 ? value.drawings[at] : undefined;
  if (
    stored &&
    stored.revision === drawing.revision &&
    JSON.stringify(stored) === JSON.stringify(drawing)
  ) {
    return false;
  }
  const deletedRevision = value.deleted[drawing.id];
  const current = stored ? stored.revision : (deletedRevision ?? 0);
  if (expectedRevision !== undefined && expectedRevision !== null && expectedRevision !== current)
    throw conflict(drawing.id);
  if (stored && (restore || !(drawing.revision > stored.revision))) throw conflict(drawing.id);
  if (
    !stored &&
    deletedRevision !== undefined &&
    (!restore || !(drawing.revision > deletedRevision))
  ) {
    throw conflict(drawing.id);
  }
  if (at >= 0) value.drawings[at] = drawing;
  else value.drawings.push(drawing);
  delete value.deleted[drawing.id];
  return true;
}

export const previewDrawings = {
  list: async (symbolId: string): Promise<StoredDrawing[]> => readValue(symbolId).drawings,

  upsert: (
    drawing: StoredDrawing,
    sourceWindowId?: string,
    expectedRevision?: number | null,
    restore = false,
  ) =>
    change(drawing.symbolId, sourceWindowId, (value) => {
      const changed = applyUpsert(value, drawing, expectedRevision, restore);
      return { result: drawing, action: changed ? { kind: 'Upsert', drawing } : null };
    }),

  upsertBatch: async (drawings: StoredDrawing[], sourceWindowId?: string): Promise<number> => {
    if (drawings.length === 0) return 0;
    const symbolId = drawings[0].symbolId;
    if (drawings.some((d) => d.symbolId !== symbolId))
      throw new Error('Drawing batch spans multiple symbols');
    return change(symbolId, sourceWindowId, (value) => {
      for (const d of drawings) applyUpsert(value, d, undefined, true);
      return { result: drawings.length, action: { kind: 'BatchUpsert', drawings } };
    });
  },

  reorder: async (
    symbolId: string,
    orderedIds: string[],
    sourceWindowId?: string,
  ): Promise<void> => {
    if (orderedIds.length === 0) return;
    return change(symbolId, sourceWindowId, (value) => {
      const rank = new Map(orderedIds.map((id, i) => [id, i]));
      const place = (d: StoredDrawing) => rank.get(d.id) ?? orderedIds.length;
      value.drawings = value.drawings
        .map((d, i) => ({ d, i }))
        .sort((a, b) => place(a.d) - place(b.d) || a.i - b.i)
        .map((x) => x.d);
      return { result: undefined, action: { kind: 'Reorder', orderedIds } };
    });
  },

  remove: (
    drawingId: string,
    symbolId: string,
    sourceWindowId?: string,
    expectedRevision?: number | null,
  ) =>
    change(symbolId, sourceWindowId, (value) => {
      const at = value.drawings.findIndex((d) => d.id === drawingId);
      const stored = at >= 0 ? value.drawings[at] : undefined;
      if (
        expectedRevision !== undefined &&
        expectedRevision !== null &&
        stored?.revision !== expectedRevision
      ) {
        throw conflict(drawingId);
      }
      if (!stored) return { result: undefined, action: null };
      value.deleted[drawingId] = stored.revision;
      value.drawings.splice(at, 1);
      return {
        result: undefined,
        action: { kind: 'Delete', drawingId, revision: stored.revision },
      };
    }),

  clear: (
    symbolId: string,
    sourceWindowId?: string,
    expectedRevisions?: Record<string, number> | null,
  ) =>
    change(symbolId, sourceWindowId, (value) => {
      if (expectedRevisions) {
        const keys = Object.keys(expectedRevisions);
        const exact =
          keys.length === value.drawings.length &&
          value.drawings.every((d) => expectedRevisions[d.id] === d.revision);
        if (!exact) throw conflict(symbolId);
      }
      const revisions: Record<string, number> = {};
      for (const d of value.drawings) {
        value.deleted[d.id] = d.revision;
        revisions[d.id] = d.revision;
      }
      const count = value.drawings.length;
      value.drawings = [];
      return { result: count, action: { kind: 'ClearSymbol', revisions } };
    }),
};
