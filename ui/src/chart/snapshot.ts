// The chart as one picture: every attached layer composed on the theme background, with an
// optional caption in a rounded box, as a PNG data URL.

import type { ChartModel } from './model';
import { SANS_FONT } from './theme';

/** All layers on one canvas with an optional caption, as a PNG data URL. */
export function captureSnapshot(
  m: ChartModel,
  layers: readonly HTMLCanvasElement[],
  caption?: string,
): string | null {
  const out = document.createElement('canvas');
  out.width = Math.round(m.width * m.ratio);
  out.height = Math.round(m.height * m.ratio);
  const ctx = out.getContext('2d');
  if (!ctx || out.width === 0 || out.height === 0) return null;
  ctx.fillStyle = m.theme.background;
  ctx.fillRect(0, 0, out.width, out.height);
  for (const c of layers) ctx.drawImage(c, 0, 0);
  if (caption) {
    ctx.setTransform(m.ratio, 0, 0, m.ratio, 0, 0);
    ctx.font = `12px ${SANS_FONT}`;
    const w = ctx.measureText(caption).width + 16;
    ctx.fillStyle = m.theme.boxBackground;
    ctx.beginPath();
    ctx.roundRect(8, 8, w, 22, 5);
    ctx.fill();
    ctx.fillStyle = m.theme.text;
    ctx.textBaseline = 'middle';
    ctx.fillText(caption, 16, 19);
  }
  try {
    return out.toDataURL('image/png');
  } catch {
    return null;
  }
}
