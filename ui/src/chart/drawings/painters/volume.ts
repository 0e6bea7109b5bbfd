// Anchored VWAP with its bands, and the anchored and fixed-range volume profiles.

import type { BarSource, PaintInput } from '../frame';
import type { Prim, Pt } from '../geometry';
import type { VwapBand, VwapStyle } from '../model';
import { clampRows, profileCacheOf } from '../profiles';
import { pointList, type PaintScratch } from '../scratch';
import { line, poly, stroke, text, withAlpha } from './common';

export function paintVolume(input: PaintInput): Prim[] {
  return input.d.kind === 'AnchoredVWAP' ? vwap(input) : profile(input);
}

const sourcePrice = (bars: BarSource, i: number, source: string | undefined) => {
  switch (source) {
    case 'close':
      return bars.close(i);
    case 'hl2':
      return (bars.high(i) + bars.low(i)) / 2;
    case 'ohlc4':
      return (bars.open(i) + bars.high(i) + bars.low(i) + bars.close(i)) / 4;
    default:
      return (bars.high(i) + bars.low(i) + bars.close(i)) / 3;
  }
};

interface VwapSums {
  /** What they were summed over: the bars, from which bar, of which price. */
  owner: object;
  start: number;
  source: string | undefined;
  revision: number | undefined;
  length: number;
  /** Running sums from the anchor bar: price × volume, price² × volume, volume. */
  pv: Float64Array;
  pv2: Float64Array;
  vol: Float64Array;
  /** The VWAP at each bar (NaN before the first volume), and its least and most per block. */
  mean: Float64Array;
  least: Float64Array;
  most: Float64Array;
}
/** Bars per block of the VWAP's extremes: a line off the plot is told from a few blocks. */
const BLOCK = 64;
const vwapSums = new WeakMap<object, Map<string, VwapSums>>();
const VWAP_SUMS_LIMIT = 128;

/** Whether sums made earlier still hold for the bars (unchanged since, as far as known). */
const current = (s: VwapSums, bars: BarSource) =>
  bars.revision !== undefined && s.revision === bars.revision && s.length === bars.length;

/** The running sums of a VWAP from `start`, kept while the bars are unchanged. */
function sumsFor(
  bars: BarSource,
  start: number,
  source: string | undefined,
  scratch: PaintScratch | undefined,
): VwapSums {
  // the drawing's own sums from its last layout, looked up without a key
  const kept = scratch?.kept as VwapSums | undefined;
  if (
    kept &&
    kept.owner === (bars.key ?? bars) &&
    kept.start === start &&
    kept.source === source &&
    current(kept, bars)
  )
    return kept;
  const s = sumsFrom(bars, start, source);
  if (scratch) scratch.kept = s;
  return s;
}

function sumsFrom(bars: BarSource, start: number, source: string | undefined): VwapSums {
  const owner = bars.key ?? bars;
  let byStart = vwapSums.get(owner);
  if (!byStart) vwapSums.set(owner, (byStart = new Map()));
  const key = `${start}|${source ?? ''}`;
  const hit = byStart.get(key);
  if (hit && current(hit, bars)) return hit;
  const n = Math.max(0, bars.length - start);
  const s: VwapSums = {
    owner,
    start,
    source,
    revision: bars.revision,
    length: bars.length,
    pv: new Float64Array(n),
    pv2: new Float64Array(n),
    vol: new Float64Array(n),
    mean: new Float64Array(n),
    least: new Float64Array(Math.ceil(n / BLOCK)).fill(Infinity),
    most: new Float64Array(Math.ceil(n / BLOCK)).fill(-Infinity),
  };
  let pv = 0;
  let pv2 = 0;
  let vol = 0;
  for (let k = 0; k < n; k++) {
    const i = start + k;
    const w = bars.volume(i);
    if (Number.isFinite(w) && w > 0) {
      const p = sourcePrice(bars, i, source);
      pv += p * w;
      pv2 += p * p * w;
      vol += w;
    }
    s.pv[k] = pv;
    s.pv2[k] = pv2;
    s.vol[k] = vol;
    const mean = vol > 0 ? pv / vol : NaN;
    s.mean[k] = mean;
    const b = (k / BLOCK) | 0;
    if (mean < s.least[b]) s.least[b] = mean;
    if (mean > s.most[b]) s.most[b] = mean;
  }
  byStart.delete(key);
  byStart.set(key, s);
  // the oldest sums go first
  while (byStart.size > VWAP_SUMS_LIMIT) byStart.delete(byStart.keys().next().value as string);
  return s;
}

