// Rules that tie style members together when the user edits a drawing's style.

import type { DrawingObject, DrawingStyle } from './model';

/** [r, g, b, a] of a "#rgb", "#rrggbb", "rgb(…)" or "rgba(…)" text; null for others. */
export function parseColor(text: string | undefined): [number, number, number, number] | null {
  if (!text) return null;
  const s = text.trim();
  let m = /^#([0-9a-f]{3})$/i.exec(s);
  if (m)
    return [...[...m[1]].map((c) => parseInt(c + c, 16)), 1] as [number, number, number, number];
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(s);
  if (m) {
    const n = parseInt(m[1], 16);
    const a = m[2] ? parseInt(m[2], 16) / 255 : 1;
    return [n >> 16, (n >> 8) & 255, n & 255, a];
  }
  m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/i.exec(s);
  if (m) return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
  return null;
}

const sameRgb = (a: string | undefined, b: string | undefined) => {
  const x = parseColor(a);
  const y = parseColor(b);
  return !!x && !!y && x[0] === y[0] && x[1] === y[1] && x[2] === y[2];
};

/**
 * A Rect's fill follows a new stroke colour (keeping its own alpha) only while the fill had
 * the stroke's colour; a fill of its own stays.
 */
export function followStroke(
  d: DrawingObject,
  patch: Partial<DrawingStyle>,
): Partial<DrawingStyle> {
  if (d.kind !== 'Rect' || patch.color === undefined || 'fillColor' in patch) return patch;
  if (!sameRgb(d.style.fillColor, d.style.color)) return patch;
  const to = parseColor(patch.color);
  const fill = parseColor(d.style.fillColor);
  if (!to || !fill) return patch;
  return { ...patch, fillColor: `rgba(${to[0]}, ${to[1]}, ${to[2]}, ${fill[3]})` };
}

/** Whether a style change is one the kind's default template follows (not text or placement). */
export function changesTemplateStyle(patch: Partial<DrawingStyle>): boolean {
  return Object.keys(patch).some((k) => {
    if (k === 'text' || k === 'visibility') return false;
    if (k !== 'annotation') return true;
    const a = patch.annotation ?? {};
    return Object.keys(a).some((m) => !['x', 'y', 'assetKey', 'url', 'aspect'].includes(m));
  });
}
