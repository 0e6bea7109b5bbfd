// Colour texts that come from outside the program (a formula's output colours, an imported
// backup) are drawn only once they read as a colour: "#" with 3, 4, 6 or 8 hex digits, or
// rgb()/rgba() with numbers. Anything else falls back to a colour of the program's own.

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const NUM = String.raw`\s*-?\d+(?:\.\d+)?%?\s*`;
const RGB = new RegExp(String.raw`^rgba?\(${NUM},${NUM},${NUM}(?:,${NUM})?\)$`, 'i');

export function isColorText(value: unknown): value is string {
  return typeof value === 'string' && (HEX.test(value.trim()) || RGB.test(value.trim()));
}

/** The first of the texts that reads as a colour, else `fallback`. */
export function colorOr(fallback: string, ...texts: unknown[]): string {
  for (const t of texts) if (isColorText(t)) return t.trim();
  return fallback;
}
