// The axes: price labels of every pane, time labels (major ones bold in the primary
// colour), the corner's scale mode, and the compared symbols' labels.

import type { CompareLabel } from './layerCompares';
import { TIME_AXIS, type ChartModel } from './model';
import { drawLabel } from './paint';
import { MONO_FONT, SANS_FONT } from './theme';

export const PRICE_FONT = `11px ${MONO_FONT}`;
export const TIME_FONT = `11px ${SANS_FONT}`;
export const MAJOR_TIME_FONT = `bold 11px ${SANS_FONT}`;
export const CORNER_FONT = `bold 10px ${SANS_FONT}`;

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
  ctx.font = PRICE_FONT;
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillStyle = th.muted;
  // Indexed loops: a frame's code mostly runs unoptimised, where for-of makes an iterator.
  for (let k = 0; k < m.panes.length; k += 1) {
    const p = m.panes[k];
    if (p.height <= 0) continue;
    const ticks = p.ticks;
    for (let i = 0; i < ticks.length; i += 1)
      ctx.fillText(m.formatPrice(p, ticks[i]), pw + 8, p.top + p.scale.priceToY(ticks[i]));
  }
  ctx.textAlign = 'center';
  const times = m.timeTicks;
  for (let i = 0; i < times.length; i += 1) {
    const tick = times[i];
    ctx.font = tick.major ? MAJOR_TIME_FONT : TIME_FONT;
    ctx.fillStyle = tick.major ? th.text : th.muted;
    ctx.fillText(tick.label, m.time.indexToX(tick.index), ph + TIME_AXIS / 2);
  }
  const main = m.mainPane().scale;
  const manual = main.mode !== 'LOG' && main.mode !== 'PERCENTAGE' && !main.auto;
  const corner =
    main.mode === 'LOG'
      ? m.text.t('canvas.cornerLog')
      : main.mode === 'PERCENTAGE'
        ? '%'
        : m.text.t(main.auto ? 'canvas.cornerAuto' : 'canvas.cornerManual');
  ctx.font = CORNER_FONT;
  ctx.fillStyle = manual ? th.up : th.muted;
  ctx.fillText(corner, pw + m.priceAxisWidth / 2, ph + TIME_AXIS / 2);
  for (const l of compareLabels)
    if (l.y >= 0 && l.y <= ph) drawLabel(ctx, l.text, pw + 1, l.y, l.color, '#ffffff', 'left');
}
