// Which drawing (and which handle) a pointer is over, from the geometry last drawn.

import { distToPrim, type Box, type Prim, type Pt } from './geometry';
import type { Handle } from './handles';
import type { DrawingObject } from './model';

export const HANDLE_RADIUS = 8.5;
export const BODY_SURE = 5.5;
export const BODY_NEAR = 6.5;

/** One drawn drawing's geometry. */
export interface Placed {
  d: DrawingObject;
  prims: Prim[];
  handles: Handle[];
  bounds: Box;
}

export interface Hit {
  id: string;
  /** The handle's key, or null for the body. */
  handle: string | null;
}

const near = (p: Pt, b: Box, r: number) =>
  p.x >= b.left - r && p.x <= b.right + r && p.y >= b.top - r && p.y <= b.bottom + r;

function handleAt(pl: Placed, p: Pt): string | null {
  let best: string | null = null;
  let bestD = HANDLE_RADIUS;
  for (const h of pl.handles) {
    const dd = Math.hypot(h.pt.x - p.x, h.pt.y - p.y);
    if (dd <= bestD) {
      bestD = dd;
      best = h.key;
    }
  }
  return best;
}

/**
 * Whether neither a handle nor the body of a drawing can be within reach of p: its handles lie
 * among its anchors and everything lies within its bounds (unless the bounds are unknown).
 */
function beyondReach(pl: Placed, p: Pt): boolean {
  const b = pl.bounds;
  if (Number.isNaN(b.left + b.right + b.top + b.bottom)) return false;
  return !near(p, b, Math.max(HANDLE_RADIUS, BODY_NEAR));
}

function bodyDistance(pl: Placed, p: Pt): number {
  if (!near(p, pl.bounds, BODY_NEAR)) return Infinity;
  let best = Infinity;
  for (const prim of pl.prims) {
    if (prim.style?.noHit) continue;
    const dd = distToPrim(p, prim, BODY_NEAR);
    if (dd < best) best = dd;
    if (best === 0) break;
  }
  return best;
}

/**
 * Topmost first: the selected drawing's handles, then per drawing its handles and its body;
 * a body closer than 5.5 px wins at once, otherwise the first body within 6.5 px. Only a
 * vertical line is hit outside the main plot.
 */
export function hitTest(
  placed: readonly Placed[],
  p: Pt,
  selectedId: string | null,
  inMainPlot: boolean,
): Hit | null {
  const usable = (pl: Placed) => inMainPlot || pl.d.kind === 'VLine';
  if (selectedId) {
    const sel = placed.find((pl) => pl.d.id === selectedId);
    if (sel && usable(sel)) {
      const h = handleAt(sel, p);
      if (h) return { id: sel.d.id, handle: h };
    }
  }
  let candidate: Hit | null = null;
  for (let k = placed.length - 1; k >= 0; k--) {
    const pl = placed[k];
    if (!usable(pl) || beyondReach(pl, p)) continue;
    const h = handleAt(pl, p);
    if (h) return { id: pl.d.id, handle: h };
    const dd = bodyDistance(pl, p);
    if (dd < BODY_SURE) return { id: pl.d.id, handle: null };
    if (dd <= BODY_NEAR && !candidate) candidate = { id: pl.d.id, handle: null };
  }
  return candidate;
}

/** The cursor over a hit. */
export function cursorFor(hit: Hit | null, d: DrawingObject | undefined): string | null {
  if (!hit || !d) return null;
  if (d.locked || hit.handle) return 'pointer';
  if (d.kind === 'HLine') return 'ns-resize';
  if (d.kind === 'VLine') return 'ew-resize';
  return 'grab';
}
