// Annotations: texts, notes, labels, markers, tables, images and cards. Every text is drawn
// as canvas text; a link is shown as its text and never opened.

import { textWidth, type PaintInput } from '../frame';
import type { Prim, Pt, TextStyle } from '../geometry';
import type { DrawingObject } from '../model';
import { line, poly, text } from './common';

const GLYPHS: Partial<Record<DrawingObject['kind'], string>> = {
  Emoji: '🙂',
  Sticker: '⭐',
  Icon: '★',
};

/** Where a plot-anchored annotation sits. */
export function plotAnchorPoint(d: DrawingObject, f: PaintInput['f']): Pt {
  const a = d.style.annotation ?? {};
  const fx = Number.isFinite(a.x) ? (a.x as number) : 0.1;
  const fy = Number.isFinite(a.y) ? (a.y as number) : 0.1;
  return {
    x: f.plot.left + fx * (f.plot.right - f.plot.left),
    y: f.plot.top + fy * (f.plot.bottom - f.plot.top),
  };
}

/** A text in a filled box whose top-left is `at`; the box may be hit. */
function box(d: DrawingObject, at: Pt, body: string, over: TextStyle = {}): Prim[] {
  const a = d.style.annotation ?? {};
  const size = over.size ?? a.size ?? 13;
  const lines = body.split('\n');
  const w = textWidth(body, size) + 12;
  const h = lines.length * size * 1.3 + 8;
  return [
    {
      t: 'rect',
      x: at.x,
      y: at.y,
      w,
      h,
      style: { fill: d.style.fillColor ?? '#202d41', color: d.style.color, width: 0.75 },
    },
    text({ x: at.x + 6, y: at.y + 4 }, body, {
      color: d.style.color,
      size,
      bold: a.bold,
      italic: a.italic,
      baseline: 'top',
      noHit: true,
      ...over,
    }),
  ];
}

