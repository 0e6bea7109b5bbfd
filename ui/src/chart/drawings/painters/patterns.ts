// Chart patterns and Elliott waves: a polyline through the points with each point's label.

import type { PaintInput } from '../frame';
import type { Prim } from '../geometry';
import { kindSpec } from '../kinds';
import { line, poly, stroke, text } from './common';

export function paintPatterns({ d, pts }: PaintInput): Prim[] {
  const s = stroke(d);
  const out: Prim[] = [];
  const fill = d.style.fillColor;
  if ((d.kind === 'XABCD' || d.kind === 'Cypher') && fill) {
    if (pts.length >= 3)
      out.push({
        t: 'poly',
        pts: pts.slice(0, 3),
        closed: true,
        style: { fill, fillOnly: true, noHit: true },
      });
    if (pts.length >= 5)
      out.push({
        t: 'poly',
        pts: pts.slice(2, 5),
        closed: true,
        style: { fill, fillOnly: true, noHit: true },
      });
  }
  out.push(poly(pts, false, s));
  if (d.kind === 'HeadShoulders' && pts.length >= 5)
    out.push(line(pts[2], pts[4], { ...s, dash: [4, 4] }));
  if ((d.kind === 'XABCD' || d.kind === 'Cypher' || d.kind === 'ABCD') && pts.length >= 3) {
    // retracement ratios of each leg against the one before it
    const a = d.anchors;
    for (let k = 2; k < a.length; k++) {
      const prev = a[k - 1].price - a[k - 2].price;
      const leg = a[k].price - a[k - 1].price;
      if (prev === 0) continue;
      const c = { x: (pts[k].x + pts[k - 2].x) / 2, y: (pts[k].y + pts[k - 2].y) / 2 };
      out.push(line(pts[k - 2], pts[k], { ...s, dash: [2, 3], width: 1, noHit: true }));
      out.push(
        text(c, Math.abs(leg / prev).toFixed(3), {
          color: d.style.color,
          size: 10,
          align: 'center',
          baseline: 'middle',
          noHit: true,
        }),
      );
    }
  }
  const labels = kindSpec(d.kind).labels;
  pts.forEach((p, k) => {
    const label = labels[k];
    if (!label) return;
    const prev = pts[k - 1] ?? pts[k + 1];
    const above = prev ? p.y <= prev.y : true;
    out.push(
      text({ x: p.x, y: p.y + (above ? -6 : 6) }, label, {
        color: d.style.color,
        size: 12,
        bold: true,
        align: 'center',
        baseline: above ? 'bottom' : 'top',
        noHit: true,
      }),
    );
  });
  return out;
}
