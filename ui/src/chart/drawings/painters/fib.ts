// The Fibonacci and Gann family: retracements and extensions, time zones, channels, fans,
// arcs, circles, spirals, wedges and Gann boxes.

import { extendToPlot, type PaintInput } from '../frame';
import type { Prim, PrimStyle, Pt } from '../geometry';
import { KINDS, LEVEL_COLORS } from '../kinds';
import { openSides } from '../levels';
import type { DrawingObject, FibLevel } from '../model';
import { add, line, mid, poly, stroke, text, withAlpha } from './common';

const ZONE_FILLS = [
  'rgba(120, 132, 158, 0.05)',
  'rgba(56, 189, 248, 0.06)',
  'rgba(38, 166, 154, 0.07)',
  'rgba(245, 158, 11, 0.09)',
  'rgba(168, 85, 247, 0.06)',
  'rgba(239, 83, 80, 0.05)',
];

/** The drawing's enabled levels (its own list, else the kind's), sorted by ratio. */
export function shownLevels(d: DrawingObject): FibLevel[] {
  const own = d.style.fib?.levels ?? KINDS[d.kind].levels ?? [];
  return own.filter((l) => l.enabled).sort((a, b) => a.ratio - b.ratio);
}

/** The colour of the k-th of n levels. */
function levelColor(d: DrawingObject, l: FibLevel, k: number, n: number): string {
  const one = d.style.fib?.oneColor;
  if (one) return one;
  if (l.color) return l.color;
  if (d.kind === 'Fib' && (k === 0 || k === n - 1)) return d.style.color;
  return LEVEL_COLORS[k % LEVEL_COLORS.length];
}

const ratioText = (d: DrawingObject, r: number) =>
  d.style.fib?.percentages ? `${Number((r * 100).toFixed(4))}%` : `${r}`;

export function paintFib(input: PaintInput): Prim[] {
  const { d, pts } = input;
  if (pts.length < 2) return [];
  switch (d.kind) {
    case 'Fib':
      return retracement(input);
    case 'FibExtension':
      return extension(input);
    case 'FibTimeZone':
    case 'FibTrendTime':
      return timeZones(input);
    case 'FibChannel':
      return fibChannel(input);
    case 'FibWedge':
      return wedge(input);
    case 'FibCircles':
    case 'FibSpeedArcs':
      return circles(input);
    case 'FibSpiral':
      return spiral(input);
    default:
      return [line(pts[0], pts[1], stroke(d))];
  }
}

function retracement({ d, pts, f, selected }: PaintInput): Prim[] {
  const fib = d.style.fib ?? {};
  const [a0, a1] = d.anchors;
  const log = fib.log !== undefined ? fib.log : d.scaleMode === 'LOG';
  const usable = !log || (a0.price > 0 && a1.price > 0);
  const priceAt = (r: number) => {
    const rr = fib.reverse ? 1 - r : r;
    if (log && usable)
      return Math.exp(Math.log(a1.price) + (Math.log(a0.price) - Math.log(a1.price)) * rr);
    return a1.price + (a0.price - a1.price) * rr;
  };
  const [openL, openR] = openSides(fib.extend);
  const left = openL ? f.plot.left : Math.min(pts[0].x, pts[1].x);
  const right = openR ? f.plot.right : Math.max(pts[0].x, pts[1].x);
  const levels = shownLevels(d);
  const out: Prim[] = [];
  const colored =
    fib.backgroundOpacity !== undefined || !!fib.oneColor || levels.some((l) => l.color);
  const width = Math.max(selected ? 1.5 : 1, d.style.lineWidth * 0.8);
  const ys = levels.map((l) => f.y(priceAt(l.ratio)));
  if (fib.background !== false)
    for (let k = 1; k < levels.length; k++) {
      const fill = colored
        ? withAlpha(levelColor(d, levels[k], k, levels.length), (fib.backgroundOpacity ?? 15) / 100)
        : ZONE_FILLS[(k - 1) % ZONE_FILLS.length];
      out.push({
        t: 'rect',
        x: left,
        y: ys[k - 1],
        w: right - left,
        h: ys[k] - ys[k - 1],
        style: { fill, fillOnly: true, noHit: true },
      });
    }
  if (fib.baseline !== false)
    out.push(line(pts[0], pts[1], { color: 'rgba(148, 163, 184, 0.45)', width: 1, dash: [4, 4] }));
  levels.forEach((l, k) => {
    const color = levelColor(d, l, k, levels.length);
    out.push(line({ x: left, y: ys[k] }, { x: right, y: ys[k] }, { color, width }));
    if (right - left >= 46) {
      const parts: string[] = [];
      if (fib.levelLabels !== false) parts.push(ratioText(d, l.ratio));
      if (fib.prices !== false) parts.push(`(${f.formatPrice(priceAt(l.ratio))})`);
      if (fib.levelText !== false && l.text) parts.push(l.text);
      const align =
        fib.labelAlign === 'right' ? 'right' : fib.labelAlign === 'center' ? 'center' : 'left';
      const x = align === 'left' ? left + 2 : align === 'right' ? right - 2 : (left + right) / 2;
      if (parts.length)
        out.push(
          text({ x, y: ys[k] - 2 }, parts.join(' '), {
            color,
            size: fib.fontSize ?? 11,
            align,
            baseline: 'bottom',
            noHit: true,
          }),
        );
    }
  });
  return out;
}

