// The plan parts of a drawing at a fractional bar index, and the placing of a time on the bar
// axis. The plan monitor in the core evaluates the same parts while the user sees these lines,
// so both follow one set of rules (checked against the core's golden table).

import type { DrawingObject } from './model';

/** Index windows are widened by this on each side. */
export const SLACK = 1e-9;
/** Indices closer than this count as equal. */
export const DEGENERATE = 1e-12;
const PRICE_FLOOR = 1e-12;
const EXP_LIMIT = 700;

export type DrawingLevels = Record<string, number>;

const finite = Number.isFinite;
const toAxis = (log: boolean, p: number) => (log ? Math.log(Math.max(p, PRICE_FLOOR)) : p);

function fromAxis(log: boolean, v: number): number | null {
  if (!finite(v)) return null;
  if (!log) return v;
  if (v > EXP_LIMIT) return null;
  const e = Math.exp(v);
  return finite(e) ? e : null;
}

function put(out: DrawingLevels, name: string, value: number | null | undefined): void {
  if (value !== null && value !== undefined && finite(value)) out[name] = value;
}

const inSpan = (x: number, a: number, b: number, openLeft = false, openRight = false) =>
  (openLeft || x >= Math.min(a, b) - SLACK) && (openRight || x <= Math.max(a, b) + SLACK);

/** The sides an "extend" value opens: exactly "left", "right" or "both". */
export function openSides(extend: string | undefined): [boolean, boolean] {
  return [extend === 'left' || extend === 'both', extend === 'right' || extend === 'both'];
}

/** The price on the line through two points at x; null for a degenerate line or no value. */
export function interpolateLinePrice(
  log: boolean,
  x1: number,
  y1: number,
  x2: number,
  y2: number,
  x: number,
): number | null {
  if (!(Math.abs(x2 - x1) >= DEGENERATE)) return null;
  const t = (x - x1) / (x2 - x1);
  if (!log) {
    const v = y1 + (y2 - y1) * t;
    return finite(v) ? v : null;
  }
  const l1 = Math.log(Math.max(y1, PRICE_FLOOR));
  const l2 = Math.log(Math.max(y2, PRICE_FLOOR));
  return fromAxis(true, l1 + (l2 - l1) * t);
}

interface Points {
  p: number[];
  i: number[];
}

const allFinite = (v: number[]) => v.every(finite);

function take(d: DrawingObject, idx: readonly number[], n: number, nIdx: number, adj: number) {
  if (d.anchors.length < n || idx.length < nIdx) return null;
  const p: number[] = [];
  const i: number[] = [];
  for (let k = 0; k < n; k++) {
    p.push(adj * d.anchors[k].price);
    i.push(k < nIdx ? (idx[k] ?? NaN) : 0);
  }
  return { p, i };
}

function alongBase(a: Points, x: number, clipLeft: boolean, clipRight: boolean): number | null {
  if (!allFinite(a.p) || !allFinite(a.i)) return null;
  const di = a.i[1] - a.i[0];
  if (Math.abs(di) < DEGENERATE) return null;
  const t = (x - a.i[0]) / di;
  if ((clipLeft && t < -SLACK) || (clipRight && t > 1 + SLACK)) return null;
  return t;
}

function lineLevels(
  a: Points,
  x: number,
  log: boolean,
  l: boolean,
  r: boolean,
  out: DrawingLevels,
) {
  if (alongBase(a, x, l, r) !== null)
    put(out, 'main', interpolateLinePrice(log, a.i[0], a.p[0], a.i[1], a.p[1], x));
}

function channelLevels(a: Points, x: number, log: boolean, out: DrawingLevels) {
  const t = alongBase(a, x, true, true);
  if (t === null) return;
  const di = a.i[1] - a.i[0];
  const [p0, p1, p2] = a.p.map((p) => toAxis(log, p));
  const base = p0 + t * (p1 - p0);
  const offset = p2 - (p0 + ((a.i[2] - a.i[0]) / di) * (p1 - p0));
  const b = fromAxis(log, base);
  const q = fromAxis(log, base + offset);
  const m = fromAxis(log, base + offset / 2);
  if (b === null || q === null || m === null) return;
  put(out, 'upper', Math.max(b, q));
  put(out, 'lower', Math.min(b, q));
  put(out, 'mid', m);
}

