// Draws placed drawings on the drawings layer: their primitives, then names, lock tags,
// plan bells and, on the selected, hovered or draft drawing, the handles. Text is canvas text.

import {
  boxesMeet,
  primBounds,
  type Box,
  type Prim,
  type PrimStyle,
  type TextStyle,
} from './geometry';
import type { Placed } from './hit';
import { evaluateDrawingLevels } from './levels';

export interface RenderOptions {
  plot: Box;
  selectedId: string | null;
  hoveredId: string | null;
  hoveredHandle: string | null;
  draftId: string | null;
  /** Drawing ids referenced by an active plan (a bell is drawn). */
  planRefs: ReadonlySet<string>;
  /** Drawing ids among the highlighted references (drawn in the magnet colour, wider). */
  highlighted: ReadonlySet<string>;
  magnetColor: string;
  font: string;
  images: (key: string) => CanvasImageSource | null;
  /** The anchors' bar indices for the plan bell's level. */
  indexOf: (ms: number) => number;
  yOf: (price: number) => number;
}

function setStroke(
  ctx: CanvasRenderingContext2D,
  s: PrimStyle | undefined,
  hl: string | null,
): void {
  ctx.strokeStyle = hl ?? s?.color ?? '#94a3b8';
  ctx.lineWidth = (s?.width ?? 1) + (hl ? 2 : 0);
  const dash = s?.dash ?? NO_DASH;
  if (dash !== lastDash) {
    ctx.setLineDash(dash);
    lastDash = dash;
  }
}

const NO_DASH: number[] = [];
let lastDash: readonly number[] | null = null;
let lastFont = '';
const widths = new Map<string, number>();

/** A text's width in a font, remembered (labels repeat from frame to frame). */
function measured(ctx: CanvasRenderingContext2D, font: string, text: string): number {
  const key = `${font}\u0001${text}`;
  let w = widths.get(key);
  if (w === undefined) {
    w = ctx.measureText(text).width;
    if (widths.size > 4000) widths.clear();
    widths.set(key, w);
  }
  return w;
}

function drawText(
  ctx: CanvasRenderingContext2D,
  x: number,
  y: number,
  body: string,
  st: TextStyle,
  font: string,
) {
  const size = st.size ?? 12;
  const f = `${st.italic ? 'italic ' : ''}${st.bold ? 'bold ' : ''}${size}px ${font}`;
  // setting a font is costly even when it is the same one
  if (f !== lastFont) ctx.font = lastFont = f;
  ctx.textAlign = st.align ?? 'left';
  ctx.textBaseline = st.baseline ?? 'alphabetic';
  const lines = body.split('\n');
  const lh = size * 1.3;
  if (st.background) {
    const w = Math.max(...lines.map((l) => measured(ctx, f, l))) + 8;
    const h = lines.length * lh + 2;
    const left = st.align === 'center' ? x - w / 2 : st.align === 'right' ? x - w + 4 : x - 4;
    const top =
      st.baseline === 'bottom'
        ? y - h
        : st.baseline === 'middle'
          ? y - h / 2
          : st.baseline === 'top'
            ? y - 1
            : y - size - 1;
    ctx.fillStyle = st.background;
    ctx.fillRect(left, top, w, h);
  }
  ctx.fillStyle = st.color ?? '#e2e8f0';
  const startY =
    st.baseline === 'bottom'
      ? y - (lines.length - 1) * lh
      : st.baseline === 'middle'
        ? y - ((lines.length - 1) * lh) / 2
        : y;
  lines.forEach((l, k) => ctx.fillText(l, x, startY + k * lh));
}

