import { describe, expect, it } from 'vitest';
import { ChartBarBuffer, selectKth } from '../src/chart/buffer';
import { compressVolume, revisionNewer } from '../src/chart/engine';
import { paneHeights } from '../src/chart/paneStack';
import {
  ChartPriceScale,
  linearTicks,
  logTicks,
  pricePrecisionFor,
  TimeScale,
} from '../src/chart/scales';
import { encodeColumnarBars, decodeColumnarBars } from '../src/packets/packets';

const bar = (time: number, close = 10, volume = 1) => ({
  time,
  open: close,
  high: close + 1,
  low: close - 1,
  close,
  volume,
});
const columns = (times: number[]) =>
  decodeColumnarBars(encodeColumnarBars(times.map((t) => bar(t, t))));

describe('ChartBarBuffer', () => {
  it('upserts: first, overwrite last, append, overwrite an earlier exact bar, ignore an unknown earlier time', () => {
    const b = new ChartBarBuffer(64);
    const cases: Array<[number, { applied: boolean; added: boolean; index: number }]> = [
      [100, { applied: true, added: true, index: 0 }],
      [100, { applied: true, added: false, index: 0 }],
      [200, { applied: true, added: true, index: 1 }],
      [300, { applied: true, added: true, index: 2 }],
      [200, { applied: true, added: false, index: 1 }],
      [250, { applied: false, added: false, index: -1 }],
      [50, { applied: false, added: false, index: -1 }],
    ];
    for (const [t, expected] of cases) expect(b.upsert(bar(t)), `time ${t}`).toEqual(expected);
    expect(Array.from(b.timestamps.subarray(0, b.length))).toEqual([100, 200, 300]);
  });

  it('counts history revisions only for history changes', () => {
    const b = new ChartBarBuffer();
    b.setBars(columns([1, 2, 3]));
    const h = b.historyRevision;
    const r = b.revision;
    b.upsert(bar(3, 5));
    expect([b.revision, b.historyRevision]).toEqual([r + 1, h]);
    b.upsert(bar(4));
    expect(b.historyRevision).toBe(h);
    b.upsert(bar(2, 7));
    expect(b.historyRevision).toBe(h + 1);
    b.prepend(columns([0]));
    expect(b.historyRevision).toBe(h + 2);
    expect(Array.from(b.timestamps.subarray(0, b.length))).toEqual([0, 1, 2, 3, 4]);
  });

  it('grows by doubling from at least 64 and keeps the bars', () => {
    const b = new ChartBarBuffer(10);
    expect(b.capacity).toBe(64);
    for (let i = 0; i < 200; i += 1) b.upsert(bar(i, i));
    expect(b.capacity).toBe(256);
    expect(b.closes[150]).toBe(150);
    b.prepend(columns(Array.from({ length: 100 }, (_, i) => i - 100)));
    expect(b.capacity).toBe(512);
    expect([b.timestamps[0], b.timestamps[100], b.length]).toEqual([-100, 0, 300]);
  });

  it('finds the nearest bar: ends outside, the closer one between, the later one on a tie', () => {
    const b = new ChartBarBuffer();
    b.setBars(columns([10, 20, 30]));
    const cases: Array<[number, number]> = [
      [0, 0],
      [99, 2],
      [14, 0],
      [15, 1],
      [16, 1],
      [26, 2],
    ];
    for (const [t, i] of cases) expect(b.nearestIndex(t), `time ${t}`).toBe(i);
    expect([b.floorIndex(5), b.floorIndex(29), b.floorIndex(30)]).toEqual([-1, 1, 2]);
  });

  it('gives the volume peak and a knee of twice the median of positive finite volumes', () => {
    const b = new ChartBarBuffer();
    [1, 2, 3, 0, NaN, 100].forEach((v, i) => b.upsert({ ...bar(i), volume: v }));
    expect(b.volumeScale(0, 5)).toMatchObject({ peak: 100, knee: 5 });
    expect(compressVolume(5, 5)).toBe(5);
    const c = compressVolume(100, 5);
    expect(c).toBeGreaterThan(5);
    expect(c).toBeLessThan(10);
  });

  it('leaves infinite, negative and missing volumes out of the peak and the knee', () => {
    const b = new ChartBarBuffer();
    [4, Infinity, -Infinity, 8, -3, NaN, 6].forEach((v, i) => b.upsert({ ...bar(i), volume: v }));
    expect(b.volumeScale(0, 6)).toMatchObject({ peak: 8, knee: 12 });
  });

  it('finds the median by selection as a full sort would, duplicates and ties included', () => {
    let seed = 3;
    const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296;
    const inputs = [
      [7],
      [2, 1],
      [5, 5, 5, 5],
      [3, 1, 2, 3, 1, 2],
      Array.from({ length: 501 }, () => Math.floor(rand() * 20)),
      Array.from({ length: 1000 }, () => rand() * 1e6),
      Array.from({ length: 64 }, (_, i) => 64 - i),
    ];
    for (const values of inputs) {
      const sorted = [...values].sort((a, b) => a - b);
      for (const k of [0, values.length >> 1, values.length - 1]) {
        const a = Float64Array.from(values);
        expect(selectKth(a, a.length, k), `k ${k} of ${values.length}`).toBe(sorted[k]);
      }
      const b = new ChartBarBuffer();
      values.forEach((v, i) => b.upsert({ ...bar(i), volume: v + 1 }));
      const m = sorted.length;
      const median = m % 2 ? sorted[m >> 1] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
      expect(b.volumeScale(0, m - 1).knee).toBeCloseTo(2 * (median + 1), 9);
    }
  });
});

