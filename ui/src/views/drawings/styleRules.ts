// The line menus of the drawing views (widths and line styles) and the colour rule of the
// stroke picker: a fill of the stroke's colour follows a new stroke colour at its own alpha.

export type LineStyle = 'solid' | 'dashed' | 'dotted';

export const LINE_DASH: Record<LineStyle, number[] | undefined> = {
  solid: undefined,
  dashed: [6, 4],
  dotted: [2, 3],
};

export const LINE_STYLE_KEYS: Record<LineStyle, string> = {
  solid: 'draw.dashSolid',
  dashed: 'draw.dashDashed',
  dotted: 'draw.dashDotted',
};

/** How a dash pattern reads in the line style menu: a dash of 2.5 px or less is dotted. */
export function lineStyleOf(dash: readonly number[] | undefined | null): LineStyle {
  if (!dash || dash.length === 0 || !dash.some((d) => d > 0)) return 'solid';
  return dash[0] <= 2.5 ? 'dotted' : 'dashed';
}

/** The width menu: 1, 1.5, 2 and 3 px, plus the drawing's own width when it is another. */
export function widthChoices(current: number): number[] {
  const base = [1, 1.5, 2, 3];
  if (!Number.isFinite(current) || current <= 0 || base.includes(current)) return base;
  return [...base, current].sort((a, b) => a - b);
}

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

/** Reads a colour text of the forms the drawings use (#rgb, #rrggbb, #rrggbbaa, rgb(), rgba()). */
export function parseColor(text: string | undefined | null): Rgba | null {
  if (!text) return null;
  const s = text.trim().toLowerCase();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(s);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: h.length === 8 ? n(6) / 255 : 1 };
  }
  const fn = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(s);
  if (fn) {
    const [r, g, b] = [fn[1], fn[2], fn[3]].map(Number);
    const a = fn[4] === undefined ? 1 : Number(fn[4]);
    if ([r, g, b].every((v) => v >= 0 && v <= 255) && a >= 0 && a <= 1) return { r, g, b, a };
  }
  return null;
}

export const rgbaText = ({ r, g, b, a }: Rgba): string =>
  `rgba(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)}, ${+a.toFixed(3)})`;

const hex2 = (v: number) => Math.round(v).toString(16).padStart(2, '0');
/** The #rrggbb form of a colour (its alpha dropped), for a colour input. */
export const hexOf = (c: Rgba): string => `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}`;

const sameRgb = (x: Rgba, y: Rgba) => x.r === y.r && x.g === y.g && x.b === y.b;

/**
 * The style members that a new stroke colour changes: the colour, and for a drawing that has a
 * fill of the stroke's own colour (at any alpha) that fill, now in the new colour at its alpha.
 */
export function strokeChange(
  style: { color: string; fillColor?: string },
  color: string,
  hasFill: boolean,
): { color: string; fillColor?: string } {
  const oldStroke = parseColor(style.color);
  const fill = parseColor(style.fillColor);
  const next = parseColor(color);
  if (!hasFill || !oldStroke || !fill || !next || !sameRgb(oldStroke, fill)) return { color };
  return { color, fillColor: rgbaText({ ...next, a: fill.a }) };
}

/** A fill colour from the picker's colour and an opacity in percent (0 to 100). */
export function fillWithOpacity(color: string, percent: number): string | null {
  const c = parseColor(color);
  if (!c || !Number.isFinite(percent)) return null;
  return rgbaText({ ...c, a: Math.max(0, Math.min(100, percent)) / 100 });
}
