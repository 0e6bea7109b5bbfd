// What a manager takes from other panes and windows of its symbol: previews of drawings being
// edited there, and committed changes. Older revisions are ignored, so late echoes never undo
// newer local edits.

import { readDrawing, type DrawingObject, type RemoteCommitAction } from './model';

export interface RemoteContext {
  drawings: readonly DrawingObject[];
  /** The highest revision seen per drawing id. */
  seen: ReadonlyMap<string, number>;
  deletedLocally: Set<string>;
  draggedId: string | null;
  noteRevision(id: string, revision: number): void;
}

/** A preview is shown unless the local drawing is dragged, locked, newer, or deleted here. */
export function previewAllowed(ctx: RemoteContext, d: DrawingObject): boolean {
  if (ctx.draggedId === d.id || ctx.deletedLocally.has(d.id)) return false;
  const local = ctx.drawings.find((x) => x.id === d.id);
  return !local || (!local.locked && local.revision <= d.revision);
}

export interface CommitResult {
  changed: boolean;
  drawings: DrawingObject[];
  /** Ids whose drawing was replaced, added or removed. */
  touched: string[];
}

function upsert(ctx: RemoteContext, list: DrawingObject[], raw: unknown, touched: string[]) {
  const d = readDrawing(raw);
  if (!d) return list;
  const at = list.findIndex((x) => x.id === d.id);
  if (at >= 0) {
    if (d.revision < list[at].revision) return list;
    list = [...list];
    list[at] = d;
  } else {
    if (d.revision <= (ctx.seen.get(d.id) ?? 0)) return list;
    list = [...list, d];
  }
  ctx.noteRevision(d.id, d.revision);
  ctx.deletedLocally.delete(d.id);
  touched.push(d.id);
  return list;
}

function remove(
  ctx: RemoteContext,
  list: DrawingObject[],
  id: string,
  revision: number | null | undefined,
  touched: string[],
) {
  const has = typeof revision === 'number';
  if (has && (ctx.seen.get(id) ?? 0) > revision) return list;
  if (has) ctx.noteRevision(id, revision);
  ctx.deletedLocally.add(id);
  if (!list.some((x) => x.id === id)) return list;
  touched.push(id);
  return list.filter((x) => x.id !== id);
}

/** The manager's list after a committed action (unchanged when the action is stale). */
export function applyCommit(ctx: RemoteContext, action: RemoteCommitAction): CommitResult {
  let list = [...ctx.drawings];
  const touched: string[] = [];
  switch (action.kind) {
    case 'Upsert':
      list = upsert(ctx, list, action.drawing, touched);
      break;
    case 'BatchUpsert':
      for (const d of action.drawings ?? []) list = upsert(ctx, list, d, touched);
      break;
    case 'Delete':
      list = remove(ctx, list, action.drawingId, action.revision, touched);
      break;
    case 'ClearSymbol': {
      const revs = action.revisions;
      if (revs)
        for (const [id, rev] of Object.entries(revs)) list = remove(ctx, list, id, rev, touched);
      else for (const d of ctx.drawings) list = remove(ctx, list, d.id, null, touched);
      break;
    }
    case 'Reorder': {
      const rank = new Map(action.orderedIds.map((id, i) => [id, i]));
      const n = action.orderedIds.length;
      const sorted = list
        .map((d, i) => ({ d, i }))
        .sort((a, b) => (rank.get(a.d.id) ?? n) - (rank.get(b.d.id) ?? n) || a.i - b.i)
        .map((x) => x.d);
      const moved = sorted.some((d, i) => d !== list[i]);
      return { changed: moved, drawings: sorted, touched: [] };
    }
  }
  return { changed: touched.length > 0, drawings: list, touched };
}
