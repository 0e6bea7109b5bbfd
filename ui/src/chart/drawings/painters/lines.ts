// Lines, channels and forks.

import type { Prim, Pt } from '../geometry';
import { kindSpec } from '../kinds';
import { barCountText, durationText, priceChangeText } from '../measureText';
import { extendToPlot, type PaintInput } from '../frame';
import { add, arrowHead, line, mid, stroke, sub, text } from './common';

export function paintLines({ d, pts, f, active }: PaintInput): Prim[] {
  const s = stroke(d);
  const p0 = pts[0];
  const out: Prim[] = [];
  const badge = (at: Pt, label: string, align: 'left' | 'right' | 'center') =>
    text(at, label, { color: '#0b1220', background: d.style.color, size: 11, align, noHit: true });
  switch (d.kind) {
    case 'HLine':
      out.push(line({ x: f.plot.left, y: p0.y }, { x: f.plot.right, y: p0.y }, s));
      if (d.style.measurement?.priceBadge !== false)
        out.push(
          badge({ x: f.plot.right - 2, y: p0.y }, f.formatPrice(d.anchors[0].price), 'right'),
        );
      return out;
    case 'HRay':
      out.push(line(p0, { x: Math.max(p0.x, f.plot.right), y: p0.y }, s));
      if (d.style.measurement?.priceBadge !== false)
        out.push(
          badge({ x: f.plot.right - 2, y: p0.y }, f.formatPrice(d.anchors[0].price), 'right'),
        );
      return out;
    case 'VLine':
      out.push(line({ x: p0.x, y: f.full.top }, { x: p0.x, y: f.full.bottom }, s));
      if (d.style.measurement?.dateBadge !== false && f.formatTime)
        out.push(
          badge({ x: p0.x, y: f.plot.bottom - 10 }, f.formatTime(d.anchors[0].utcMs), 'center'),
        );
      return out;
    case 'CrossLine':
      out.push(line({ x: f.plot.left, y: p0.y }, { x: f.plot.right, y: p0.y }, s));
      out.push(line({ x: p0.x, y: f.plot.top }, { x: p0.x, y: f.plot.bottom }, s));
      if (d.style.measurement?.priceBadge !== false)
        out.push(
          badge({ x: f.plot.right - 2, y: p0.y }, f.formatPrice(d.anchors[0].price), 'right'),
        );
      return out;
  }
  if (pts.length < 2) return out;
  const p1 = pts[1];
  const ext = kindSpec(d.kind).extend;
  // a line between its anchors does not depend on the plot
  const [a, b] = ext === 'none' ? [p0, p1] : extendToPlot(f, p0, p1, ext === 'both', true);
  out.push(line(a, b, s));
  if (d.kind === 'ArrowLine') out.push(arrowHead(p0, p1, 10 + d.style.lineWidth * 2, s));
  if (d.kind === 'TrendAngle') {
    const deg = (Math.atan2(p0.y - p1.y, p1.x - p0.x) * 180) / Math.PI;
    out.push(line(p0, { x: p0.x + 40, y: p0.y }, { ...s, dash: [3, 3] }));
    out.push(
      text({ x: p0.x + 44, y: p0.y - 4 }, `${deg.toFixed(1)}°`, { color: d.style.color, size: 11 }),
    );
  }
  if (d.kind === 'InfoLine')
    out.push(...infoLabel({ d, pts, f, active, selected: false, draft: false }));
  return out;
}

function infoLabel({ d, pts, f }: PaintInput): Prim[] {
  const m = d.style.measurement ?? {};
  const [a0, a1] = d.anchors;
  const parts: string[] = [];
  const price = priceChangeText(f.text, a0.price, a1.price, f.precision, m);
  if (price) parts.push(price);
  const bars = Math.round(f.index(a1.utcMs) - f.index(a0.utcMs));
  if (m.bars !== false) parts.push(barCountText(f.text, bars));
  if (m.duration) parts.push(durationText(f.text, a1.utcMs - a0.utcMs));
  if (m.angle !== false) {
    const deg = (Math.atan2(pts[0].y - pts[1].y, pts[1].x - pts[0].x) * 180) / Math.PI;
    parts.push(`${deg.toFixed(1)}°`);
  }
  const c = mid(pts[0], pts[1]);
  return [
    text({ x: c.x, y: c.y - 12 }, parts.join(' · '), {
      color: '#e2e8f0',
      background: 'rgba(30, 41, 59, 0.92)',
      size: 11,
      align: 'center',
      baseline: 'bottom',
      noHit: true,
    }),
  ];
}

/** The line through a with the direction of (b − a), clipped to the plot on the right. */
const rayFrom = (from: Pt, dir: Pt, f: PaintInput['f']): Prim[] => {
  const [a, b] = extendToPlot(f, from, add(from, dir), false, true);
  return [line(a, b)];
};

