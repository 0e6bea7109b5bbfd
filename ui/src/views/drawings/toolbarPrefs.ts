// What the drawing toolbar keeps in browser storage (the favourite tools, whether the
// favourites bar is shown and where), and the magnet button's cycle.

import { storageGet, storageSet } from '../../locale/locale';
import type { DrawingKind } from '../../chart/drawings/model';
import type { PaneMagnetMode } from '../../workspace/workspace';
import { TOOL_GROUPS, groupTools } from './toolGroups';

export const FAVORITES_KEY = 'nuvor.drawingFavorites.v1';
export const FAVORITES_OPEN_KEY = 'nuvor.drawingFavoritesOpen.v1';
export const FAVORITES_POS_KEY = 'nuvor.drawingFavoritesPos.v1';

export const DEFAULT_FAVORITES: readonly DrawingKind[] = [
  'TrendLine',
  'Ray',
  'HRay',
  'Fib',
  'LongPosition',
  'ShortPosition',
  'AnchoredVWAP',
  'FixedRangeVP',
  'PriceRange',
  'Rect',
];

const OFFERED: ReadonlySet<string> = new Set(TOOL_GROUPS.flatMap(groupTools));

/**
 * The favourite tools: a stored list of kinds; a missing or unreadable value, or one that is
 * not a list, means the defaults. Unknown kinds and repeats are dropped.
 */
export function readFavorites(): DrawingKind[] {
  const raw = storageGet(FAVORITES_KEY);
  if (raw === null) return [...DEFAULT_FAVORITES];
  try {
    const list: unknown = JSON.parse(raw);
    if (!Array.isArray(list)) return [...DEFAULT_FAVORITES];
    return [
      ...new Set(list.filter((k): k is DrawingKind => typeof k === 'string' && OFFERED.has(k))),
    ];
  } catch {
    return [...DEFAULT_FAVORITES];
  }
}

/** Pins a tool to the favourites, or unpins it; returns the new list, already stored. */
export function toggleFavorite(list: readonly DrawingKind[], kind: DrawingKind): DrawingKind[] {
  const next = list.includes(kind) ? list.filter((k) => k !== kind) : [...list, kind];
  storageSet(FAVORITES_KEY, JSON.stringify(next));
  return next;
}

export const readFavoritesOpen = (): boolean => storageGet(FAVORITES_OPEN_KEY) === '1';
export const writeFavoritesOpen = (open: boolean): void =>
  storageSet(FAVORITES_OPEN_KEY, open ? '1' : '0');

export interface Point {
  x: number;
  y: number;
}

/** Where the favourites bar starts: right of the toolbar, below the top bar. */
export const DEFAULT_FAVORITES_POS: Point = { x: 64, y: 96 };

// The bar keeps this far from the window's edges.
const EDGE = { left: 8, right: 8, top: 44, bottom: 8 };

/**
 * A position of the bar (its top-left corner) kept inside a window of `view` size for a bar of
 * `bar` size. A window too small for the bar gives the top-left limit.
 */
export function clampFavoritesPos(
  p: Point,
  bar: { width: number; height: number },
  view: { width: number; height: number },
): Point {
  const fit = (v: number, lo: number, hi: number) =>
    Number.isFinite(v) ? Math.max(lo, Math.min(hi, v)) : lo;
  return {
    x: Math.round(fit(p.x, EDGE.left, Math.max(EDGE.left, view.width - bar.width - EDGE.right))),
    y: Math.round(fit(p.y, EDGE.top, Math.max(EDGE.top, view.height - bar.height - EDGE.bottom))),
  };
}

/** The stored position, or the default when there is none or it is not two numbers. */
export function readFavoritesPos(): Point {
  const raw = storageGet(FAVORITES_POS_KEY);
  try {
    const p = raw === null ? null : (JSON.parse(raw) as Partial<Point> | null);
    if (p && typeof p.x === 'number' && typeof p.y === 'number' && isFinite(p.x + p.y))
      return { x: p.x, y: p.y };
  } catch {
    // the default below
  }
  return { ...DEFAULT_FAVORITES_POS };
}

export const writeFavoritesPos = (p: Point): void =>
  storageSet(FAVORITES_POS_KEY, JSON.stringify({ x: p.x, y: p.y }));

// ---- magnet

const MAGNET_NEXT: Record<PaneMagnetMode, PaneMagnetMode> = {
  OFF: 'WEAK',
  WEAK: 'STRONG',
  STRONG: 'OFF',
};

export const nextMagnet = (m: PaneMagnetMode): PaneMagnetMode => MAGNET_NEXT[m] ?? 'WEAK';

/** The magnet button's title and its small tag. */
export const MAGNET_VIEW: Record<PaneMagnetMode, { titleKey: string; tagKey: string | null }> = {
  OFF: { titleKey: 'draw.magnetOff', tagKey: null },
  WEAK: { titleKey: 'draw.magnetWeak', tagKey: 'drawTool.magnetTagWeak' },
  STRONG: { titleKey: 'draw.magnetStrong', tagKey: 'drawTool.magnetTagStrong' },
};