function pitchforkLevels(a: Points, x: number, log: boolean, out: DrawingLevels) {
  if (!allFinite(a.p) || !allFinite(a.i)) return;
  const d = (a.i[1] + a.i[2]) / 2 - a.i[0];
  if (Math.abs(d) < DEGENERATE) return;
  const [p0, p1, p2] = a.p.map((p) => toAxis(log, p));
  const s = (p1 + p2) / 2 - p0;
  const firstIsLower = p1 < p2 + (s * (a.i[1] - a.i[2])) / d;
  const along = (originIndex: number, origin: number) => {
    const u = (x - originIndex) / d;
    return u < -SLACK ? null : fromAxis(log, origin + u * s);
  };
  put(out, 'mid', along(a.i[0], p0));
  put(out, firstIsLower ? 'lower' : 'upper', along(a.i[1], p1));
  put(out, firstIsLower ? 'upper' : 'lower', along(a.i[2], p2));
}

export const FIB_DEFAULTS: Array<[string, number]> = [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1].map(
  (r) => [`fib_${r}`, r],
);
const EXT_DEFAULTS: Array<[string, number]> = [
  0, 0.236, 0.382, 0.5, 0.618, 0.786, 1, 1.618, 2.618,
].map((r) => [`ext_${r}`, r]);

/** The drawing's enabled levels when it lists any (an empty list: none), else the defaults. */
export function enabledLevels(d: DrawingObject, defaults: Array<[string, number]>) {
  const levels = d.style.fib?.levels;
  if (levels)
    return levels.filter((l) => l.enabled).map((l) => [l.key, l.ratio] as [string, number]);
  return defaults;
}

function fibLevels(d: DrawingObject, a: Points, x: number, out: DrawingLevels) {
  if (!allFinite(a.p) || !allFinite(a.i)) return;
  const fib = d.style.fib;
  const log = fib?.log !== undefined ? fib.log : d.scaleMode === 'LOG';
  if (log && !(a.p[0] > 0 && a.p[1] > 0)) return;
  const [openLeft, openRight] = openSides(fib?.extend);
  if (!inSpan(x, a.i[0], a.i[1], openLeft, openRight)) return;
  const reverse = fib?.reverse === true;
  const p0 = toAxis(log, a.p[0]);
  const p1 = toAxis(log, a.p[1]);
  for (const [key, r] of enabledLevels(d, FIB_DEFAULTS)) {
    const rr = reverse ? 1 - r : r;
    put(out, key, fromAxis(log, p1 + (p0 - p1) * rr));
  }
}

function extensionLevels(d: DrawingObject, a: Points, x: number, out: DrawingLevels) {
  if (!allFinite(a.p) || !finite(a.i[2]) || x < a.i[2] - SLACK) return;
  const log = d.scaleMode === 'LOG';
  const [p0, p1, p2] = a.p.map((p) => toAxis(log, p));
  for (const [key, r] of enabledLevels(d, EXT_DEFAULTS))
    put(out, key, fromAxis(log, p2 + r * (p1 - p0)));
}

function boxLevels(d: DrawingObject, a: Points, x: number, out: DrawingLevels) {
  if (!allFinite(a.p) || !allFinite(a.i)) return;
  const [l, r] =
    d.kind === 'Rect' && d.style.rectangle ? openSides(d.style.rectangle.extend) : [false, false];
  if (!inSpan(x, a.i[0], a.i[1], l, r)) return;
  const log = d.scaleMode === 'LOG';
  put(out, 'upper', Math.max(a.p[0], a.p[1]));
  put(out, 'lower', Math.min(a.p[0], a.p[1]));
  put(out, 'mid', fromAxis(log, (toAxis(log, a.p[0]) + toAxis(log, a.p[1])) / 2));
}

function positionLevels(a: Points, x: number, side: number, out: DrawingLevels) {
  const idx = a.i.filter((v) => !Number.isNaN(v));
  if (idx.length === 0) return;
  const lo = Math.min(...idx);
  const hi = Math.max(...idx);
  if (!(x >= lo - SLACK && x <= hi + SLACK)) return;
  const [entry, target, stop] = a.p;
  if (finite(entry)) put(out, 'entry', entry);
  if (finite(target) && (target - entry) * side > 0) put(out, 'tp', target);
  if (finite(stop) && (entry - stop) * side > 0) put(out, 'sl', stop);
}

