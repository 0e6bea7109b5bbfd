// The indicator series of a pane: reference bands and lines, the fill between two outputs,
// columns (histograms and volume bars), lines, dots and markers with their labels, each on
// the pane's scale or the indicator's own; zoomed out, one column per device pixel.

import type { ChartModel } from './model';
import {
  colX,
  forEachColumn,
  FramePriceY,
  gappedLine,
  NO_DASH,
  snap,
  type ColumnBatches,
} from './paint';
import type { ChartPriceScale } from './scales';
import { SANS_FONT } from './theme';
import type { HeldIndicator, HeldSeries, Pane, PlotType } from './types';

const REF_DASH: readonly number[] = [4, 4];
const priceY = new FramePriceY();

export function drawIndicators(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  cols: ColumnBatches,
  p: Pane,
  from: number,
  to: number,
): void {
  const sp = m.time.barSpacing;
  const th = m.theme;
  const zoomedOut = sp < 1.5;
  // Indexed loops: a frame's code mostly runs unoptimised, where for-of makes an iterator.
  for (let k = 0; k < m.drawnList.length; k += 1) {
    const ind = m.drawnList[k];
    if (!ind.visible || ind.paneId !== p.id) continue;
    const s = ind.ownScale ?? p.scale;
    const py = priceY.take(s);
    {
      const band = ind.referenceBand;
      if (band) {
        const y0 = s.priceToY(band.high);
        const y1 = s.priceToY(band.low);
        ctx.fillStyle = band.color ?? th.refBand;
        ctx.fillRect(0, Math.min(y0, y1), m.plotWidth, Math.abs(y1 - y0));
      }
      if (ind.referenceLines)
        for (const ref of ind.referenceLines) {
          const y = snap(s.priceToY(ref.value), m.ratio);
          ctx.strokeStyle = ref.color ?? th.muted;
          ctx.lineWidth = 1 / m.ratio;
          ctx.setLineDash(ref.solid ? NO_DASH : REF_DASH);
          ctx.beginPath();
          ctx.moveTo(0, y);
          ctx.lineTo(m.plotWidth, y);
          ctx.stroke();
          ctx.setLineDash(NO_DASH);
        }
      if (ind.bandFill) drawBandFill(m, ctx, ind, s, from, to);
    }
    for (let j = 0; j < ind.ordered.length; j += 1) {
      const ser = ind.ordered[j];
      const v = ser.values;
      const hot = m.highlighted.has(ser.valueRef);
      const color = hot ? th.magnet : ser.color;
      const columnar = ser.plot === 'HISTOGRAM' || ser.plot === 'VOLUME_BAR';
      if (zoomedOut && (columnar || ser.plot === 'LINE')) {
        columnSeries(m, ctx, cols, s, py, ser, color, from, to, hot);
        continue;
      }
      if (columnar) {
        const zero = s.priceToY(0);
        const w = Math.max(1 / m.ratio, sp * (ser.plot === 'HISTOGRAM' ? 0.66 : 0.72));
        const paths = [new Path2D(), new Path2D(), new Path2D(), new Path2D()];
        for (let i = from; i <= to; i += 1) {
          const val = v[i];
          if (!Number.isFinite(val)) continue;
          const y = s.priceToY(val);
          const x = m.time.indexToX(i);
          paths[columnBucket(m, ser, i, val)].rect(
            x - w / 2,
            Math.min(y, zero),
            w,
            Math.max(1 / m.ratio, Math.abs(y - zero)),
          );
        }
        const colors = columnColors(m, ser.plot);
        paths.forEach((path, k) => {
          ctx.fillStyle = hot ? th.magnet : colors[k];
          ctx.fill(path);
        });
      } else if (ser.plot === 'LINE') {
        const path = new Path2D();
        gappedLine(path, v, 0, from, to, m.time, py, s.mode === 'LOG');
        const cheap = to - from > 300;
        ctx.lineJoin = cheap ? 'bevel' : 'round';
        ctx.lineCap = cheap ? 'butt' : 'round';
        ctx.strokeStyle = color;
        ctx.lineWidth = (ser.lineWidth ?? 1.5) + (hot ? 2 : 0);
        ctx.setLineDash(ser.dash ?? NO_DASH);
        ctx.stroke(path);
        ctx.setLineDash(NO_DASH);
      } else if (ser.plot === 'DOT') {
        ctx.fillStyle = color;
        const path = new Path2D();
        const rad = Math.min(4.5, Math.max(1.5, 1.4 * (ser.lineWidth ?? 1.5)));
        const sq = Math.min(2.5, Math.max(1.5, rad / 2));
        for (let i = from; i <= to; i += 1) {
          if (!Number.isFinite(v[i])) continue;
          const x = m.time.indexToX(i);
          const y = s.priceToY(v[i]);
          if (sp < 2.2) path.rect(x - sq / 2, y - sq / 2, sq, sq);
          else {
            path.moveTo(x + rad, y);
            path.arc(x, y, rad, 0, Math.PI * 2);
          }
        }
        ctx.fill(path);
      } else if (ser.plot === 'MARKER_ABOVE' || ser.plot === 'MARKER_BELOW') {
        drawMarkers(m, ctx, p, s, ind, ser, color, from, to);
      }
    }
  }
}

