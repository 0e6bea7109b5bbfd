// Number texts that must read the same as the core's: rounding half away from
// zero on the exact binary value, and positional digits without an exponent.

/** Rounds to an integer, halves away from zero. */
export function roundHalfAwayFromZero(x: number): number {
  const r = Math.round(Math.abs(x));
  return x < 0 ? -r : r;
}

/** Rounds to 6 decimal places, halves away from zero on the value's exact decimal expansion. */
export function roundTo6(x: number): number {
  if (!Number.isFinite(x)) return x;
  if (Math.abs(x) >= 1e15) return x;
  // toFixed rounds the exact value and breaks ties towards the larger magnitude.
  return Number(x.toFixed(6));
}

/** Positional decimal digits of a finite number in shortest round-trip form, never with an exponent. */
export function plainDecimal(x: number): string {
  if (!Number.isFinite(x)) return '0';
  if (Object.is(x, -0) || x === 0) return '0';
  const text = String(x);
  const e = text.indexOf('e');
  if (e < 0) return text;
  const negative = text.startsWith('-');
  const mantissa = text.slice(negative ? 1 : 0, e);
  const exponent = Number(text.slice(e + 1));
  const dot = mantissa.indexOf('.');
  const digits = mantissa.replace('.', '');
  const pointAt = (dot < 0 ? mantissa.length : dot) + exponent;
  let out: string;
  if (pointAt <= 0) out = `0.${'0'.repeat(-pointAt)}${digits}`;
  else if (pointAt >= digits.length) out = digits + '0'.repeat(pointAt - digits.length);
  else out = `${digits.slice(0, pointAt)}.${digits.slice(pointAt)}`;
  return negative ? `-${out}` : out;
}

/** A parameter written as a decimal: rounded to 6 places, shortest form; not finite gives "0". */
export function formatDecimal(x: number): string {
  if (!Number.isFinite(x)) return '0';
  return plainDecimal(roundTo6(x));
}
