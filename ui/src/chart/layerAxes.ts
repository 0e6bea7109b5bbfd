// The axes: price labels of every pane, time labels (major ones bold in the primary
// colour), the corner's scale mode, and the compared symbols' labels.

import type { CompareLabel } from './layerCompares';
import { TIME_AXIS, type ChartModel } from './model';
import { drawLabel } from './paint';
import { MONO_FONT, SANS_FONT } from './theme';

export function drawAxes(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  compareLabels: readonly CompareLabel[],
): void {
  const th = m.theme;
  const pw = m.plotWidth;
  const ph = m.plotHeight;
  ctx.fillStyle = th.background;
  ctx.fillRect(pw + 1, 0, m.priceAxisWidth, m.height);
  ctx.fillRect(0, ph + 1, m.width, TIME_AXIS);
  ctx.font = `11px ${MONO_FONT}`;
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillStyle = th.muted;
  for (const p of m.panes) {
    if (p.height <= 0) continue;
    for (const t of p.ticks) ctx.fillText(m.formatPrice(p, t), pw + 8, p.top + p.scale.priceToY(t));
  }
  ctx.textAlign = 'center';
  for (const tick of m.timeTicks) {
    ctx.font = tick.major ? `bold 11px ${SANS_FONT}` : `11px ${SANS_FONT}`;
    ctx.fillStyle = tick.major ? th.text : th.muted;
    ctx.fillText(tick.label, m.time.indexToX(tick.index), ph + TIME_AXIS / 2);
  }
  const main = m.mainPane().scale;
  const corner =
    main.mode === 'LOG' ? 'LOG' : main.mode === 'PERCENTAGE' ? '%' : main.auto ? 'AUTO' : 'MAN';
  ctx.font = `bold 10px ${SANS_FONT}`;
  ctx.fillStyle = corner === 'MAN' ? th.up : th.muted;
  ctx.fillText(corner, pw + m.priceAxisWidth / 2, ph + TIME_AXIS / 2);
  for (const l of compareLabels)
    if (l.y >= 0 && l.y <= ph) drawLabel(ctx, l.text, pw + 1, l.y, l.color, '#ffffff', 'left');
}
