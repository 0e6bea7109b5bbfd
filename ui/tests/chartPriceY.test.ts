import { describe, expect, it } from 'vitest';
import { FramePriceY } from '../src/chart/paint';
import { ChartPriceScale, type ScaleMode, type StraightY } from '../src/chart/scales';

function scale(mode: ScaleMode, lo: number, hi: number, base = lo, height = 640) {
  const s = new ChartPriceScale();
  s.mode = mode;
  s.height = height;
  s.setBase(base);
  s.applyAuto(lo, hi, 0);
  return s;
}

/** Prices across the range, just outside it and far outside it. */
function probes(lo: number, hi: number): number[] {
  const span = hi - lo;
  const out = [lo - 40 * span, lo - span / 3, hi + span / 7, hi + 25 * span];
  for (let k = 0; k <= 16; k += 1) out.push(lo + (span * k) / 16);
  return out;
}

const within = (a: number, b: number) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b));

describe('the frame price→y map', () => {
  const cases: Array<[string, ScaleMode, number, number, number?]> = [
    ['linear, ordinary prices', 'LINEAR', 95.25, 104.75],
    ['linear, high prices over a narrow range', 'LINEAR', 50_000.5, 50_012.25],
    ['linear, sub-cent prices', 'LINEAR', 0.000012, 0.0000131],
    ['linear, through zero', 'LINEAR', -37.5, 12.25],
    ['percentage, base inside the range', 'PERCENTAGE', 90, 118, 100],
    ['percentage, small base', 'PERCENTAGE', 0.42, 0.57, 0.5],
    ['percentage, high base', 'PERCENTAGE', 61_000, 64_500, 62_250.75],
  ];

  it.each(cases)('%s: one multiply-add gives the scale’s own y', (_, mode, lo, hi, base) => {
    const s = scale(mode, lo, hi, base);
    const line: StraightY = { origin: NaN, slope: NaN };
    expect(s.straightY(line)).toBe(true);
    const py = new FramePriceY().take(s);
    for (const p of probes(lo, hi)) {
      expect(within((p - line.origin) * line.slope, s.priceToY(p))).toBe(true);
      expect(within(py.y(p), s.priceToY(p))).toBe(true);
    }
  });

  it('after a manual zoom and pan, and a mode change, the map follows the scale', () => {
    const s = scale('LINEAR', 180, 220);
    const py = new FramePriceY();
    s.zoom(90);
    s.pan(-35);
    py.take(s);
    for (const p of probes(150, 260)) expect(within(py.y(p), s.priceToY(p))).toBe(true);
    s.setBase(190);
    s.setMode('PERCENTAGE');
    py.take(s);
    for (const p of probes(150, 260)) expect(within(py.y(p), s.priceToY(p))).toBe(true);
  });

  it('is not straight on a LOG scale or a range without extent: there priceToY maps', () => {
    const log = scale('LOG', 12, 4_800);
    const flat = scale('LINEAR', 10, 20);
    flat.top = flat.bottom;
    const tall = scale('LINEAR', 10, 20);
    tall.top = Infinity;
    for (const s of [log, flat, tall]) {
      expect(s.straightY({ origin: 0, slope: 0 })).toBe(false);
      const py = new FramePriceY().take(s);
      for (const p of [12, 48, 300, 4_800, 0.5])
        expect(Object.is(py.y(p), s.priceToY(p))).toBe(true);
    }
  });
});
