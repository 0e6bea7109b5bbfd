import { describe, expect, it } from 'vitest';
import { ChartModel } from '../src/chart/model';
import { updateRanges } from '../src/chart/ranges';
import type { ScaleMode } from '../src/chart/scales';

const N = 3000;

function model(): ChartModel {
  const m = new ChartModel({}, () => {});
  const cols = ['t', 'o', 'h', 'l', 'c', 'v'].map(() => new Float64Array(N));
  let p = 100;
  let seed = 11;
  const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296 - 0.5;
  for (let i = 0; i < N; i += 1) {
    const o = p;
    p = Math.max(1, p * (1 + rand() * 0.03));
    cols[0][i] = 1_700_000_000_000 + i * 60_000;
    cols[1][i] = o;
    cols[2][i] = Math.max(o, p) * 1.002;
    cols[3][i] = Math.min(o, p) * 0.998;
    cols[4][i] = p;
    cols[5][i] = 500;
  }
  const [timestamps, opens, highs, lows, closes, volumes] = cols;
  m.buffer.setBars({ count: N, timestamps, opens, highs, lows, closes, volumes });
  m.resize(1200, 700, 1);
  m.layout();
  return m;
}

/** The main pane's ticks as a model that never drew gives them for the same view and scale. */
function freshTicks(m: ChartModel): number[] {
  const f = model();
  f.resize(m.width, m.height, m.ratio);
  f.layout();
  f.time.barSpacing = m.time.barSpacing;
  f.time.rightOffset = m.time.rightOffset;
  const [s, t] = [m.mainPane().scale, f.mainPane().scale];
  t.setMode(s.mode);
  t.zoom(0);
  Object.assign(t, { top: s.top, bottom: s.bottom, base: s.base, height: s.height });
  updateRanges(f, 0, true);
  return f.mainPane().ticks;
}

describe('price ticks kept between frames', () => {
  const pans = (m: ChartModel, frames: number, by: number) => {
    for (let k = 0; k < frames; k += 1) {
      m.time.pan(k % 40 < 20 ? by : -by);
      updateRanges(m, 0, true);
      expect(m.mainPane().ticks).toEqual(freshTicks(m));
    }
  };

  it.each(['LINEAR', 'PERCENTAGE', 'LOG'] as ScaleMode[])(
    '%s: the same as made afresh while panning',
    (mode) => {
      const m = model();
      m.mainPane().scale.setMode(mode);
      updateRanges(m, 0, true);
      pans(m, 80, 37);
      // Ticks inside the pane away from its edges, ascending, evenly stepped on a linear scale.
      const p = m.mainPane();
      const ys = p.ticks.map((t) => p.scale.priceToY(t));
      expect(p.ticks.length).toBeGreaterThan(3);
      for (const y of ys) expect(y >= 14 && y <= p.height - 14).toBe(true);
      const steps = p.ticks.slice(1).map((t, i) => t - p.ticks[i]);
      for (const d of steps) expect(d).toBeGreaterThan(0);
      if (mode === 'LINEAR') for (const d of steps) expect(d).toBeCloseTo(steps[0], 9);
    },
  );

  it('made again after a manual zoom, a mode change, a new height and new bars', () => {
    const m = model();
    updateRanges(m, 0, true);
    const s = m.mainPane().scale;
    const before = m.mainPane().ticks;
    s.zoom(-120);
    updateRanges(m, 0, true);
    expect(m.mainPane().ticks).not.toEqual(before);
    expect(m.mainPane().ticks).toEqual(freshTicks(m));
    s.setMode('PERCENTAGE');
    pans(m, 5, 11);
    m.resize(1200, 420, 1);
    m.layout();
    pans(m, 5, 11);
    m.buffer.clear();
    updateRanges(m, 0, true);
    expect(m.mainPane().ticks).toEqual([]);
    const again = model();
    m.buffer.setBars({
      count: N,
      timestamps: again.buffer.timestamps,
      opens: again.buffer.opens,
      highs: again.buffer.highs,
      lows: again.buffer.lows,
      closes: again.buffer.closes,
      volumes: again.buffer.volumes,
    });
    updateRanges(m, 0, true);
    expect(m.mainPane().ticks.length).toBeGreaterThan(2);
    expect(m.mainPane().ticks).toEqual(freshTicks(m));
  });
});