export function paintChannels(input: PaintInput): Prim[] {
  const { d, pts } = input;
  const s = stroke(d);
  if (pts.length < 2) return [];
  const [p0, p1] = pts;
  const out: Prim[] = [];
  if (d.kind === 'Regression') return paintRegression(input);
  out.push(line(p0, p1, s));
  if (pts.length < 3) return out;
  const p2 = pts[2];
  let q0: Pt;
  let q1: Pt;
  if (d.kind === 'FlatChannel') {
    q0 = { x: p0.x, y: p2.y };
    q1 = { x: p1.x, y: p2.y };
  } else if (d.kind === 'DisjointChannel') {
    q0 = p2;
    q1 = { x: p2.x + (p1.x - p0.x), y: p2.y - (p1.y - p0.y) };
  } else {
    // parallel through the third anchor
    const t = p1.x === p0.x ? 0 : (p2.x - p0.x) / (p1.x - p0.x);
    const off = p2.y - (p0.y + t * (p1.y - p0.y));
    q0 = { x: p0.x, y: p0.y + off };
    q1 = { x: p1.x, y: p1.y + off };
    out.push(line(mid(p0, q0), mid(p1, q1), { ...s, dash: [4, 4], width: 1 }));
  }
  out.push(line(q0, q1, s));
  if (d.style.fillColor)
    out.push({
      t: 'poly',
      pts: [p0, p1, q1, q0],
      closed: true,
      style: { fill: d.style.fillColor, fillOnly: true },
    });
  return out;
}

function paintRegression({ d, pts, f }: PaintInput): Prim[] {
  const s = stroke(d);
  const i0 = Math.round(Math.min(f.index(d.anchors[0].utcMs), f.index(d.anchors[1].utcMs)));
  const i1 = Math.round(Math.max(f.index(d.anchors[0].utcMs), f.index(d.anchors[1].utcMs)));
  const from = Math.max(0, i0);
  const to = Math.min(f.bars.length - 1, i1);
  if (to - from < 1) return [line(pts[0], pts[1], s)];
  let sx = 0;
  let sy = 0;
  let sxx = 0;
  let sxy = 0;
  const n = to - from + 1;
  for (let i = from; i <= to; i++) {
    const c = f.bars.close(i);
    sx += i;
    sy += c;
    sxx += i * i;
    sxy += i * c;
  }
  const slope = (n * sxy - sx * sy) / (n * sxx - sx * sx || 1);
  const icpt = (sy - slope * sx) / n;
  let dev = 0;
  for (let i = from; i <= to; i++) dev += (f.bars.close(i) - (icpt + slope * i)) ** 2;
  dev = Math.sqrt(dev / n);
  const at = (i: number, k: number) => ({ x: f.xOfIndex(i), y: f.y(icpt + slope * i + k * dev) });
  const up = d.style.study?.upper ?? 2;
  const lo = d.style.study?.lower ?? 2;
  return [
    line(at(from, 0), at(to, 0), s),
    line(at(from, up), at(to, up), { ...s, dash: [4, 3] }),
    line(at(from, -lo), at(to, -lo), { ...s, dash: [4, 3] }),
  ];
}

export function paintForks({ d, pts, f }: PaintInput): Prim[] {
  const s = stroke(d);
  if (pts.length < 2) return [line(pts[0], pts[0], s)];
  if (pts.length < 3) return [line(pts[0], pts[1], s)];
  const [p0, p1, p2] = pts;
  let origin = p0;
  if (d.kind === 'Schiff') origin = { x: p0.x, y: (p0.y + p1.y) / 2 };
  if (d.kind === 'ModifiedSchiff') origin = mid(p0, p1);
  const m = mid(p1, p2);
  const dir = sub(m, origin);
  const out: Prim[] = [
    line(p1, p2, s),
    ...rayFrom(origin, dir, f),
    ...rayFrom(p1, dir, f),
    ...rayFrom(p2, dir, f),
  ];
  for (const p of out) if (p.t === 'line') p.style ??= s;
  if (d.kind === 'InsideFork') {
    for (const q of [mid(p1, m), mid(p2, m)])
      out.push(...rayFrom(q, dir, f).map((p) => ({ ...p, style: { ...s, dash: [4, 4] } })));
  }
  if (d.style.fillColor && out[1].t === 'line' && out[2].t === 'line' && out[3].t === 'line') {
    const a = out[2];
    const b = out[3];
    out.push({
      t: 'poly',
      pts: [a.a, a.b, b.b, b.a],
      closed: true,
      style: { fill: d.style.fillColor, fillOnly: true, noHit: true },
    });
  }
  return out;
}
