// The key of what a live update can change on screen: every change that moves a pixel of the
// last bar, its volume column, its indicator point or the last-value labels changes the key;
// a move of a millionth of the price does not; where the key cannot stand for the picture it
// is never equal, so the frame draws.

import { describe, expect, it } from 'vitest';
import { LiveKey } from '../src/chart/liveKey';
import { ChartModel } from '../src/chart/model';
import { updateRanges } from '../src/chart/ranges';

const N = 300;

function model(): ChartModel {
  const m = new ChartModel({}, () => {});
  const cols = ['t', 'o', 'h', 'l', 'c', 'v'].map(() => new Float64Array(N));
  for (let i = 0; i < N; i += 1) {
    const c = 100 + Math.sin(i / 7) * 5;
    cols[0][i] = 1_700_000_000_000 + i * 60_000;
    cols[1][i] = c - 0.5;
    cols[2][i] = c + 1;
    cols[3][i] = c - 1.5;
    cols[4][i] = c;
    cols[5][i] = 1000 + (i % 13) * 50;
  }
  const [timestamps, opens, highs, lows, closes, volumes] = cols;
  m.buffer.setBars({ count: N, timestamps, opens, highs, lows, closes, volumes });
  m.resize(1000, 600, 2);
  m.layout();
  updateRanges(m, 0, true);
  return m;
}

const L = N - 1;

/** Whether `change` (applied after a first key) changes the key. */
function changes(change: (m: ChartModel) => void, prepare?: (m: ChartModel) => void): boolean {
  const m = model();
  prepare?.(m);
  const before = new LiveKey();
  before.take(m);
  change(m);
  const after = new LiveKey();
  after.take(m);
  return !after.equals(before);
}

describe('the live key', () => {
  it.each<[string, (m: ChartModel) => void, boolean]>([
    ['nothing', () => {}, false],
    ['a close a millionth higher', (m) => (m.buffer.closes[L] += 1e-6), false],
    ['a volume one unit higher, far below the peak', (m) => (m.buffer.volumes[L] += 1e-3), false],
    ['a close a quarter higher', (m) => (m.buffer.closes[L] += 0.25), true],
    ['a high one higher', (m) => (m.buffer.highs[L] += 1), true],
    ['a low one lower', (m) => (m.buffer.lows[L] -= 1), true],
    [
      'a close that turns the candle down',
      (m) => (m.buffer.closes[L] = m.buffer.opens[L] - 1e-9),
      true,
    ],
    ['the volume doubled', (m) => (m.buffer.volumes[L] *= 2), true],
    ['a quote price a quarter away', (m) => (m.latestQuotePrice = m.buffer.closes[L] + 0.25), true],
    ['another candle style read the same', (m) => (m.candleStyle = 'HOLLOW'), false],
    ['the pointer over the chart', (m) => (m.crosshair.visible = true), true],
  ])('%s: changed %s', (_, change, changed) => {
    expect(changes(change)).toBe(changed);
  });

  it('is never equal where it cannot stand for the picture', () => {
    for (const prepare of [
      (m: ChartModel) => (m.candleStyle = 'HEIKIN_ASHI'),
      (m: ChartModel) => (m.crosshair.visible = true),
      (m: ChartModel) => (m.time.barSpacing = 1),
    ]) {
      const m = model();
      prepare(m);
      const a = new LiveKey();
      const b = new LiveKey();
      a.take(m);
      b.take(m);
      expect(a.equals(b)).toBe(false);
    }
  });

  it('holds a copy that stays as it was taken', () => {
    const m = model();
    const shown = new LiveKey();
    const now = new LiveKey();
    now.take(m);
    shown.copyFrom(now);
    m.buffer.closes[L] += 2;
    now.take(m);
    expect(now.equals(shown)).toBe(false);
    m.buffer.closes[L] -= 2;
    now.take(m);
    expect(now.equals(shown)).toBe(true);
  });
});