function extension({ d, pts, f }: PaintInput): Prim[] {
  const s = stroke(d);
  const out: Prim[] = [poly(pts, false, { ...s, dash: [4, 3], alpha: 0.65 })];
  if (pts.length < 3) return out;
  const [a0, a1, a2] = d.anchors;
  const levels = shownLevels(d);
  levels.forEach((l, k) => {
    const price = a2.price + l.ratio * (a1.price - a0.price);
    const y = f.y(price);
    const color = levelColor(d, l, k, levels.length);
    const width =
      l.ratio === 1 || l.ratio === 1.618 ? Math.max(1.5, d.style.lineWidth) : d.style.lineWidth;
    out.push(line({ x: pts[2].x, y }, { x: f.plot.right, y }, { color, width }));
    out.push(
      text({ x: pts[2].x + 4, y: y - 2 }, `${ratioText(d, l.ratio)} (${f.formatPrice(price)})`, {
        color,
        size: 11,
        baseline: 'bottom',
        noHit: true,
      }),
    );
  });
  return out;
}

function timeZones({ d, f, pts }: PaintInput): Prim[] {
  const i0 = f.index(d.anchors[0].utcMs);
  const i1 = f.index(d.anchors[1].utcMs);
  const base = d.kind === 'FibTrendTime' && d.anchors[2] ? f.index(d.anchors[2].utcMs) : i0;
  const out: Prim[] =
    d.kind === 'FibTrendTime' ? [poly(pts, false, { ...stroke(d), dash: [4, 3] })] : [];
  shownLevels(d).forEach((l, k) => {
    const x = f.xOfIndex(base + (i1 - i0) * l.ratio);
    if (x < f.plot.left - 1 || x > f.plot.right + 1) return;
    const style =
      k < 2
        ? { color: d.style.color, width: d.style.lineWidth }
        : { color: d.style.color, width: 1, dash: [3, 3] };
    out.push(line({ x, y: f.plot.top }, { x, y: f.plot.bottom }, style));
    out.push(
      text({ x: x + 3, y: f.plot.top + 12 }, `${l.ratio}`, {
        color: d.style.color,
        size: 10,
        noHit: true,
      }),
    );
  });
  return out;
}

function fibChannel({ d, pts }: PaintInput): Prim[] {
  if (pts.length < 3) return [line(pts[0], pts[1], stroke(d))];
  const [p0, p1, p2] = pts;
  const t = p1.x === p0.x ? 0 : (p2.x - p0.x) / (p1.x - p0.x);
  const off = p2.y - (p0.y + t * (p1.y - p0.y));
  const levels = shownLevels(d);
  return levels.map((l, k) =>
    line(
      { x: p0.x, y: p0.y + off * l.ratio },
      { x: p1.x, y: p1.y + off * l.ratio },
      { color: levelColor(d, l, k, levels.length), width: d.style.lineWidth },
    ),
  );
}

function wedge({ d, pts }: PaintInput): Prim[] {
  const s = stroke(d);
  if (pts.length < 3) return [line(pts[0], pts[1], s)];
  const [c, p1, p2] = pts;
  const r = Math.hypot(p1.x - c.x, p1.y - c.y);
  const a0 = Math.atan2(p1.y - c.y, p1.x - c.x);
  const a1 = Math.atan2(p2.y - c.y, p2.x - c.x);
  const levels = shownLevels(d);
  const out: Prim[] = [line(c, p1, s), line(c, p2, s)];
  levels.forEach((l, k) => {
    if (l.ratio > 0)
      out.push({
        t: 'arc',
        c,
        r: r * l.ratio,
        a0,
        a1,
        style: { color: levelColor(d, l, k, levels.length), width: 1 },
      });
  });
  return out;
}

