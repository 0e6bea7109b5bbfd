// Shapes and freehand strokes.

import type { PaintInput } from '../frame';
import type { Prim, PrimStyle, Pt } from '../geometry';
import { openSides } from '../levels';
import type { DrawingObject } from '../model';
import {
  arrowHead,
  circleThrough,
  cubicPoints,
  line,
  mid,
  poly,
  quadPoints,
  stroke,
  text,
  withAlpha,
} from './common';

export function paintShapes({ d, pts, f }: PaintInput): Prim[] {
  const s = stroke(d);
  const fill = d.style.fillColor;
  const fs = { ...s, fill };
  const p0 = pts[0];
  if (d.kind === 'ArrowMarkUp' || d.kind === 'ArrowMarkDown') {
    const dir = d.kind === 'ArrowMarkUp' ? 1 : -1;
    const tip = p0;
    const base = tip.y + dir * 18;
    return [
      poly(
        [
          tip,
          { x: tip.x + 8, y: tip.y + dir * 9 },
          { x: tip.x + 3.5, y: tip.y + dir * 9 },
          { x: tip.x + 3.5, y: base },
          { x: tip.x - 3.5, y: base },
          { x: tip.x - 3.5, y: tip.y + dir * 9 },
          { x: tip.x - 8, y: tip.y + dir * 9 },
        ],
        true,
        { ...s, fill: fill ?? d.style.color },
      ),
    ];
  }
  if (pts.length < 2) return [poly([p0], false, s)];
  const p1 = pts[1];
  switch (d.kind) {
    case 'Rect':
      return rect(d, pts, f, fs);
    case 'Ellipse':
      return [
        {
          t: 'ellipse',
          c: mid(p0, p1),
          rx: Math.abs(p1.x - p0.x) / 2,
          ry: Math.abs(p1.y - p0.y) / 2,
          style: fs,
        },
      ];
    case 'Circle': {
      const r = Math.hypot(p1.x - p0.x, p1.y - p0.y);
      return [{ t: 'ellipse', c: p0, rx: r, ry: r, style: fs }];
    }
    case 'ArrowMarker': {
      const ang = Math.atan2(p1.y - p0.y, p1.x - p0.x);
      const n = { x: -Math.sin(ang), y: Math.cos(ang) };
      const len = Math.hypot(p1.x - p0.x, p1.y - p0.y);
      const head = Math.min(len * 0.4, 16);
      const hb = { x: p1.x - head * Math.cos(ang), y: p1.y - head * Math.sin(ang) };
      const at = (p: Pt, k: number) => ({ x: p.x + n.x * k, y: p.y + n.y * k });
      return [
        poly([at(p0, 3), at(hb, 3), at(hb, 8), p1, at(hb, -8), at(hb, -3), at(p0, -3)], true, {
          ...s,
          fill: fill ?? withAlpha(d.style.color, 0.5),
        }),
      ];
    }
    case 'Path':
      return [
        poly(pts, false, s),
        ...(pts.length > 1 ? [arrowHead(pts[pts.length - 2], pts[pts.length - 1], 10, s)] : []),
      ];
    case 'Polyline':
    case 'Brush':
      return [poly(pts, closedPath(d), closedPath(d) ? fs : s)];
    case 'Highlighter':
      return [poly(pts, false, { ...s, alpha: 0.35 })];
    case 'Triangle':
      return [poly(pts, true, fs)];
    case 'RotatedRect': {
      if (pts.length < 3) return [line(p0, p1, s)];
      const dx = p1.x - p0.x;
      const dy = p1.y - p0.y;
      const len = Math.hypot(dx, dy) || 1;
      const n = { x: -dy / len, y: dx / len };
      const w = (pts[2].x - p0.x) * n.x + (pts[2].y - p0.y) * n.y;
      return [
        poly(
          [
            p0,
            p1,
            { x: p1.x + n.x * w, y: p1.y + n.y * w },
            { x: p0.x + n.x * w, y: p0.y + n.y * w },
          ],
          true,
          fs,
        ),
      ];
    }
    case 'Arc': {
      if (pts.length < 3) return [line(p0, p1, s)];
      const c = circleThrough(p0, pts[2], p1);
      if (!c) return [line(p0, p1, s)];
      return [poly(arcPoints(c.c, c.r, p0, pts[2], p1), false, fs)];
    }
    case 'Curve':
      return [poly(quadPoints(p0, pts[2] ?? mid(p0, p1), p1), false, fs)];
    case 'DoubleCurve':
      return [poly(pts.length >= 4 ? cubicPoints(p0, pts[1], pts[2], pts[3]) : pts, false, fs)];
    default:
      return [poly(pts, false, s)];
  }
}