export function paintNotes({ d, pts, f }: PaintInput): Prim[] {
  const a = d.style.annotation ?? {};
  const body = d.style.text ?? '';
  const p = d.kind === 'AnchoredText' || d.kind === 'AnchoredNote' ? plotAnchorPoint(d, f) : pts[0];
  if (!p) return [];
  const marker = (shape: Pt[]) =>
    poly(shape, true, { color: d.style.color, fill: d.style.fillColor ?? d.style.color, width: 1 });
  switch (d.kind) {
    case 'Text':
    case 'AnchoredText': {
      const size = a.size ?? 14;
      const w = textWidth(body, size);
      const h = body.split('\n').length * size * 1.3;
      return [
        {
          t: 'rect',
          x: p.x - 4,
          y: p.y - 4,
          w: w + 8,
          h: h + 8,
          style: { fill: d.style.fillColor, fillOnly: true },
        },
        text(p, body, {
          color: d.style.color,
          size,
          bold: a.bold,
          italic: a.italic,
          baseline: 'top',
          align: 'left',
          noHit: true,
        }),
      ];
    }
    case 'Note':
    case 'AnchoredNote':
    case 'Comment':
      return [
        marker([p, { x: p.x + 10, y: p.y - 10 }, { x: p.x + 4, y: p.y - 10 }]),
        ...box(d, { x: p.x + 4, y: p.y - 14 - (body.split('\n').length * 13 * 1.3 + 8) }, body),
      ];
    case 'Pin':
      return [
        {
          t: 'ellipse',
          c: { x: p.x, y: p.y - 12 },
          rx: 6,
          ry: 6,
          style: { color: d.style.color, fill: d.style.fillColor ?? d.style.color },
        },
        line(p, { x: p.x, y: p.y - 6 }, { color: d.style.color, width: 1.5 }),
        ...(body ? box(d, { x: p.x + 10, y: p.y - 30 }, body) : []),
      ];
    case 'Table':
      return table(d, p);
    case 'PriceLabel':
      return [
        marker([p, { x: p.x + 8, y: p.y - 10 }, { x: p.x - 8, y: p.y - 10 }]),
        ...box(d, { x: p.x - 6, y: p.y - 32 }, body || f.formatPrice(d.anchors[0].price)),
      ];
    case 'FlagMark':
      return [
        line(p, { x: p.x, y: p.y - 24 }, { color: d.style.color, width: 1.5 }),
        marker([
          { x: p.x, y: p.y - 24 },
          { x: p.x + 14, y: p.y - 19 },
          { x: p.x, y: p.y - 14 },
        ]),
      ];
    case 'Emoji':
    case 'Sticker':
    case 'Icon': {
      const size = a.size ?? 24;
      return [
        {
          t: 'rect',
          x: p.x - size / 2,
          y: p.y - size / 2,
          w: size,
          h: size,
          style: { fillOnly: true, fill: 'rgba(0, 0, 0, 0)' },
        },
        text(p, body || (GLYPHS[d.kind] as string), {
          size,
          align: 'center',
          baseline: 'middle',
          color: d.style.color,
          noHit: true,
        }),
      ];
    }
    case 'Image': {
      const w = a.width ?? 160;
      const aspect = a.aspect && a.aspect > 0 ? a.aspect : 4 / 3;
      const h = w / aspect;
      if (a.assetKey && f.image(a.assetKey))
        return [{ t: 'image', x: p.x, y: p.y, w, h, key: a.assetKey }];
      return [
        {
          t: 'rect',
          x: p.x,
          y: p.y,
          w,
          h,
          style: { color: d.style.color, dash: [4, 4], width: 1, fill: 'rgba(32, 45, 65, 0.4)' },
        },
      ];
    }
    case 'XPost':
    case 'TradingIdea': {
      const title = f.text.t(d.kind === 'XPost' ? 'canvas.xPost' : 'canvas.tradingIdea');
      const parts = [title, body, a.url ?? ''].filter(Boolean);
      return box(d, p, parts.join('\n'));
    }
    case 'PriceNote': {
      const q = pts[1] ?? p;
      return [
        line(p, q, { color: d.style.color, width: d.style.lineWidth }),
        ...box(d, { x: q.x + 4, y: q.y - 12 }, body || f.formatPrice(d.anchors[0].price)),
      ];
    }
    case 'Callout': {
      const q = pts[1] ?? { x: p.x + 40, y: p.y - 40 };
      return [line(p, q, { color: d.style.color, width: d.style.lineWidth }), ...box(d, q, body)];
    }
    case 'Signpost': {
      const top = pts[1] ? pts[1].y : p.y - 40;
      return [
        line(p, { x: p.x, y: top }, { color: d.style.color, width: 1.5 }),
        ...box(d, { x: p.x - 6, y: top - 24 }, body || ' '),
      ];
    }
    default:
      return box(d, p, body);
  }
}

function table(d: DrawingObject, at: Pt): Prim[] {
  const size = d.style.annotation?.size ?? 12;
  const rows = (d.style.text ?? '').split('\n').map((r) => r.split('\t'));
  const cols = Math.max(1, ...rows.map((r) => r.length));
  const colW = Array.from({ length: cols }, (_, c) =>
    Math.max(24, ...rows.map((r) => textWidth(r[c] ?? '', size) + 10)),
  );
  const rowH = size * 1.5;
  const total = colW.reduce((s, w) => s + w, 0);
  const out: Prim[] = [
    {
      t: 'rect',
      x: at.x,
      y: at.y,
      w: total,
      h: rowH * rows.length,
      style: { fill: d.style.fillColor, color: d.style.color, width: 0.75 },
    },
  ];
  let x = at.x;
  colW.forEach((w, c) => {
    rows.forEach((r, k) =>
      out.push(
        text({ x: x + 5, y: at.y + k * rowH + rowH / 2 }, r[c] ?? '', {
          color: d.style.color,
          size,
          baseline: 'middle',
          noHit: true,
        }),
      ),
    );
    x += w;
    if (c < cols - 1)
      out.push(
        line(
          { x, y: at.y },
          { x, y: at.y + rowH * rows.length },
          { color: d.style.color, width: 0.5, noHit: true },
        ),
      );
  });
  for (let k = 1; k < rows.length; k++)
    out.push(
      line(
        { x: at.x, y: at.y + k * rowH },
        { x: at.x + total, y: at.y + k * rowH },
        { color: d.style.color, width: 0.5, noHit: true },
      ),
    );
  return out;
}
