import { describe, expect, it } from 'vitest';
import { ChartModel } from '../src/chart/model';
import { indexToTime, timeToIndex } from '../src/chart/view';

// Minute bars with a gap: 0, 1, 2 min, then 10, 11 min.
const T = [0, 1, 2, 10, 11].map((m) => 1_700_000_000_000 + m * 60_000);

function model(times: number[]): ChartModel {
  const m = new ChartModel({}, () => {});
  const col = () => new Float64Array(times.length).fill(1);
  m.buffer.setBars({
    count: times.length,
    timestamps: Float64Array.from(times),
    opens: col(),
    highs: col(),
    lows: col(),
    closes: col(),
    volumes: col(),
  });
  return m;
}

describe('time to bar index and back', () => {
  const m = model(T);
  it.each([
    ['a bar time', T[1], 1],
    ['between bars', T[0] + 30_000, 0.5],
    ['inside the gap', T[2] + 4 * 60_000, 2.5],
    ['after the last bar, by the bar interval', T[4] + 2 * 60_000, 6],
    ['before the first bar', T[0] - 3 * 60_000, -3],
  ])('%s', (_, time, index) => {
    expect(timeToIndex(m, time)).toBeCloseTo(index, 9);
    expect(indexToTime(m, index)).toBeCloseTo(time, 3);
  });

  it('has no answer without bars', () => {
    const empty = model([]);
    expect(timeToIndex(empty, T[0])).toBeNaN();
    expect(indexToTime(empty, 0)).toBeNaN();
  });
});