function columnColors(m: ChartModel, plot: PlotType): string[] {
  const th = m.theme;
  return plot === 'HISTOGRAM'
    ? [th.histStrongUp, th.histWeakUp, th.histStrongDown, th.histWeakDown]
    : [th.upVolume, th.upVolume, th.downVolume, th.downVolume];
}

/** Which of the four column colours a histogram or volume value takes. */
function columnBucket(m: ChartModel, ser: HeldSeries, i: number, val: number): number {
  const b = m.buffer;
  if (ser.plot === 'VOLUME_BAR') return b.closes[i] >= b.opens[i] ? 0 : 2;
  const prevRaw = i > 0 ? ser.values[i - 1] : NaN;
  const prev = Number.isFinite(prevRaw) ? prevRaw : 0;
  return val >= 0 ? (val >= prev ? 0 : 1) : val <= prev ? 2 : 3;
}

/** Zoomed-out histogram, volume and line series: one segment per device column. */
function columnSeries(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  cols: ColumnBatches,
  s: ChartPriceScale,
  py: FramePriceY,
  ser: HeldSeries,
  color: string,
  from: number,
  to: number,
  hot: boolean,
): void {
  const v = ser.values;
  if (ser.plot === 'LINE') {
    const log = s.mode === 'LOG';
    const half = ((ser.lineWidth ?? 1.5) + (hot ? 2 : 0)) / 2;
    // The last value of the column before, in a typed slot: a number the callback captures
    // and writes per column would be boxed anew each time.
    const before = new Float64Array(1).fill(NaN);
    forEachColumn(m.time, m.ratio, from, to, (x, a, z) => {
      const prev = before[0];
      let lo = Number.isFinite(prev) ? prev : Infinity;
      let hi = Number.isFinite(prev) ? prev : -Infinity;
      let last = NaN;
      for (let i = a; i <= z; i += 1) {
        const val = v[i];
        if (!Number.isFinite(val) || (log && val <= 0)) continue;
        if (val < lo) lo = val;
        if (val > hi) hi = val;
        last = val;
      }
      before[0] = last;
      if (!Number.isFinite(last)) return;
      cols.segs[0].add(colX(x, m.ratio), py.y(hi) - half, py.y(lo) + half);
    });
    cols.segs[0].stroke(ctx, color, 1 / m.ratio);
    return;
  }
  const zero = py.y(0);
  forEachColumn(m.time, m.ratio, from, to, (x, a, z) => {
    let best = NaN;
    let at = a;
    for (let i = a; i <= z; i += 1)
      if (Number.isFinite(v[i]) && !(Math.abs(v[i]) <= Math.abs(best))) {
        best = v[i];
        at = i;
      }
    if (!Number.isFinite(best)) return;
    cols.segs[columnBucket(m, ser, at, best)].add(colX(x, m.ratio), py.y(best), zero);
  });
  const colors = columnColors(m, ser.plot);
  cols.stroke(ctx, hot ? colors.map(() => m.theme.magnet) : colors, m.ratio);
}

