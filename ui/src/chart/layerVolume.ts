// Main-pane volume: columns in the bottom 16 % of the plot, compressed above the knee, in
// the up or down volume colour; zoomed out, the largest volume of each device column.

import type { ChartBarBuffer } from './buffer';
import type { ChartModel } from './model';
import { colX, forEachColumn, type ColumnBatches } from './paint';
import type { TimeScale } from './scales';
import { compressVolume, type Pane } from './types';

/** How volumes become column heights: compressed above `knee`, `top` filling `band` px. */
interface VolumeBand {
  knee: number;
  top: number;
  band: number;
  bottom: number;
}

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
  const vb: VolumeBand = {
    knee,
    top: compressVolume(peak, knee),
    band: p.height * 0.16,
    bottom: p.height,
  };
  const sp = m.time.barSpacing;
  if (sp < 1.5) {
    forEachColumn(m.time, r, from, to, (x, a, z) => {
      let best = 0;
      for (let i = a; i <= z; i += 1) if (b.volumes[i] > best) best = b.volumes[i];
      if (!(best > 0)) return;
      const h = (compressVolume(best, knee) / vb.top) * vb.band;
      cols.segs[b.closes[z] >= b.opens[a] ? 0 : 1].add(colX(x, r), vb.bottom - h, vb.bottom);
    });
    cols.stroke(ctx, [m.theme.upVolume, m.theme.downVolume], r);
    return;
  }
  const up = new Path2D();
  const down = new Path2D();
  addColumns(up, down, m.time, b, from, to, vb, Math.max(1 / r, sp * 0.72));
  ctx.fillStyle = m.theme.upVolume;
  ctx.fill(up);
  ctx.fillStyle = m.theme.downVolume;
  ctx.fill(down);
}

/** Adds a `w` px wide column per bar with volume to the up or down path. */
function addColumns(
  up: Path2D,
  down: Path2D,
  time: TimeScale,
  b: ChartBarBuffer,
  from: number,
  to: number,
  vb: VolumeBand,
  w: number,
): void {
  const { volumes, opens, closes } = b;
  for (let i = from; i <= to; i += 1) {
    const v = volumes[i];
    if (!(v > 0)) continue;
    const h = (compressVolume(v, vb.knee) / vb.top) * vb.band;
    const x = time.indexToX(i);
    (closes[i] >= opens[i] ? up : down).rect(x - w / 2, vb.bottom - h, w, h);
  }
}
