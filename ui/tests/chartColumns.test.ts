import { describe, expect, it } from 'vitest';
import { drawIndicators } from '../src/chart/layerIndicators';
import { ChartModel } from '../src/chart/model';
import { ColumnBatches } from '../src/chart/paint';
import { updateRanges } from '../src/chart/ranges';
import { ChartData } from '../src/chart/series';
import type { ChartIndicatorSpec } from '../src/chart/types';

const N = 4000;

/** A zoomed-out chart with one jumpy line series on the main pane. */
function zoomedOut() {
  const m = new ChartModel({}, () => {});
  const data = new ChartData(m);
  const col = () => new Float64Array(N);
  const [t, o, h, l, c, v] = [col(), col(), col(), col(), col(), col()];
  const values = col();
  let seed = 5;
  const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296 - 0.5;
  for (let i = 0; i < N; i += 1) {
    t[i] = 1_700_000_000_000 + i * 60_000;
    o[i] = c[i] = 100 + rand();
    h[i] = 101;
    l[i] = 99;
    v[i] = 1;
    // Every 97th value is missing: the line lifts there.
    values[i] = i % 97 === 0 ? NaN : 100 + rand() * 1.6;
  }
  data.setBars(
    { count: N, timestamps: t, opens: o, highs: h, lows: l, closes: c, volumes: v },
    { resetView: true },
  );
  const spec: ChartIndicatorSpec = {
    instanceId: 'x',
    kind: 'X',
    paneId: 'main',
    visible: true,
    series: [{ outputKey: 'value', valueRef: 'v', plot: 'LINE', color: '#0af', lineWidth: 1 }],
  };
  data.setIndicators([spec], false);
  data.applyIndicatorValues([{ valueRef: 'v', values }], 0);
  m.resize(1200, 700, 1);
  m.layout();
  m.time.barSpacing = 0.5;
  m.time.rightOffset = 0;
  m.time.clampOffset();
  updateRanges(m, 0, true);
  return m;
}

/** The vertical segments stroked in `color`: [x, top, bottom] each. */
function strokedSegments(m: ChartModel, color: string): number[][] {
  const segs: number[][] = [];
  let open: number[][] = [];
  const ctx = {
    strokeStyle: '',
    beginPath: () => (open = []),
    moveTo: (x: number, y: number) => open.push([x, y]),
    lineTo: (_x: number, y: number) => open[open.length - 1].push(y),
    stroke() {
      if (this.strokeStyle === color)
        for (const [x, a, b] of open) segs.push([x, Math.min(a, b), Math.max(a, b)]);
    },
    setLineDash: () => {},
  };
  const { from, to } = m.time.visibleRange();
  drawIndicators(m, ctx as never, new ColumnBatches(), m.mainPane(), from, to);
  return segs;
}

describe('a zoomed-out line, one column per device pixel', () => {
  it('joins each column to the last value of the column before it', () => {
    const m = zoomedOut();
    const segs = strokedSegments(m, '#0af');
    expect(segs.length).toBeGreaterThan(1000);
    let joined = 0;
    for (let k = 1; k < segs.length; k += 1) {
      const [x0, top0, bottom0] = segs[k - 1];
      const [x1, top1, bottom1] = segs[k];
      if (x1 - x0 !== 1) continue;
      // Neighbouring columns overlap: the line runs on from one into the next.
      expect(top1 <= bottom0 && top0 <= bottom1).toBe(true);
      joined += 1;
    }
    expect(joined).toBeGreaterThan(1000);
  });
});
