// Compared symbols over the main plot: each a 1.5 px line of its closes as percentage
// change from the first bar in view, mapped onto the main prices; its axis label reads the
// symbol and that change.

import type { ChartModel } from './model';
import { FramePriceY, gappedLine, NO_DASH } from './paint';
import { eachCompare } from './ranges';
import type { Pane } from './types';

export interface CompareLabel {
  y: number;
  text: string;
  color: string;
}

// The mapped closes of one compared symbol for the bars in view (reused between frames).
let scratch = new Float64Array(1024);
const priceY = new FramePriceY();

export function drawCompares(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  p: Pane,
  from: number,
  to: number,
): CompareLabel[] {
  const labels: CompareLabel[] = [];
  const s = p.scale;
  const py = priceY.take(s);
  const log = s.mode === 'LOG';
  const n = to - from + 1;
  if (n <= 0) return labels;
  if (scratch.length < n) scratch = new Float64Array(n * 2);
  const values = scratch;
  for (const c of m.compares) {
    values.fill(NaN, 0, n);
    eachCompare(m, c, from, to, (i, price) => (values[i - from] = price));
    ctx.beginPath();
    gappedLine(ctx, values, from, from, to, m.time, py, log);
    ctx.strokeStyle = c.color;
    ctx.lineWidth = 1.5;
    ctx.lineJoin = 'round';
    ctx.setLineDash(NO_DASH);
    ctx.stroke();
    // The label sits at the last point drawn inside the plot.
    let last = -1;
    for (let i = to; i >= from && last < 0; i -= 1) {
      const v = values[i - from];
      if (Number.isFinite(v) && !(log && v <= 0) && m.time.indexToX(i) <= m.plotWidth) last = i;
    }
    if (last < 0) continue;
    const price = values[last - from];
    const pct = (price / m.buffer.closes[m.firstVisibleIndex(from)] - 1) * 100;
    labels.push({
      y: p.top + s.priceToY(price),
      text: `${c.label} ${pct >= 0 ? '+' : ''}${pct.toFixed(1)}%`,
      color: c.color,
    });
  }
  return labels;
}
