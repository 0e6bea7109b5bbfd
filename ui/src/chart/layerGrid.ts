// The grid layer: the background, the extended-session bands, the watermark, the grid
// lines at the price and time ticks, the axis borders and the pane separators.

import type { ChartModel } from './model';
import { snap } from './paint';
import { SANS_FONT } from './theme';

export function renderGrid(m: ChartModel, ctx: CanvasRenderingContext2D): void {
  const th = m.theme;
  const r = m.ratio;
  ctx.fillStyle = th.background;
  ctx.fillRect(0, 0, m.width, m.height);
  const pw = m.plotWidth;
  const ph = m.plotHeight;
  const sp = m.time.barSpacing;
  const buf = m.buffer;
  for (const band of m.bands) {
    if (band.kind === 'REGULAR') continue;
    const a = buf.nearestIndex(band.startMs);
    const z = buf.nearestIndex(band.endMs);
    if (a < 0) continue;
    ctx.fillStyle = band.kind === 'PRE' ? th.preBand : th.postBand;
    const x0 = m.time.indexToX(a) - sp / 2;
    const x1 = m.time.indexToX(z) + sp / 2;
    ctx.fillRect(Math.max(0, x0), 0, Math.min(pw, x1) - Math.max(0, x0), ph);
  }
  const main = m.mainPane();
  if (m.watermark && main.height >= 80) {
    ctx.fillStyle = th.watermark;
    ctx.font = `bold 44px ${SANS_FONT}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(m.watermark, pw / 2, main.top + main.height * 0.46);
  }
  ctx.strokeStyle = th.grid;
  ctx.lineWidth = 1 / r;
  ctx.beginPath();
  for (const p of m.panes) {
    if (p.height <= 0) continue;
    for (const t of p.ticks) {
      const y = snap(p.top + p.scale.priceToY(t), r);
      ctx.moveTo(0, y);
      ctx.lineTo(pw, y);
    }
  }
  for (const tick of m.timeTicks) {
    const x = snap(m.time.indexToX(tick.index), r);
    ctx.moveTo(x, 0);
    ctx.lineTo(x, ph);
  }
  ctx.stroke();
  ctx.strokeStyle = th.border;
  ctx.beginPath();
  ctx.moveTo(snap(pw, r), 0);
  ctx.lineTo(snap(pw, r), m.height);
  ctx.moveTo(0, snap(ph, r));
  ctx.lineTo(m.width, snap(ph, r));
  if (!m.maximized)
    for (const p of m.panes.slice(1)) {
      ctx.moveTo(0, snap(p.top, r));
      ctx.lineTo(m.width, snap(p.top, r));
    }
  ctx.stroke();
}
