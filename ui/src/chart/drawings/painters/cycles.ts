// Cycles and projections.

import type { PaintInput } from '../frame';
import type { Prim, Pt } from '../geometry';
import { numbersOf } from '../scratch';
import { line, poly, stroke, text } from './common';

const MIN_CYCLE_PX = 4;
const MAX_CYCLES = 400;

export function paintCycles({ d, pts, f, scratch }: PaintInput): Prim[] {
  const s = stroke(d);
  if (pts.length < 2) return [poly(pts, false, s)];
  const [p0, p1] = pts;
  const period = p1.x - p0.x;
  const out: Prim[] = [];
  switch (d.kind) {
    case 'CyclicLines': {
      const step = Math.abs(period);
      // lines closer than 4 px would fill the plot: only the first cycle is drawn then
      const last = step < MIN_CYCLE_PX ? p0.x + step : f.plot.right;
      const first =
        step < MIN_CYCLE_PX
          ? p0.x
          : Math.max(p0.x, p0.x + Math.floor((f.plot.left - p0.x) / step) * step);
      // one primitive for all the lines, made at its size: hundreds of lines are placed again
      // on every frame
      const advance = Math.max(step, 1);
      let n = 0;
      for (let x = first; x <= last + 0.5 && n < MAX_CYCLES; x += advance) n += 1;
      if (n === 0) return [];
      const xy = numbersOf(scratch, 0, 4 * n);
      for (let k = 0, x = first; k < n; k += 1, x += advance) {
        xy[4 * k] = x;
        xy[4 * k + 1] = f.plot.top;
        xy[4 * k + 2] = x;
        xy[4 * k + 3] = f.plot.bottom;
      }
      return [{ t: 'segs', xy, style: s }];
    }
    case 'TimeCycles': {
      const step = Math.abs(period);
      if (step < MIN_CYCLE_PX) return [line(p0, p1, s)];
      const r = step / 2;
      for (let x = p0.x, k = 0; x <= f.plot.right && k < MAX_CYCLES; x += step, k++)
        out.push({ t: 'arc', c: { x: x + r, y: p0.y }, r, a0: Math.PI, a1: 2 * Math.PI, style: s });
      return out;
    }
    case 'SineLine': {
      const half = Math.abs(period);
      if (half < 2) return [line(p0, p1, s)];
      const amp = (p0.y - p1.y) / 2;
      const midY = (p0.y + p1.y) / 2;
      const wave: Pt[] = [];
      for (let x = Math.max(f.plot.left, p0.x - half * 40); x <= f.plot.right; x += 2)
        wave.push({ x, y: midY + amp * Math.cos(((x - p0.x) / half) * Math.PI) });
      return [poly(wave, false, s)];
    }
    case 'PositionForecast': {
      const up = d.anchors[1].price >= d.anchors[0].price;
      const color = up ? '#26a69a' : '#ef5350';
      const change = d.anchors[1].price - d.anchors[0].price;
      out.push(line(p0, p1, { ...s, color }));
      out.push(line({ x: p0.x, y: p0.y }, { x: p1.x, y: p0.y }, { ...s, dash: [4, 4], width: 1 }));
      out.push(
        text(
          { x: p1.x + 4, y: p1.y },
          `${change >= 0 ? '+' : ''}${f.formatPrice(change)} (${((change / d.anchors[0].price) * 100).toFixed(2)}%)`,
          { color, size: 11, baseline: 'middle', noHit: true },
        ),
      );
      return out;
    }
    case 'GhostFeed':
      return [
        poly(pts, false, { ...s, dash: [5, 3] }),
        ...pts.map((p) => ({
          t: 'ellipse' as const,
          c: p,
          rx: 2,
          ry: 2,
          style: { ...s, noHit: true },
        })),
      ];
    case 'BarsPattern':
      return barsPattern({ d, pts, f } as PaintInput);
    case 'Sector': {
      if (pts.length < 3) return [line(p0, p1, s)];
      const p2 = pts[2];
      const r = Math.hypot(p1.x - p0.x, p1.y - p0.y);
      const a0 = Math.atan2(p1.y - p0.y, p1.x - p0.x);
      const a1 = Math.atan2(p2.y - p0.y, p2.x - p0.x);
      return [
        line(p0, p1, s),
        line(p0, { x: p0.x + r * Math.cos(a1), y: p0.y + r * Math.sin(a1) }, s),
        { t: 'arc', c: p0, r, a0, a1, style: s },
      ];
    }
    default:
      return [poly(pts, false, s)];
  }
}

/** The closes between the first two anchors' bars copied to start at the third anchor. */
function barsPattern({ d, pts, f }: PaintInput): Prim[] {
  const s = { color: d.style.color, width: 1 };
  if (pts.length < 3) return [line(pts[0], pts[1], s)];
  const i0 = Math.round(Math.min(f.index(d.anchors[0].utcMs), f.index(d.anchors[1].utcMs)));
  const i1 = Math.round(Math.max(f.index(d.anchors[0].utcMs), f.index(d.anchors[1].utcMs)));
  const from = Math.max(0, i0);
  const to = Math.min(f.bars.length - 1, i1, from + 2000);
  if (to <= from) return [line(pts[0], pts[1], s)];
  const flip = d.style.study?.flip === true;
  const mirror = d.style.study?.mirror === true;
  const base = f.bars.close(from);
  const start = f.index(d.anchors[2].utcMs);
  const out: Pt[] = [];
  for (let k = 0; k <= to - from; k++) {
    const i = flip ? to - k : from + k;
    const change = f.bars.close(i) - base;
    out.push({
      x: f.xOfIndex(start + k),
      y: f.y(d.anchors[2].price + (mirror ? -change : change)),
    });
  }
  return [line(pts[0], pts[1], { ...s, dash: [3, 3] }), poly(out, false, s)];
}