function rangeLevels(a: Points, x: number, out: DrawingLevels) {
  if (!allFinite(a.p) || !allFinite(a.i) || !inSpan(x, a.i[0], a.i[1])) return;
  put(out, 'start', a.p[0]);
  put(out, 'end', a.p[1]);
}

/**
 * The plan parts of a drawing at bar index `x`, from its anchors' bar indices and the
 * adjustment ratio (a ratio of 1e-12 or less, or not finite, counts as 1).
 */
export function evaluateDrawingLevels(
  d: DrawingObject,
  anchorIndices: readonly number[],
  x: number,
  adjRatio: number,
): DrawingLevels {
  const out: DrawingLevels = {};
  if (!finite(x)) return out;
  const adj = finite(adjRatio) && adjRatio > DEGENERATE ? adjRatio : 1;
  const log = d.scaleMode === 'LOG';
  const need = (n: number, nIdx: number) => take(d, anchorIndices, n, nIdx, adj);
  let a: Points | null;
  switch (d.kind) {
    case 'TrendLine':
    case 'InfoLine':
    case 'ArrowLine':
      if ((a = need(2, 2))) lineLevels(a, x, log, true, true, out);
      break;
    case 'Ray':
      if ((a = need(2, 2))) lineLevels(a, x, log, true, false, out);
      break;
    case 'ExtendedLine':
      if ((a = need(2, 2))) lineLevels(a, x, log, false, false, out);
      break;
    case 'HLine':
    case 'CrossLine':
      if ((a = need(1, 0)) && allFinite(a.p)) put(out, 'main', a.p[0]);
      break;
    case 'HRay':
      if ((a = need(1, 1)) && allFinite(a.p) && allFinite(a.i) && x >= a.i[0] - SLACK)
        put(out, 'main', a.p[0]);
      break;
    case 'Channel':
      if ((a = need(3, 3))) channelLevels(a, x, log, out);
      break;
    case 'Pitchfork':
      if ((a = need(3, 3))) pitchforkLevels(a, x, log, out);
      break;
    case 'Fib':
      if ((a = need(2, 2))) fibLevels(d, a, x, out);
      break;
    case 'FibExtension':
      if ((a = need(3, 3))) extensionLevels(d, a, x, out);
      break;
    case 'Rect':
    case 'Ellipse':
      if ((a = need(2, 2))) boxLevels(d, a, x, out);
      break;
    case 'LongPosition':
    case 'ShortPosition':
      if ((a = need(3, 3))) positionLevels(a, x, d.kind === 'LongPosition' ? 1 : -1, out);
      break;
    case 'PriceRange':
    case 'DateRange':
    case 'Measure':
      if ((a = need(2, 2))) rangeLevels(a, x, out);
      break;
    default:
      break;
  }
  return out;
}

/**
 * The fractional bar index of a time: interpolated between bars whose gap is at most 1.5 bar
 * intervals, snapped to the nearer bar across a larger gap (a session break), extrapolated by
 * the interval outside the bars. The interval, when not given, is the smallest positive gap of
 * the last 32 bars (one minute without one). Null without bars.
 */
export function timeToLogicalIndex(
  barTimes: ArrayLike<number>,
  time: number,
  intervalMs = 0,
): number | null {
  const n = barTimes.length;
  if (n === 0) return null;
  let interval = intervalMs;
  if (!(intervalMs > 0)) {
    let smallest = 0;
    for (let k = n > 32 ? n - 32 : 1; k < n; k++) {
      const gap = barTimes[k] - barTimes[k - 1];
      if (gap > 0 && (smallest === 0 || gap < smallest)) smallest = gap;
    }
    interval = smallest > 0 ? smallest : 60000;
  }
  const first = barTimes[0];
  const last = barTimes[n - 1];
  if (time < first) return (time - first) / interval;
  if (time > last) return n - 1 + (time - last) / interval;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (barTimes[mid] < time) lo = mid + 1;
    else hi = mid;
  }
  const i = lo;
  if (barTimes[i] === time || i === 0) return i;
  const prev = barTimes[i - 1];
  const next = barTimes[i];
  const gap = next - prev;
  if (gap <= 0) return i - 1;
  if (gap <= 1.5 * interval) return i - 1 + (time - prev) / gap;
  return next - time >= time - prev ? i - 1 : i;
}
