// Plain edits of drawing records: applying an update, comparing content, new ids.

import { cloneDrawing, type DrawingObject, type DrawingStyle } from './model';
import type { DrawingUpdate } from './managerTypes';

/** A random (version 4) UUID; also where the page is not a secure context. */
export function uuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function applyPatch(d: DrawingObject, patch: DrawingUpdate): DrawingObject {
  const next = cloneDrawing(d);
  if (patch.name !== undefined) {
    if (patch.name === null || patch.name === '') delete next.name;
    else next.name = patch.name;
  }
  if (patch.visibleTimeframes) next.visibleTimeframes = [...patch.visibleTimeframes];
  if (patch.locked !== undefined) next.locked = patch.locked;
  if (patch.hidden !== undefined) next.hidden = patch.hidden;
  if (patch.anchors) next.anchors = patch.anchors.map((a) => ({ ...a }));
  if (patch.style) {
    const style = { ...next.style, ...structuredClone(patch.style) } as Record<string, unknown>;
    for (const k of Object.keys(style)) if (style[k] === undefined) delete style[k];
    next.style = style as unknown as DrawingStyle;
  }
  return next;
}

/** Equal apart from the revision. */
export function sameContent(a: DrawingObject, b: DrawingObject): boolean {
  return JSON.stringify({ ...a, revision: 0 }) === JSON.stringify({ ...b, revision: 0 });
}
