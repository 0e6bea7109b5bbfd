// Number texts that must read the same as the core's parameter formatter:
// rounded to six decimals (scaled by 10^6, halves away from zero), whole values
// as 64-bit integers (saturating), other values in shortest round-trip form,
// never with an exponent.

const INT64_MAX = 9223372036854775807n;
const INT64_MIN = -9223372036854775808n;

/** Rounds to an integer, halves away from zero. */
export function roundHalfAwayFromZero(x: number): number {
  const r = Math.round(Math.abs(x));
  return x < 0 ? -r : r;
}

/** Rounds to 6 decimal places: x × 10^6 rounded half away from zero, divided by 10^6. */
export function roundTo6(x: number): number {
  if (!Number.isFinite(x)) return x;
  return roundHalfAwayFromZero(x * 1e6) / 1e6;
}

/** Positional decimal digits of a finite number in shortest round-trip form, never with an exponent. */
export function plainDecimal(x: number): string {
  if (x === 0) return '0';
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

function saturatingInteger(t: number): string {
  if (t === Infinity) return INT64_MAX.toString();
  if (t === -Infinity) return INT64_MIN.toString();
  const big = BigInt(t);
  if (big > INT64_MAX) return INT64_MAX.toString();
  if (big < INT64_MIN) return INT64_MIN.toString();
  return big.toString();
}

/** A number parameter as text; a value that is not finite is "0". */
export function formatDecimal(x: number): string {
  if (!Number.isFinite(x)) return '0';
  const r = roundTo6(x);
  const whole = Math.trunc(r);
  if (!Number.isFinite(r) || Math.abs(r - whole) < 1e-9) return saturatingInteger(whole);
  return plainDecimal(r);
}
