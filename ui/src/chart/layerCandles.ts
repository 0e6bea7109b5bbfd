// The candles of the main pane: solid or hollow candles with device-pixel bodies and
// wicks, Heikin-Ashi candles, a close line or an area; zoomed out, one high-low column
// per device column.

import type { ChartModel } from './model';
import { colX, forEachColumn, type ColumnBatches } from './paint';
import { heikinAshi } from './ranges';
import type { Pane } from './types';

export function drawCandles(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  p: Pane,
  from: number,
  to: number,
  cols: ColumnBatches,
): void {
  const b = m.buffer;
  const s = p.scale;
  const th = m.theme;
  const sp = m.time.barSpacing;
  const style = m.candleStyle;
  if (style === 'LINE' || style === 'AREA') {
    const path = new Path2D();
    let first = true;
    let x0 = 0;
    let xl = 0;
    for (let i = from; i <= to; i += 1) {
      const x = m.time.indexToX(i);
      const y = s.priceToY(b.closes[i]);
      if (first) {
        path.moveTo(x, y);
        x0 = x;
        first = false;
      } else path.lineTo(x, y);
      xl = x;
    }
    if (style === 'AREA') {
      const area = new Path2D(path);
      area.lineTo(xl, p.height);
      area.lineTo(x0, p.height);
      area.closePath();
      const g = ctx.createLinearGradient(0, 0, 0, p.height);
      g.addColorStop(0, th.upVolume);
      g.addColorStop(1, 'rgba(38, 166, 154, 0.01)');
      ctx.fillStyle = g;
      ctx.fill(area);
    }
    ctx.strokeStyle = th.up;
    ctx.lineWidth = 1.75;
    ctx.lineJoin = 'round';
    ctx.stroke(path);
    return;
  }
  const ha = style === 'HEIKIN_ASHI' ? heikinAshi(m, from, to) : null;
  const O = (i: number) => (ha ? ha.open[i - from] : b.opens[i]);
  const H = (i: number) => (ha ? ha.high[i - from] : b.highs[i]);
  const L = (i: number) => (ha ? ha.low[i - from] : b.lows[i]);
  const C = (i: number) => (ha ? ha.close[i - from] : b.closes[i]);
  const r = m.ratio;
  if (sp < 1.5) {
    forEachColumn(m.time, r, from, to, (x, a, z) => {
      let hi = -Infinity;
      let lo = Infinity;
      for (let i = a; i <= z; i += 1) {
        if (H(i) > hi) hi = H(i);
        if (L(i) < lo) lo = L(i);
      }
      const y0 = s.priceToY(hi);
      const y1 = Math.max(s.priceToY(lo), y0 + 1 / r);
      cols.segs[C(z) >= O(a) ? 0 : 1].add(colX(x, r), y0, y1);
    });
    cols.stroke(ctx, [th.up, th.down], r);
    return;
  }
  const upPath = new Path2D();
  const downPath = new Path2D();
  let body = Math.floor(sp * 0.72 * r);
  if (body < 1) body = 1;
  if (body % 2 === 0) body -= 1;
  const bodyW = body / r;
  const wick = 1 / r;
  const hollowUp = style === 'HOLLOW' && bodyW >= 3;
  const upOutline = new Path2D();
  for (let i = from; i <= to; i += 1) {
    const o = O(i);
    const c = C(i);
    const up = c >= o;
    const xc = (Math.round(m.time.indexToX(i) * r - 0.5) + 0.5) / r;
    const yH = s.priceToY(H(i));
    const yL = s.priceToY(L(i));
    const yO = s.priceToY(o);
    const yC = s.priceToY(c);
    const top = Math.min(yO, yC);
    const bh = Math.max(wick, Math.abs(yO - yC));
    const path = up ? upPath : downPath;
    if (up && hollowUp) {
      path.rect(xc - wick / 2, yH, wick, Math.max(0, top - yH));
      path.rect(xc - wick / 2, top + bh, wick, Math.max(0, yL - top - bh));
      upOutline.rect(
        xc - bodyW / 2 + wick / 2,
        top + wick / 2,
        bodyW - wick,
        Math.max(0, bh - wick),
      );
    } else {
      path.rect(xc - wick / 2, yH, wick, Math.max(wick, yL - yH));
      path.rect(xc - bodyW / 2, top, bodyW, bh);
    }
  }
  ctx.fillStyle = th.up;
  ctx.fill(upPath);
  ctx.fillStyle = th.down;
  ctx.fill(downPath);
  if (hollowUp) {
    ctx.strokeStyle = th.up;
    ctx.lineWidth = wick;
    ctx.stroke(upOutline);
  }
}