/** Beyond the hit test's reach, a stroke's width and half the label's height. */
const OFF_PLOT_MARGIN = 12;

const close = (a: number, b: number) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a));

/**
 * Where a frame puts bars and prices, when it is straight in both (x = x0 + i × dx and, on a
 * linear scale, y = y0 + p × dy): the VWAP's points are then taken without a call per point.
 * `dy` is NaN when y is not straight (a LOG scale): each y is asked of the frame.
 */
interface Axes {
  x0: number;
  dx: number;
  y0: number;
  dy: number;
}

function axesOf(f: PaintInput['f'], lo: number, hi: number, a: Axes): boolean {
  const x0 = f.xOfIndex(0);
  const dx = f.barSpacing;
  if (!close(f.xOfIndex(lo), x0 + lo * dx) || !close(f.xOfIndex(hi), x0 + hi * dx)) return false;
  a.x0 = x0;
  a.dx = dx;
  a.dy = NaN;
  if (f.log) return true;
  const y1 = f.y(1);
  const dy = f.y(2) - y1;
  if (Number.isFinite(dy) && dy !== 0 && close(f.y(1000), y1 + 999 * dy)) {
    a.y0 = y1 - dy;
    a.dy = dy;
  }
  return true;
}

/**
 * Whether the VWAP line over the bars in view has points and lies wholly above or below the
 * plot: then neither it nor its label is seen or hit, and its points need not be built. The
 * scale keeps the order of prices, so the line's highest and lowest points tell.
 */
function lineOffPlot(
  sums: VwapSums,
  start: number,
  lo: number,
  hi: number,
  f: PaintInput['f'],
): boolean {
  // the extremes over every bar in view (a few more than the line's points, when it skips
  // some: then it is judged off the plot a little less often), whole blocks at once
  const { mean, least: blockLeast, most: blockMost } = sums;
  let least = Infinity;
  let most = -Infinity;
  for (let k = lo - start, end = hi - start; k <= end;) {
    if (k % BLOCK === 0 && k + BLOCK - 1 <= end) {
      const b = k / BLOCK;
      if (blockLeast[b] < least) least = blockLeast[b];
      if (blockMost[b] > most) most = blockMost[b];
      k += BLOCK;
    } else {
      const m = mean[k];
      if (m < least) least = m;
      if (m > most) most = m;
      k += 1;
    }
  }
  if (!(least <= most)) return false;
  const top = f.plot.top - OFF_PLOT_MARGIN;
  const bottom = f.plot.bottom + OFF_PLOT_MARGIN;
  const y0 = f.y(least);
  const y1 = f.y(most);
  return (y0 < top && y1 < top) || (y0 > bottom && y1 > bottom);
}

const axes: Axes = { x0: NaN, dx: NaN, y0: NaN, dy: NaN };
// a VWAP without bands, laid out on every frame of a pan, makes none of these
const NO_STYLE: VwapStyle = {};
const NO_BANDS: VwapBand[] = [];
const NO_POINTS: Pt[][] = [];