function circles({ d, pts }: PaintInput): Prim[] {
  const [p0, p1] = pts;
  const r = Math.hypot(p1.x - p0.x, p1.y - p0.y);
  const levels = shownLevels(d);
  const out: Prim[] = [line(p0, p1, { ...stroke(d), dash: [4, 4] })];
  levels.forEach((l, k) => {
    if (l.ratio <= 0) return;
    const color = levelColor(d, l, k, levels.length);
    if (d.kind === 'FibCircles')
      out.push({
        t: 'ellipse',
        c: mid(p0, p1),
        rx: (r / 2) * l.ratio,
        ry: (r / 2) * l.ratio,
        style: { color, width: 1 },
      });
    else {
      const up = p0.y > p1.y ? Math.PI : 0;
      out.push({
        t: 'arc',
        c: p1,
        r: r * l.ratio,
        a0: up,
        a1: up + Math.PI,
        style: { color, width: 1 },
      });
    }
  });
  return out;
}

function spiral({ d, pts }: PaintInput): Prim[] {
  const [c, p1] = pts;
  const r0 = Math.hypot(p1.x - c.x, p1.y - c.y);
  const start = Math.atan2(p1.y - c.y, p1.x - c.x);
  const phi = (1 + Math.sqrt(5)) / 2;
  const k = Math.log(phi) / (Math.PI / 2);
  const out: Pt[] = [];
  for (let a = -4 * Math.PI; a <= 2 * Math.PI; a += Math.PI / 36) {
    const r = r0 * Math.exp(k * a);
    out.push({ x: c.x + r * Math.cos(start + a), y: c.y + r * Math.sin(start + a) });
  }
  return [line(c, p1, { ...stroke(d), dash: [4, 4] }), poly(out, false, stroke(d))];
}

export function paintGann({ d, pts, f }: PaintInput): Prim[] {
  const s = stroke(d);
  if (pts.length < 2) return [];
  const [p0, p1] = pts;
  const levels = shownLevels(d);
  const out: Prim[] = [];
  const color = (l: FibLevel, k: number) => levelColor(d, l, k, levels.length);
  const ray = (to: Pt, style: PrimStyle) => {
    const [a, b] = extendToPlot(f, p0, to, false, true);
    return line(a, b, style);
  };
  switch (d.kind) {
    case 'GannFan':
      levels.forEach((l, k) =>
        out.push(
          ray(
            { x: p0.x + (p1.x - p0.x), y: p0.y + (p1.y - p0.y) * l.ratio },
            { color: color(l, k), width: 1 },
          ),
        ),
      );
      return out;
    case 'FibSpeedFan':
      levels.forEach((l, k) => {
        out.push(
          ray({ x: p1.x, y: p1.y + (p0.y - p1.y) * l.ratio }, { color: color(l, k), width: 1 }),
        );
      });
      out.push({
        t: 'rect',
        x: p0.x,
        y: p0.y,
        w: p1.x - p0.x,
        h: p1.y - p0.y,
        style: { ...s, dash: [3, 3], width: 1 },
      });
      return out;
    case 'Pitchfan': {
      if (pts.length < 3) return [line(p0, p1, s)];
      const p2 = pts[2];
      levels.forEach((l, k) =>
        out.push(
          ray(add(p1, { x: (p2.x - p1.x) * l.ratio, y: (p2.y - p1.y) * l.ratio }), {
            color: color(l, k),
            width: 1,
          }),
        ),
      );
      out.push(line(p1, p2, s));
      return out;
    }
    default: {
      // boxes and squares: level lines across both directions
      const w = p1.x - p0.x;
      let h = p1.y - p0.y;
      if (d.kind === 'GannSquareFixed') h = Math.sign(h || 1) * Math.abs(w);
      out.push({ t: 'rect', x: p0.x, y: p0.y, w, h, style: s });
      levels.forEach((l, k) => {
        const style = { color: color(l, k), width: 1 };
        out.push(
          line({ x: p0.x + w * l.ratio, y: p0.y }, { x: p0.x + w * l.ratio, y: p0.y + h }, style),
        );
        out.push(
          line({ x: p0.x, y: p0.y + h * l.ratio }, { x: p0.x + w, y: p0.y + h * l.ratio }, style),
        );
      });
      if (d.kind !== 'GannBox') {
        const c = { x: p0.x + w, y: p0.y + h };
        out.push(
          line(p0, c, { ...s, width: 1 }),
          line({ x: p0.x, y: c.y }, { x: c.x, y: p0.y }, { ...s, width: 1 }),
        );
      }
      return out;
    }
  }
}