describe('revisions', () => {
  it('compares wrapping revisions', () => {
    expect(revisionNewer(5, 4, 30)).toBe(true);
    expect(revisionNewer(4, 4, 30)).toBe(false);
    expect(revisionNewer(3, 4, 30)).toBe(false);
    expect(revisionNewer(0, 2 ** 30 - 1, 30)).toBe(true);
    expect(revisionNewer(2 ** 29, 0, 30)).toBe(false);
  });
});

describe('TimeScale', () => {
  const scale = (count: number) => {
    const t = new TimeScale();
    t.width = 1000;
    t.count = count;
    return t;
  };

  it('keeps the bar under the pointer in place when zooming', () => {
    for (const [x, factor] of [
      [500, 1.5],
      [123, 0.5],
      [900, 3],
    ]) {
      const t = scale(5000);
      const before = t.xToIndex(x);
      t.zoomAt(x, factor);
      expect(t.indexToX(before)).toBeCloseTo(x, 6);
    }
  });

  it('clamps spacing to 0.5..80 and the right offset to its bounds', () => {
    const t = scale(5000);
    t.zoomAt(500, 1000);
    expect(t.barSpacing).toBe(80);
    t.zoomAt(500, 1e-6);
    expect(t.barSpacing).toBe(0.5);
    t.reset();
    t.pan(-1e6);
    expect(t.rightOffset).toBeCloseTo(Math.max(8, 0.85 * (1000 / 9.5)));
    t.pan(1e7);
    expect(t.rightOffset).toBeCloseTo(-(5000 - 1) + 3);
  });

  it('stops at the first bar when constrained to loaded history', () => {
    const t = scale(500);
    t.constrainToHistory = true;
    t.pan(1e7);
    expect(t.indexToX(0)).toBeCloseTo(0, 6);
  });

  it('fits content', () => {
    const t = scale(94);
    t.fitContent();
    expect([t.barSpacing, t.rightOffset]).toEqual([10, 3]);
  });
});

describe('ChartPriceScale', () => {
  it('maps prices in all three modes and back', () => {
    for (const mode of ['LINEAR', 'LOG', 'PERCENTAGE'] as const) {
      const s = new ChartPriceScale();
      s.mode = mode;
      s.setBase(100);
      s.height = 400;
      s.applyAuto(90, 110, 0);
      for (const p of [90, 100, 110]) expect(s.yToPrice(s.priceToY(p))).toBeCloseTo(p, 8);
      expect(s.priceToY(110)).toBeCloseTo(400 * 0.08, 6);
    }
  });

  it('widens a flat range and keeps margins', () => {
    const s = new ChartPriceScale();
    s.applyAuto(50, 50, 0);
    expect(s.top).toBeGreaterThan(50.5);
    expect(s.bottom).toBeLessThan(49.5);
  });

  it('returns to auto when LOG meets a non-positive bound, else keeps the visible range', () => {
    const s = new ChartPriceScale();
    s.zoom(0);
    s.top = 10;
    s.bottom = -5;
    s.setMode('LOG');
    expect(s.auto).toBe(true);
    const k = new ChartPriceScale();
    k.zoom(0);
    k.top = 200;
    k.bottom = 100;
    k.setMode('LOG');
    expect(k.auto).toBe(false);
    expect([k.fromInternal(k.top), k.fromInternal(k.bottom)].map((v) => Math.round(v))).toEqual([
      200, 100,
    ]);
  });

  it('chooses nice ticks and extra digits for tiny prices', () => {
    expect(linearTicks(0, 10, 5)).toEqual([0, 2, 4, 6, 8, 10]);
    expect(linearTicks(0.3, 1.1, 4)).toEqual([0.4, 0.6, 0.8, 1]);
    expect(logTicks(1, 1000, 6, 300, 40)).toEqual([1, 2, 5, 10, 20, 50, 100, 200, 500, 1000]);
    expect(pricePrecisionFor(0.00001428, 2)).toBe(8);
    expect(pricePrecisionFor(123, 2)).toBe(2);
  });
});

describe('pane heights', () => {
  it('gives the main pane its minimum and sums to the height', () => {
    const panes = [
      { id: 'main', weight: 1, collapsed: false },
      { id: 'a', weight: 0.28, collapsed: false },
      { id: 'b', weight: 0.28, collapsed: true },
    ];
    const h = paneHeights(panes, 600);
    expect(h.reduce((x, y) => x + y, 0)).toBe(600);
    expect(h[2]).toBe(26);
    expect(h[0]).toBeGreaterThanOrEqual(120);
    expect(paneHeights(panes, 600, 'a')).toEqual([0, 600, 0]);
  });
});