function vwap({ d, pts, f, scratch }: PaintInput): Prim[] {
  const bars = f.bars;
  const start = Math.max(0, Math.round(f.index(d.anchors[0].utcMs)));
  const v = d.style.vwap ?? NO_STYLE;
  const bands = v.bands?.length ? v.bands.filter((b) => b.enabled) : NO_BANDS;
  const main = pointList(scratch, 0);
  const upper: Pt[][] = bands.length ? bands.map(() => []) : NO_POINTS;
  const lower: Pt[][] = bands.length ? bands.map(() => []) : NO_POINTS;
  const sums = sumsFor(bars, start, v.source, scratch);
  // the bars in view, about one point per two pixels
  const lo = Math.max(start, Math.floor(f.xToIndexApprox(f.plot.left)) - 1);
  const hi = Math.min(bars.length - 1, Math.ceil(f.xToIndexApprox(f.plot.right)) + 1);
  const every = Math.max(1, Math.floor(2 / Math.max(f.barSpacing, 1e-6)));
  if (!bands.length && lineOffPlot(sums, start, lo, hi, f)) return [];
  const straight = hi >= lo && !bands.length && axesOf(f, lo, hi, axes);
  if (straight) {
    // the line alone, on straight axes: the common case, taken without a call per point
    const means = sums.mean;
    const { x0, dx, y0, dy } = axes;
    const linear = !Number.isNaN(dy);
    for (let i = lo; i <= hi; i = i < hi && i + every > hi ? hi : i + every) {
      const mean = means[i - start];
      if (Number.isNaN(mean)) continue;
      main.add(x0 + i * dx, linear ? y0 + mean * dy : f.y(mean));
    }
  } else
    for (let i = lo; i <= hi; i = i < hi && i + every > hi ? hi : i + every) {
      const k = i - start;
      const vol = sums.vol[k];
      if (!(vol > 0)) continue;
      const mean = sums.pv[k] / vol;
      const x = f.xOfIndex(i);
      main.add(x, f.y(mean));
      if (!bands.length) continue;
      const sd = Math.sqrt(Math.max(0, sums.pv2[k] / vol - mean * mean));
      for (let b = 0; b < bands.length; b++) {
        upper[b].push({ x, y: f.y(mean + bands[b].multiplier * sd) });
        lower[b].push({ x, y: f.y(mean - bands[b].multiplier * sd) });
      }
    }
  const out: Prim[] = [];
  bands.forEach((b, k) => {
    if (b.fill && upper[k].length > 1)
      out.push({
        t: 'poly',
        pts: [...upper[k], ...lower[k].slice().reverse()],
        closed: true,
        style: {
          fill: withAlpha(b.fillColor ?? b.color, (b.fillOpacity ?? 10) / 100),
          fillOnly: true,
          noHit: true,
        },
      });
    if (b.upper)
      out.push(poly(upper[k], false, { color: b.upperColor ?? b.color, width: b.upperWidth ?? 1 }));
    if (b.lower)
      out.push(poly(lower[k], false, { color: b.lowerColor ?? b.color, width: b.lowerWidth ?? 1 }));
  });
  const mainPts = main.done();
  out.push(poly(mainPts.length ? mainPts : [pts[0]], false, stroke(d)));
  if (v.label !== false && mainPts.length)
    out.push(
      text({ x: mainPts[mainPts.length - 1].x + 4, y: mainPts[mainPts.length - 1].y }, 'VWAP', {
        color: d.style.color,
        size: 10,
        baseline: 'middle',
        noHit: true,
      }),
    );
  return out;
}

