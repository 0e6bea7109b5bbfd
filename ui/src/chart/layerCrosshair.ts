// The overlay's chart parts: the last-price line and label, each sub-pane's last value,
// the hovered separator, and the crosshair with its magnet ring and axis labels.

import { TIME_AXIS, type ChartModel } from './model';
import { drawLabel, snap } from './paint';
import { SANS_FONT } from './theme';

/** The snapped price's name beside the magnet ring: open, high, low or close. */
const FIELD_KEYS = {
  O: 'canvas.fieldOpen',
  H: 'canvas.fieldHigh',
  L: 'canvas.fieldLow',
  C: 'canvas.fieldClose',
} as const;

/** The last price, the sub-pane value labels and the hovered separator (under the plug-ins). */
export function drawLastValues(m: ChartModel, ctx: CanvasRenderingContext2D): void {
  const th = m.theme;
  const b = m.buffer;
  const n = b.length;
  const pw = m.plotWidth;
  const main = m.mainPane();
  if (n > 0 && main.height > 0) {
    const last = n - 1;
    const price = m.latestQuotePrice ?? b.closes[last];
    const up = b.closes[last] >= b.opens[last];
    const y = main.scale.priceToY(price);
    if (y >= 0 && y <= main.height) {
      ctx.strokeStyle = up ? th.up : th.down;
      ctx.globalAlpha = 0.65;
      ctx.setLineDash([3, 3]);
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(0, snap(y, m.ratio));
      ctx.lineTo(pw, snap(y, m.ratio));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.globalAlpha = 1;
      const bg = up ? th.lastUp : th.lastDown;
      drawLabel(ctx, m.formatPrice(main, price), pw + 1, y, bg, '#ffffff', 'left');
    }
  }
  for (const p of m.panes.slice(1)) {
    if (p.height <= 0 || p.collapsed) continue;
    const ind = m.drawnList.find((i) => i.paneId === p.id && i.visible);
    const ser = ind?.series.find((s) => s.plot === 'LINE') ?? ind?.series[0];
    if (!ser || n === 0) continue;
    const { to } = m.time.visibleRange();
    let v = NaN;
    for (let i = to; i >= 0 && !Number.isFinite(v); i -= 1) v = ser.values[i];
    if (!Number.isFinite(v)) continue;
    const y = p.top + p.scale.priceToY(v);
    drawLabel(ctx, m.formatPrice(p, v), pw + 1, y, ser.color, '#ffffff', 'left');
  }
  if (m.hoverSeparator > 0 && !m.maximized) {
    const p = m.panes[m.hoverSeparator];
    ctx.fillStyle = th.separatorHighlight;
    ctx.fillRect(0, p.top - 1, m.width, 2);
  }
}

/** The crosshair lines, the magnet ring and the price and time labels on the axes. */
export function drawCrosshair(m: ChartModel, ctx: CanvasRenderingContext2D): void {
  const c = m.crosshair;
  const th = m.theme;
  const pw = m.plotWidth;
  const ph = m.plotHeight;
  if (!c.visible || m.buffer.length === 0) return;
  ctx.strokeStyle = th.crosshair;
  ctx.lineWidth = 1;
  ctx.setLineDash([4, 4]);
  ctx.beginPath();
  const x = snap(c.x, m.ratio);
  ctx.moveTo(x, 0);
  ctx.lineTo(x, ph);
  if (!c.remote) {
    ctx.moveTo(0, snap(c.y, m.ratio));
    ctx.lineTo(pw, snap(c.y, m.ratio));
  }
  ctx.stroke();
  ctx.setLineDash([]);
  if (c.snapped) {
    ctx.strokeStyle = th.magnet;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.arc(c.x, c.y, 4.5, 0, Math.PI * 2);
    ctx.stroke();
    ctx.fillStyle = th.magnet;
    ctx.font = `bold 10px ${SANS_FONT}`;
    ctx.textAlign = 'left';
    if (c.field) ctx.fillText(m.text.t(FIELD_KEYS[c.field]), c.x + 7, c.y - 8);
  }
  const pane = m.panes.find((p) => p.id === c.paneId);
  const bg = th.crosshairLabel;
  const fg = th.crosshairLabelText;
  if (!c.remote && pane) drawLabel(ctx, m.formatPrice(pane, c.price), pw + 1, c.y, bg, fg, 'left');
  if (c.index >= 0) {
    const text = m.labels.crosshairText(m.buffer.timestamps[c.index]);
    drawLabel(ctx, text, c.x, ph + TIME_AXIS / 2, bg, fg, 'center');
  }
}