/** A Polyline is closed when its last point returned to its first. */
export function closedPath(d: DrawingObject): boolean {
  if (d.kind !== 'Polyline' || d.anchors.length < 4) return false;
  const a = d.anchors[0];
  const b = d.anchors[d.anchors.length - 1];
  return a.utcMs === b.utcMs && a.price === b.price;
}

function arcPoints(c: Pt, r: number, a: Pt, via: Pt, b: Pt): Pt[] {
  const ang = (p: Pt) => Math.atan2(p.y - c.y, p.x - c.x);
  const a0 = ang(a);
  let a1 = ang(b);
  const av = ang(via);
  const norm = (x: number) => ((x % (2 * Math.PI)) + 2 * Math.PI) % (2 * Math.PI);
  // go the way that passes the middle point
  if (norm(av - a0) > norm(a1 - a0)) a1 = a0 - norm(a0 - a1);
  else a1 = a0 + norm(a1 - a0);
  const out: Pt[] = [];
  const n = 32;
  for (let i = 0; i <= n; i++) {
    const t = a0 + ((a1 - a0) * i) / n;
    out.push({ x: c.x + r * Math.cos(t), y: c.y + r * Math.sin(t) });
  }
  return out;
}

function rect(d: DrawingObject, pts: Pt[], f: PaintInput['f'], fs: PrimStyle): Prim[] {
  const [p0, p1] = pts;
  const r = d.style.rectangle ?? {};
  const [openL, openR] = openSides(r.extend);
  const left = openL ? f.plot.left : Math.min(p0.x, p1.x);
  const right = openR ? f.plot.right : Math.max(p0.x, p1.x);
  const top = Math.min(p0.y, p1.y);
  const bottom = Math.max(p0.y, p1.y);
  const style = r.background === false ? { ...fs, fill: undefined } : fs;
  const out: Prim[] = [{ t: 'rect', x: left, y: top, w: right - left, h: bottom - top, style }];
  if (r.middleLine)
    out.push(
      line(
        { x: left, y: (top + bottom) / 2 },
        { x: right, y: (top + bottom) / 2 },
        {
          color: r.middleColor ?? d.style.color,
          width: r.middleWidth ?? 1,
          dash: r.middleDash ? [4, 4] : undefined,
        },
      ),
    );
  if (d.style.text) {
    const align = r.align === 'left' ? 'left' : r.align === 'right' ? 'right' : 'center';
    const x = align === 'left' ? left + 4 : align === 'right' ? right - 4 : (left + right) / 2;
    const valign = r.valign === 'top' ? 'top' : r.valign === 'bottom' ? 'bottom' : 'middle';
    const y = valign === 'top' ? top + 4 : valign === 'bottom' ? bottom - 4 : (top + bottom) / 2;
    out.push(
      text({ x, y }, d.style.text, {
        color: r.textColor ?? d.style.color,
        size: r.fontSize ?? 12,
        bold: r.bold,
        italic: r.italic,
        align,
        baseline: valign,
        noHit: true,
      }),
    );
  }
  return out;
}