function profile({ d, pts, f }: PaintInput): Prim[] {
  const p = d.style.profile ?? {};
  const bars = p.source === 'minute' && f.minuteBars ? f.minuteBars : f.bars;
  const t0 = d.anchors[0].utcMs;
  const t1 = d.kind === 'FixedRangeVP' && d.anchors[1] ? d.anchors[1].utcMs : Infinity;
  const [from, to] = barRange(bars, Math.min(t0, t1), Math.max(t0, t1));
  const left = Math.min(...pts.map((q) => q.x));
  const right = d.kind === 'FixedRangeVP' && pts[1] ? Math.max(pts[0].x, pts[1].x) : f.plot.right;
  const out: Prim[] = [];
  if (from < 0 || to < from) return [line(pts[0], pts[pts.length - 1], stroke(d))];
  const prof = profileCacheOf(bars.key ?? bars).profile(
    bars,
    from,
    to,
    clampRows(p.size),
    (p.valueArea ?? 70) / 100,
  );
  if (!prof) return out;
  const width = Math.max(10, (right - left) * ((p.width ?? 30) / 100));
  const step = (prof.hi - prof.lo) / prof.rows;
  let most = 0;
  for (let r = 0; r < prof.rows; r++) most = Math.max(most, prof.buy[r] + prof.sell[r]);
  const alpha = (p.opacity ?? 50) / 100;
  const x0 = p.placement === 'right' ? right : left;
  const sign = p.placement === 'right' ? -1 : 1;
  if (p.backgroundColor)
    out.push({
      t: 'rect',
      x: left,
      y: f.y(prof.hi),
      w: right - left,
      h: f.y(prof.lo) - f.y(prof.hi),
      style: {
        fill: withAlpha(p.backgroundColor ?? d.style.color, (p.backgroundOpacity ?? 8) / 100),
        fillOnly: true,
        noHit: true,
      },
    });
  if (p.histogram !== false) {
    // one primitive per colour: [buy, sell] × [outside, inside the value area]
    const groups = [0, 1, 2, 3].map((): number[] => []);
    for (let r = 0; r < prof.rows; r++) {
      const yTop = f.y(prof.lo + (r + 1) * step);
      const yBot = f.y(prof.lo + r * step);
      const h = Math.max(1, yBot - yTop - 1);
      const inArea = r >= prof.val && r <= prof.vah ? 2 : 0;
      const wBuy = most ? (prof.buy[r] / most) * width : 0;
      const wSell = most ? (prof.sell[r] / most) * width : 0;
      if (wBuy > 0) groups[inArea].push(x0, yTop, sign * wBuy, h);
      if (wSell > 0) groups[inArea + 1].push(x0 + sign * wBuy, yTop, sign * wSell, h);
    }
    const up = p.upColor ?? '#26a69a';
    const down = p.downColor ?? '#ef5350';
    const fills = [
      withAlpha(up, alpha * 0.5),
      withAlpha(down, alpha * 0.5),
      withAlpha(p.valueUpColor ?? up, alpha),
      withAlpha(p.valueDownColor ?? down, alpha),
    ];
    groups.forEach((rs, k) => {
      if (rs.length) out.push({ t: 'rects', rs, style: { fill: fills[k], fillOnly: true } });
    });
  }
  const level = (r: number, color: string, w: number, dash?: number[]) => {
    const y = f.y(prof.lo + (r + 0.5) * step);
    return line(
      { x: left, y },
      { x: p.extendRight ? f.plot.right : right, y },
      { color, width: w, dash },
    );
  };
  if (p.poc !== false)
    out.push(level(prof.poc, p.pocColor ?? d.style.color, p.pocWidth ?? d.style.lineWidth));
  if (p.vah !== false) out.push(level(prof.vah, p.vahColor ?? '#38bdf8', p.vahWidth ?? 1, [4, 3]));
  if (p.val !== false) out.push(level(prof.val, p.valColor ?? '#38bdf8', p.valWidth ?? 1, [4, 3]));
  if (p.boundaries !== false && d.kind === 'FixedRangeVP')
    out.push(
      line(
        { x: left, y: f.y(prof.hi) },
        { x: left, y: f.y(prof.lo) },
        { ...stroke(d), width: 1, dash: [2, 2] },
      ),
      line(
        { x: right, y: f.y(prof.hi) },
        { x: right, y: f.y(prof.lo) },
        { ...stroke(d), width: 1, dash: [2, 2] },
      ),
    );
  return out;
}

/** The bars whose time lies in [t0, t1]: first and last index, or [-1, -2] for none. */
function barRange(bars: BarSource, t0: number, t1: number): [number, number] {
  const n = bars.length;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (bars.time(m) < t0) lo = m + 1;
    else hi = m;
  }
  const from = lo;
  lo = from;
  hi = n;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (bars.time(m) <= t1) lo = m + 1;
    else hi = m;
  }
  return from < n ? [from, lo - 1] : [-1, -2];
}
