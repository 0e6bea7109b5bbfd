// The plan views' rounding and number texts. Money, quantities and percentages round halves
// away from zero, as the core rounds them; a value that is missing or not finite reads "—".

import { roundHalfAwayFromZero } from '../packets/decimal';

export const DASH = '—';

// 10 to the power of 0 to 8, looked up rather than raised on every rounding.
const SCALES = [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8];

/** x rounded to `decimals` places, halves away from zero; not-finite values stay as they are. */
export function roundTo(x: number, decimals: number): number {
  if (!Number.isFinite(x)) return x;
  const scale = SCALES[decimals] ?? 10 ** decimals;
  return roundHalfAwayFromZero(x * scale) / scale;
}

// The roundings to 2 and 4 places, which the journal's recompute and the risk preview make on
// every figure, with their scales written in: the same operations as roundTo's, without its
// look-up of the scale.

/** x rounded to 2 places, as `roundTo(x, 2)`. */
export function round2(x: number): number {
  return Number.isFinite(x) ? roundHalfAwayFromZero(x * 100) / 100 : x;
}

/** x rounded to 4 places, as `roundTo(x, 4)`. */
export function round4(x: number): number {
  return Number.isFinite(x) ? roundHalfAwayFromZero(x * 1e4) / 1e4 : x;
}

export const roundMoney = round2;
export const roundQty = round4;

/** A finite number, or null. */
export function finite(x: unknown): number | null {
  return typeof x === 'number' && Number.isFinite(x) ? x : null;
}

/** A positive finite number, or null. */
export function positive(x: unknown): number | null {
  const v = finite(x);
  return v !== null && v > 0 ? v : null;
}

/** At most `decimals` places, trailing zeros trimmed; "—" for none. */
export function trimmed(x: number | null | undefined, decimals = 2): string {
  if (x === null || x === undefined || !Number.isFinite(x)) return DASH;
  const r = roundTo(x, decimals);
  const text = r.toFixed(decimals);
  // From 1e21 on, toFixed writes the exponent form ("1e+30"), which has no places to trim: its
  // zeros are the exponent's. Written in places, the point stands `decimals` from the end; with
  // no places there is no point, and nothing to trim.
  const inPlaces = text.charCodeAt(text.length - decimals - 1) === 46;
  const out = inPlaces ? withoutTrailingZeros(text) : text;
  return out === '-0' ? '0' : out;
}

/**
 * `text` without its trailing zeros and then the point before them, if any: what replacing
 * /\.?0+$/ with nothing gives, without a regular expression on every figure a keystroke shows.
 */
function withoutTrailingZeros(text: string): string {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 48) end -= 1;
  if (end === text.length) return text;
  if (end > 0 && text.charCodeAt(end - 1) === 46) end -= 1;
  return text.slice(0, end);
}

/** Exactly `decimals` places; "—" for none. */
export function fixed(x: number | null | undefined, decimals = 2): string {
  if (x === null || x === undefined || !Number.isFinite(x)) return DASH;
  const text = roundTo(x, decimals).toFixed(decimals);
  return /^-0\.?0*$/.test(text) ? text.slice(1) : text;
}

/** A number the user typed: finite, else null (empty, "-", "abc"). */
export function parseField(text: string): number | null {
  const s = text.trim();
  if (s === '' || !/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(s)) return null;
  const v = Number(s);
  return Number.isFinite(v) ? v : null;
}
