// The grid layer: the background, the extended-session bands, the watermark, the grid
// lines at the price and time ticks, the axis borders and the pane separators.

import type { ChartModel } from './model';
import { snap } from './paint';
import { SANS_FONT } from './theme';

export const WATERMARK_FONT = `bold 44px ${SANS_FONT}`;

export function renderGrid(m: ChartModel, ctx: CanvasRenderingContext2D): void {
  const th = m.theme;
  const r = m.ratio;
  ctx.fillStyle = th.background;
  ctx.fillRect(0, 0, m.width, m.height);
  const pw = m.plotWidth;
  const ph = m.plotHeight;
  const sp = m.time.barSpacing;
  const buf = m.buffer;
  // Indexed loops: a frame's code mostly runs unoptimised, where for-of makes an iterator.
  for (let k = 0; k < m.bands.length; k += 1) {
    const band = m.bands[k];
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
    ctx.font = WATERMARK_FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(m.watermark, pw / 2, main.top + main.height * 0.46);
  }
  ctx.strokeStyle = th.grid;
  ctx.lineWidth = 1 / r;
  ctx.beginPath();
  for (let k = 0; k < m.panes.length; k += 1) {
    const p = m.panes[k];
    if (p.height <= 0) continue;
    const ticks = p.ticks;
    for (let i = 0; i < ticks.length; i += 1) {
      const y = snap(p.top + p.scale.priceToY(ticks[i]), r);
      ctx.moveTo(0, y);
      ctx.lineTo(pw, y);
    }
  }
  const times = m.timeTicks;
  for (let i = 0; i < times.length; i += 1) {
    const x = snap(m.time.indexToX(times[i].index), r);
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
    for (let k = 1; k < m.panes.length; k += 1) {
      const y = snap(m.panes[k].top, r);
      ctx.moveTo(0, y);
      ctx.lineTo(m.width, y);
    }
  ctx.stroke();
}