/** The fill between two outputs of an indicator over runs where both are valid. */
function drawBandFill(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  ind: HeldIndicator,
  s: ChartPriceScale,
  from: number,
  to: number,
): void {
  const fill = ind.bandFill!;
  const upper = ind.series.find((x) => x.outputKey === fill.upper)?.values;
  const lower = ind.series.find((x) => x.outputKey === fill.lower)?.values;
  if (!upper || !lower) return;
  const sp = m.time.barSpacing;
  const step = sp < 1.5 ? Math.max(1, Math.floor(1.5 / sp)) : 1;
  const path = new Path2D();
  const run: number[] = [];
  const flush = () => {
    if (run.length >= 2) {
      path.moveTo(m.time.indexToX(run[0]), s.priceToY(upper[run[0]]));
      for (let k = 1; k < run.length; k += 1)
        path.lineTo(m.time.indexToX(run[k]), s.priceToY(upper[run[k]]));
      for (let k = run.length - 1; k >= 0; k -= 1)
        path.lineTo(m.time.indexToX(run[k]), s.priceToY(lower[run[k]]));
      path.closePath();
    }
    run.length = 0;
  };
  const start = from - (from % step);
  for (let i = start; i <= to; i += step) {
    if (i >= 0 && Number.isFinite(upper[i]) && Number.isFinite(lower[i])) run.push(i);
    else flush();
  }
  if (step > 1 && to % step !== 0 && Number.isFinite(upper[to]) && Number.isFinite(lower[to]))
    run.push(to);
  flush();
  ctx.fillStyle = fill.color;
  ctx.fill(path);
}

function drawMarkers(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  p: Pane,
  s: ChartPriceScale,
  ind: HeldIndicator,
  ser: HeldSeries,
  color: string,
  from: number,
  to: number,
): void {
  const v = ser.values;
  const above = ser.plot === 'MARKER_ABOVE';
  const path = new Path2D();
  const labels: Array<[number, number]> = [];
  for (let i = from; i <= to; i += 1) {
    if (!Number.isFinite(v[i])) continue;
    const x = m.time.indexToX(i);
    let tip = s.priceToY(v[i]) + (above ? -5 : 5);
    tip = Math.min(p.height - 6, Math.max(6, tip));
    const base = tip + (above ? -6.5 : 6.5);
    path.moveTo(x, tip);
    path.lineTo(x - 4.5, base);
    path.lineTo(x + 4.5, base);
    path.closePath();
    labels.push([x, base]);
  }
  ctx.fillStyle = color;
  ctx.fill(path);
  const text = ser.label;
  if (!text || ind.showLabels === false || m.time.barSpacing < 2.2) return;
  ctx.font = `bold 10px ${SANS_FONT}`;
  const w = ctx.measureText(text).width + 8;
  let lastX = -Infinity;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (const [x, base] of labels) {
    if (x - lastX < w + 4) continue;
    lastX = x;
    const y = above ? base - 2 - 14 : base + 2;
    ctx.globalAlpha = 0.18;
    ctx.fillStyle = color;
    ctx.fillRect(x - w / 2, y, w, 14);
    ctx.globalAlpha = 0.65;
    ctx.strokeStyle = color;
    ctx.lineWidth = 1;
    ctx.strokeRect(x - w / 2 + 0.5, y + 0.5, w - 1, 13);
    ctx.globalAlpha = 1;
    ctx.fillText(text, x, y + 7);
  }
}
