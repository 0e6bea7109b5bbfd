// The handles of a drawing on screen and what dragging one does to its anchors.

import type { Pt } from './geometry';
import type { DrawingObject } from './model';

export interface Handle {
  /** "a<n>" for anchor n; a Rect's other corners and edges have names of their own. */
  key: string;
  pt: Pt;
  square?: boolean;
}

/** The handles of a drawing whose anchors are at `pts` (a plot-anchored one: its one point). */
export function handlesOf(d: DrawingObject, pts: readonly Pt[]): Handle[] {
  if (d.kind === 'Rect' && pts.length >= 2) {
    const [a, b] = pts;
    const mx = (a.x + b.x) / 2;
    const my = (a.y + b.y) / 2;
    return [
      { key: 'a0', pt: a },
      { key: 'a1', pt: b },
      { key: 'c01', pt: { x: a.x, y: b.y } },
      { key: 'c10', pt: { x: b.x, y: a.y } },
      { key: 'tx0', pt: { x: a.x, y: my }, square: true },
      { key: 'tx1', pt: { x: b.x, y: my }, square: true },
      { key: 'py0', pt: { x: mx, y: a.y }, square: true },
      { key: 'py1', pt: { x: mx, y: b.y }, square: true },
    ];
  }
  if ((d.kind === 'Brush' || d.kind === 'Highlighter') && pts.length > 2)
    return [
      { key: 'a0', pt: pts[0] },
      { key: anchorKey(pts.length - 1), pt: pts[pts.length - 1] },
    ];
  const out: Handle[] = new Array(pts.length);
  for (let i = 0; i < pts.length; i++) out[i] = { key: anchorKey(i), pt: pts[i] };
  return out;
}

/** "a<n>", made once for the usual anchor counts (handles are built every frame). */
const ANCHOR_KEYS = Array.from({ length: 16 }, (_, i) => `a${i}`);
const anchorKey = (i: number) => ANCHOR_KEYS[i] ?? `a${i}`;

/** Anchor moves of dragging handle `key` to (time, price): which members of which anchors change. */
export function handleMoves(
  d: DrawingObject,
  key: string,
): Array<{ anchor: number; time: boolean; price: boolean }> {
  if (d.kind === 'Rect')
    switch (key) {
      case 'c01':
        return [
          { anchor: 0, time: true, price: false },
          { anchor: 1, time: false, price: true },
        ];
      case 'c10':
        return [
          { anchor: 1, time: true, price: false },
          { anchor: 0, time: false, price: true },
        ];
      case 'tx0':
        return [{ anchor: 0, time: true, price: false }];
      case 'tx1':
        return [{ anchor: 1, time: true, price: false }];
      case 'py0':
        return [{ anchor: 0, time: false, price: true }];
      case 'py1':
        return [{ anchor: 1, time: false, price: true }];
    }
  const n = Number(key.slice(1));
  if (!Number.isInteger(n) || n < 0 || n >= d.anchors.length) return [];
  if (d.kind === 'HLine') return [{ anchor: n, time: false, price: true }];
  if (d.kind === 'VLine' || d.kind === 'AnchoredVWAP')
    return [{ anchor: n, time: true, price: false }];
  return [{ anchor: n, time: true, price: true }];
}
