// Small builders the family painters share.

import type { Prim, PrimStyle, Pt, TextStyle } from '../geometry';
import type { DrawingObject } from '../model';

export const stroke = (d: DrawingObject, over: PrimStyle = {}): PrimStyle => ({
  color: d.style.color,
  width: d.style.lineWidth,
  dash: d.style.lineDash,
  ...over,
});

export const line = (a: Pt, b: Pt, style?: PrimStyle): Prim => ({ t: 'line', a, b, style });
export const poly = (pts: Pt[], closed: boolean, style?: PrimStyle): Prim => ({
  t: 'poly',
  pts,
  closed,
  style,
});
export const text = (at: Pt, s: string, style?: TextStyle): Prim => ({
  t: 'text',
  at,
  text: s,
  style,
});

export const mid = (a: Pt, b: Pt): Pt => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });
export const add = (a: Pt, b: Pt): Pt => ({ x: a.x + b.x, y: a.y + b.y });
export const sub = (a: Pt, b: Pt): Pt => ({ x: a.x - b.x, y: a.y - b.y });
export const scaleV = (a: Pt, k: number): Pt => ({ x: a.x * k, y: a.y * k });

const alphaColours = new Map<string, Map<number, string>>();

/** A colour at an alpha: "#rrggbb" or "rgb(…)"/"rgba(…)" texts; others are returned as they are. */
export function withAlpha(color: string, alpha: number): string {
  // painters ask for the same few colours every frame
  let byAlpha = alphaColours.get(color);
  if (!byAlpha) {
    if (alphaColours.size >= 512) alphaColours.clear();
    alphaColours.set(color, (byAlpha = new Map()));
  }
  let out = byAlpha.get(alpha);
  if (out === undefined) {
    if (byAlpha.size >= 64) byAlpha.clear();
    byAlpha.set(alpha, (out = colourAt(color, alpha)));
  }
  return out;
}

function colourAt(color: string, alpha: number): string {
  const hex = /^#([0-9a-f]{6})$/i.exec(color);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return `rgba(${n >> 16}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
  }
  const rgb = /^rgba?\(([^,]+),([^,]+),([^,)]+)/.exec(color);
  if (rgb) return `rgba(${rgb[1].trim()}, ${rgb[2].trim()}, ${rgb[3].trim()}, ${alpha})`;
  return color;
}

/** The arrow head at b of a line from a. */
export function arrowHead(a: Pt, b: Pt, size: number, style?: PrimStyle): Prim {
  const ang = Math.atan2(b.y - a.y, b.x - a.x);
  const p = (da: number) => ({
    x: b.x - size * Math.cos(ang + da),
    y: b.y - size * Math.sin(ang + da),
  });
  return poly([p(0.45), b, p(-0.45)], false, style);
}

/** The circle through three points, or null when they lie on a line. */
export function circleThrough(a: Pt, b: Pt, c: Pt): { c: Pt; r: number } | null {
  const d = 2 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
  if (Math.abs(d) < 1e-9) return null;
  const a2 = a.x * a.x + a.y * a.y;
  const b2 = b.x * b.x + b.y * b.y;
  const c2 = c.x * c.x + c.y * c.y;
  const ux = (a2 * (b.y - c.y) + b2 * (c.y - a.y) + c2 * (a.y - b.y)) / d;
  const uy = (a2 * (c.x - b.x) + b2 * (a.x - c.x) + c2 * (b.x - a.x)) / d;
  return { c: { x: ux, y: uy }, r: Math.hypot(a.x - ux, a.y - uy) };
}

/** Points of a quadratic curve from a to b with control c. */
export function quadPoints(a: Pt, c: Pt, b: Pt, n = 24): Pt[] {
  const out: Pt[] = [];
  for (let i = 0; i <= n; i++) {
    const t = i / n;
    const u = 1 - t;
    out.push({
      x: u * u * a.x + 2 * u * t * c.x + t * t * b.x,
      y: u * u * a.y + 2 * u * t * c.y + t * t * b.y,
    });
  }
  return out;
}

/** Points of a cubic curve. */
export function cubicPoints(a: Pt, c1: Pt, c2: Pt, b: Pt, n = 32): Pt[] {
  const out: Pt[] = [];
  for (let i = 0; i <= n; i++) {
    const t = i / n;
    const u = 1 - t;
    const k = [u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t];
    out.push({
      x: k[0] * a.x + k[1] * c1.x + k[2] * c2.x + k[3] * b.x,
      y: k[0] * a.y + k[1] * c1.y + k[2] * c2.y + k[3] * b.y,
    });
  }
  return out;
}
