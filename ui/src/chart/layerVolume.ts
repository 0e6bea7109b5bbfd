// Main-pane volume: columns in the bottom 16 % of the plot, compressed above the knee, in
// the up or down volume colour; zoomed out, the largest volume of each device column.

import type { ChartModel } from './model';
import { colX, forEachColumn, type ColumnBatches } from './paint';
import { compressVolume, type Pane } from './types';

export function drawVolume(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  p: Pane,
  from: number,
  to: number,
  cols: ColumnBatches,
): void {
  const b = m.buffer;
  const r = m.ratio;
  const { peak, knee } = b.volumeScale(from, to);
  if (!(peak > 0)) return;
  const top = compressVolume(peak, knee);
  const band = p.height * 0.16;
  const sp = m.time.barSpacing;
  if (sp < 1.5) {
    forEachColumn(m.time, r, from, to, (x, a, z) => {
      let best = 0;
      for (let i = a; i <= z; i += 1) if (b.volumes[i] > best) best = b.volumes[i];
      if (!(best > 0)) return;
      const h = (compressVolume(best, knee) / top) * band;
      cols.segs[b.closes[z] >= b.opens[a] ? 0 : 1].add(colX(x, r), p.height - h, p.height);
    });
    cols.stroke(ctx, [m.theme.upVolume, m.theme.downVolume], r);
    return;
  }
  const w = Math.max(1 / r, sp * 0.72);
  const up = new Path2D();
  const down = new Path2D();
  for (let i = from; i <= to; i += 1) {
    const v = b.volumes[i];
    if (!(v > 0)) continue;
    const h = (compressVolume(v, knee) / top) * band;
    const x = m.time.indexToX(i);
    (b.closes[i] >= b.opens[i] ? up : down).rect(x - w / 2, p.height - h, w, h);
  }
  ctx.fillStyle = m.theme.upVolume;
  ctx.fill(up);
  ctx.fillStyle = m.theme.downVolume;
  ctx.fill(down);
}
