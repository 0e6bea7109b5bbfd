// Draws placed drawings on the drawings layer: their primitives, then names, lock tags,
// plan bells and, on the selected, hovered or draft drawing, the handles. Text is canvas text.

import { boxesMeet, primMeets, type Box, type Prim, type TextStyle } from './geometry';
import type { Placed } from './hit';
import { evaluateDrawingLevels } from './levels';
import { Pen } from './pen';

export interface RenderOptions {
  /** The main pane's plot: drawings are clipped to it. */
  plot: Box;
  /** Every pane's plot together: a vertical line is clipped to it. */
  full: Box;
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

const NO_DASH: number[] = [];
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

let fontFamily = '';
const fonts = new Map<number, string>();

/** The canvas font text of a label (made once per size and weight: labels repeat). */
function fontText(size: number, bold: boolean, italic: boolean, family: string): string {
  if (!Number.isInteger(size) || size < 0 || size > 1000)
    return fontString(size, bold, italic, family);
  if (family !== fontFamily) {
    fonts.clear();
    fontFamily = family;
  }
  const key = size * 4 + (bold ? 2 : 0) + (italic ? 1 : 0);
  let f = fonts.get(key);
  if (f === undefined) fonts.set(key, (f = fontString(size, bold, italic, family)));
  return f;
}

const fontString = (size: number, bold: boolean, italic: boolean, family: string) =>
  `${italic ? 'italic ' : ''}${bold ? 'bold ' : ''}${size}px ${family}`;

function drawText(pen: Pen, x: number, y: number, body: string, st: TextStyle, font: string) {
  const ctx = pen.ctx;
  pen.flush();
  pen.alpha(1);
  const size = st.size ?? 12;
  const f = fontText(size, !!st.bold, !!st.italic, font);
  pen.text(f, st.align ?? 'left', st.baseline ?? 'alphabetic');
  if (!st.background && !body.includes('\n')) {
    pen.fill(st.color ?? '#e2e8f0');
    ctx.fillText(body, x, y);
    return;
  }
  const lines = body.split('\n');
  const lh = size * 1.3;
  if (st.background) {
    let widest = 0;
    for (const l of lines) widest = Math.max(widest, measured(ctx, f, l));
    const w = widest + 8;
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
    pen.fill(st.background);
    ctx.fillRect(left, top, w, h);
  }
  pen.fill(st.color ?? '#e2e8f0');
  const startY =
    st.baseline === 'bottom'
      ? y - (lines.length - 1) * lh
      : st.baseline === 'middle'
        ? y - ((lines.length - 1) * lh) / 2
        : y;
  for (let k = 0; k < lines.length; k++) ctx.fillText(lines[k], x, startY + k * lh);
}

/** Adds a primitive's outline to the current path. */
function tracePrim(ctx: CanvasRenderingContext2D, p: Prim): void {
  if (p.t === 'line') {
    ctx.moveTo(p.a.x, p.a.y);
    ctx.lineTo(p.b.x, p.b.y);
  } else if (p.t === 'poly') {
    const pts = p.pts;
    for (let k = 0; k < pts.length; k++)
      if (k) ctx.lineTo(pts[k].x, pts[k].y);
      else ctx.moveTo(pts[k].x, pts[k].y);
    if (p.closed) ctx.closePath();
  } else if (p.t === 'ellipse')
    ctx.ellipse(p.c.x, p.c.y, Math.max(0, p.rx), Math.max(0, p.ry), p.rot ?? 0, 0, 2 * Math.PI);
  else if (p.t === 'arc') ctx.arc(p.c.x, p.c.y, Math.max(0, p.r), p.a0, p.a1);
  else if (p.t === 'rect') ctx.rect(p.x, p.y, p.w, p.h);
  else if (p.t === 'rects')
    for (let k = 0; k + 3 < p.rs.length; k += 4)
      ctx.rect(p.rs[k], p.rs[k + 1], p.rs[k + 2], p.rs[k + 3]);
  else if (p.t === 'segs')
    for (let k = 0; k + 3 < p.xy.length; k += 4) {
      ctx.moveTo(p.xy[k], p.xy[k + 1]);
      ctx.lineTo(p.xy[k + 2], p.xy[k + 3]);
    }
}

/** Outlines that start a subpath of their own, so several can share one stroke. */
const GATHERED = new Set<Prim['t']>(['line', 'poly', 'rect', 'rects', 'segs']);

function drawPrim(pen: Pen, p: Prim, o: RenderOptions, hl: string | null): void {
  const ctx = pen.ctx;
  if (p.t === 'text') {
    const m = 400;
    const out =
      p.at.x < o.plot.left - m ||
      p.at.x > o.plot.right + m ||
      p.at.y < o.plot.top - 60 ||
      p.at.y > o.plot.bottom + 60;
    if (!out) drawText(pen, p.at.x, p.at.y, p.text, p.style ?? {}, o.font);
    return;
  }
  if (p.t !== 'poly' && !primMeets(p, o.plot)) return;
  const s = p.style;
  const alpha = s?.alpha ?? 1;
  if (p.t === 'image') {
    pen.flush();
    pen.alpha(alpha);
    const img = o.images(p.key);
    if (img) ctx.drawImage(img, p.x, p.y, p.w, p.h);
    return;
  }
  const filled = !!s?.fill && (p.t !== 'poly' || p.closed || p.pts.length > 2);
  const stroked = !s?.fillOnly;
  const color = hl ?? s?.color ?? '#94a3b8';
  const width = (s?.width ?? 1) + (hl ? 2 : 0);
  const dash = s?.dash ?? NO_DASH;
  if (!filled && stroked && GATHERED.has(p.t)) {
    pen.gather(color, width, dash, alpha);
    tracePrim(ctx, p);
    return;
  }
  pen.flush();
  pen.alpha(alpha);
  ctx.beginPath();
  tracePrim(ctx, p);
  if (filled) {
    pen.fill(s!.fill!);
    ctx.fill();
  }
  if (stroked) {
    pen.stroke(color, width, dash);
    ctx.stroke();
  }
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
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  let pen = new Pen(ctx);
  let clipped: Box | null = null;
  /** Clips to `b` (the main plot, or every pane's plot for a vertical line). */
  const clipTo = (b: Box) => {
    if (clipped === b) return;
    pen.flush();
    if (clipped) ctx.restore();
    ctx.save();
    ctx.beginPath();
    ctx.rect(b.left, b.top, b.right - b.left, b.bottom - b.top);
    ctx.clip();
    clipped = b;
    // the canvas state is back to the one saved: styles are set again
    pen = new Pen(ctx);
  };
  for (let n = 0; n < placed.length; n++) {
    const pl = placed[n];
    const vertical = pl.d.kind === 'VLine';
    if (!vertical && !boxesMeet(pl.bounds, o.plot)) continue;
    clipTo(vertical ? o.full : o.plot);
    const hl = o.highlighted.has(pl.d.id) ? o.magnetColor : null;
    const prims = pl.prims;
    for (let k = 0; k < prims.length; k++) drawPrim(pen, prims[k], o, hl);
    pen.flush();
    const first = pl.handles[0]?.pt;
    if (first && pl.d.name)
      drawText(
        pen,
        first.x + 6,
        first.y - 6,
        pl.d.name,
        { color: pl.d.style.color, size: 11, baseline: 'bottom' },
        o.font,
      );
    if (first && pl.d.locked)
      drawText(
        pen,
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
          pen,
          b.x,
          b.y,
          '🔔',
          { color: o.magnetColor, size: 11, baseline: 'bottom' },
          o.font,
        );
    }
    const showHandles =
      pl.d.id === o.selectedId || pl.d.id === o.hoveredId || pl.d.id === o.draftId;
    if (showHandles) {
      pen.alpha(1);
      for (let k = 0; k < pl.handles.length; k++) {
        const h = pl.handles[k];
        const hovered = pl.d.id === o.hoveredId && h.key === o.hoveredHandle;
        const r = hovered ? 5.5 : 4.2;
        ctx.beginPath();
        if (h.square) ctx.rect(h.pt.x - r, h.pt.y - r, 2 * r, 2 * r);
        else ctx.arc(h.pt.x, h.pt.y, r, 0, 2 * Math.PI);
        pen.fill('#0f172a');
        ctx.fill();
        pen.stroke(pl.d.style.color, 1.5, NO_DASH);
        ctx.stroke();
      }
    }
  }
  if (clipped) ctx.restore();
  ctx.restore();
}