function drawPrim(
  ctx: CanvasRenderingContext2D,
  p: Prim,
  o: RenderOptions,
  hl: string | null,
): void {
  if (p.t === 'text') {
    const m = 400;
    const out =
      p.at.x < o.plot.left - m ||
      p.at.x > o.plot.right + m ||
      p.at.y < o.plot.top - 60 ||
      p.at.y > o.plot.bottom + 60;
    if (out) return;
  } else if (p.t !== 'poly' && !boxesMeet(primBounds(p), o.plot)) return;
  const s = p.t === 'text' ? undefined : p.style;
  ctx.globalAlpha = s?.alpha ?? 1;
  switch (p.t) {
    case 'text':
      drawText(ctx, p.at.x, p.at.y, p.text, p.style ?? {}, o.font);
      break;
    case 'image': {
      const img = o.images(p.key);
      if (img) ctx.drawImage(img, p.x, p.y, p.w, p.h);
      break;
    }
    default: {
      ctx.beginPath();
      if (p.t === 'line') {
        ctx.moveTo(p.a.x, p.a.y);
        ctx.lineTo(p.b.x, p.b.y);
      } else if (p.t === 'poly') {
        p.pts.forEach((q, k) => (k ? ctx.lineTo(q.x, q.y) : ctx.moveTo(q.x, q.y)));
        if (p.closed) ctx.closePath();
      } else if (p.t === 'ellipse')
        ctx.ellipse(p.c.x, p.c.y, Math.max(0, p.rx), Math.max(0, p.ry), p.rot ?? 0, 0, 2 * Math.PI);
      else if (p.t === 'arc') ctx.arc(p.c.x, p.c.y, Math.max(0, p.r), p.a0, p.a1);
      else if (p.t === 'rect') ctx.rect(p.x, p.y, p.w, p.h);
      else if (p.t === 'rects')
        for (let k = 0; k + 3 < p.rs.length; k += 4)
          ctx.rect(p.rs[k], p.rs[k + 1], p.rs[k + 2], p.rs[k + 3]);
      if (s?.fill && (p.t !== 'poly' || p.closed || p.pts.length > 2)) {
        ctx.fillStyle = s.fill;
        ctx.fill();
      }
      if (!s?.fillOnly) {
        setStroke(ctx, s, hl);
        ctx.stroke();
      }
    }
  }
  ctx.globalAlpha = 1;
}

/** The bell's place: right of the first anchor, just above the "main" level (else "mid", else the first). */
function bellAt(pl: Placed, o: RenderOptions): { x: number; y: number } | null {
  const a0 = pl.d.anchors[0];
  if (!a0) return null;
  const idx = pl.d.anchors.map((a) => o.indexOf(a.utcMs));
  const lv = evaluateDrawingLevels(pl.d, idx, idx[0], 1);
  const price = lv.main ?? lv.mid ?? Object.values(lv)[0] ?? a0.price;
  const x0 = pl.handles[0]?.pt.x ?? 0;
  return { x: x0 + 16, y: o.yOf(price) - 8 };
}

export function renderDrawings(
  ctx: CanvasRenderingContext2D,
  placed: readonly Placed[],
  o: RenderOptions,
): void {
  ctx.save();
  lastFont = '';
  lastDash = null;
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  for (const pl of placed) {
    const vertical = pl.d.kind === 'VLine';
    if (!vertical && !boxesMeet(pl.bounds, o.plot)) continue;
    const hl = o.highlighted.has(pl.d.id) ? o.magnetColor : null;
    for (const p of pl.prims) drawPrim(ctx, p, o, hl);
    const first = pl.handles[0]?.pt;
    if (first && pl.d.name)
      drawText(
        ctx,
        first.x + 6,
        first.y - 6,
        pl.d.name,
        { color: pl.d.style.color, size: 11, baseline: 'bottom' },
        o.font,
      );
    if (first && pl.d.locked)
      drawText(
        ctx,
        first.x + 6,
        first.y + 6,
        'LOCKED',
        { color: '#f8fafc', background: 'rgba(100, 116, 139, 0.85)', size: 9, baseline: 'top' },
        o.font,
      );
    if (o.planRefs.has(pl.d.id)) {
      const b = bellAt(pl, o);
      if (b)
        drawText(
          ctx,
          b.x,
          b.y,
          '🔔',
          { color: o.magnetColor, size: 11, baseline: 'bottom' },
          o.font,
        );
    }
    const showHandles =
      pl.d.id === o.selectedId || pl.d.id === o.hoveredId || pl.d.id === o.draftId;
    if (showHandles)
      for (const h of pl.handles) {
        const hovered = pl.d.id === o.hoveredId && h.key === o.hoveredHandle;
        const r = hovered ? 5.5 : 4.2;
        ctx.beginPath();
        if (h.square) ctx.rect(h.pt.x - r, h.pt.y - r, 2 * r, 2 * r);
        else ctx.arc(h.pt.x, h.pt.y, r, 0, 2 * Math.PI);
        ctx.fillStyle = '#0f172a';
        ctx.fill();
        ctx.setLineDash(NO_DASH);
        lastDash = NO_DASH;
        ctx.lineWidth = 1.5;
        ctx.strokeStyle = pl.d.style.color;
        ctx.stroke();
      }
  }
  ctx.restore();
}
