import { describe, expect, it } from 'vitest';
import {
  distanceToSegment,
  handleAt,
  nearestLevel,
  planLineReach,
  seriesHitDistance,
} from '../src/chart/geometry';
import { nearestField } from '../src/chart/crosshair';
import { reportedVolumeEntries } from '../src/chart/series';
import type { PlotType } from '../src/chart/types';

describe('segment distance', () => {
  it.each([
    ['above the middle', { x: 5, y: 3 }, { x: 0, y: 0 }, { x: 10, y: 0 }, 3],
    ['beyond the start', { x: -3, y: 4 }, { x: 0, y: 0 }, { x: 10, y: 0 }, 5],
    ['beyond the end', { x: 13, y: -4 }, { x: 0, y: 0 }, { x: 10, y: 0 }, 5],
    ['on a diagonal', { x: 5, y: 5 }, { x: 0, y: 0 }, { x: 10, y: 10 }, 0],
    ['to a point segment', { x: 3, y: 4 }, { x: 0, y: 0 }, { x: 0, y: 0 }, 5],
  ])('%s', (_, p, a, b, want) => {
    expect(distanceToSegment(p, a, b)).toBeCloseTo(want, 9);
  });
});

describe('levels and handles', () => {
  it.each([
    ['nearest within reach', [100, 110, 140], 108, 7, 1],
    ['out of reach', [100, 140], 120, 7, -1],
    ['exactly at the reach', [100], 107, 7, 0],
    ['the first on a tie', [100, 110], 105, 7, 0],
    ['none', [], 100, 10, -1],
  ])('%s', (_, levels, y, reach, want) => {
    expect(nearestLevel(levels as number[], y as number, reach as number)).toBe(want);
  });

  it('a plan line is easier to hit near the price axis', () => {
    expect([planLineReach(100, 1000), planLineReach(789, 1000), planLineReach(790, 1000)]).toEqual([
      7, 7, 10,
    ]);
  });

  it('finds the nearest handle within its radius', () => {
    const handles = [
      { x: 0, y: 0 },
      { x: 10, y: 0 },
      { x: 10, y: 3 },
    ];
    expect(handleAt(handles, { x: 10, y: 2 }, 5)).toBe(2);
    expect(handleAt(handles, { x: 1, y: 1 }, 5)).toBe(0);
    expect(handleAt(handles, { x: 30, y: 30 }, 5)).toBe(-1);
  });
});

describe('series hit distances', () => {
  // valueY, zeroY, barX, spacing, point → distance
  const cases: Array<[string, PlotType, number, number, number, number, [number, number], number]> =
    [
      ['a line within 7 px', 'LINE', 50, 0, 100, 10, [100, 55], 5],
      ['a line 8 px away', 'LINE', 50, 0, 100, 10, [100, 58], Infinity],
      ['a dot within 11 px', 'DOT', 50, 0, 100, 10, [100, 61], 11],
      ['a marker above its value', 'MARKER_ABOVE', 50, 0, 100, 10, [100, 40], 0],
      ['a marker below its value', 'MARKER_BELOW', 50, 0, 100, 10, [100, 60], 0],
      ['inside a histogram column', 'HISTOGRAM', 20, 80, 100, 10, [103, 50], 0],
      ['beside a histogram column', 'HISTOGRAM', 20, 80, 100, 10, [104, 50], Infinity],
      ['above a volume column', 'VOLUME_BAR', 20, 80, 100, 10, [100, 18], Infinity],
      ['a narrow column is still 1 px wide', 'VOLUME_BAR', 20, 80, 100, 0.5, [101, 50], 0],
      ['a hidden series', 'HIDDEN', 50, 0, 100, 10, [100, 50], Infinity],
    ];
  it.each(cases)('%s', (_, plot, valueY, zeroY, barX, spacing, [x, y], want) => {
    expect(seriesHitDistance(plot, valueY, zeroY, barX, spacing, { x, y })).toBe(want);
  });
});

describe('the magnet', () => {
  it('snaps to the nearest of open, high, low and close, the first on a tie', () => {
    const fields = [
      ['O', 10],
      ['H', 14],
      ['L', 8],
      ['C', 12],
    ] as const;
    const toY = (p: number) => 200 - p * 10;
    expect(nearestField(fields, toY, 62)).toEqual({ field: 'H', price: 14, dist: 2 });
    expect(nearestField(fields, toY, 110)).toEqual({ field: 'O', price: 10, dist: 10 });
  });
});

describe('reported volumes', () => {
  it.each([
    [
      'the core form, [[time, volume], ...]',
      [
        [1700000000000, 12.5],
        [1700000060000, 0],
      ],
      [
        [1700000000000, 12.5],
        [1700000060000, 0],
      ],
    ],
    ['an object keyed by time', { '1700000000000': 7 }, [[1700000000000, 7]]],
    ['a map', new Map([[1700000000000, 3]]), [[1700000000000, 3]]],
    ['malformed pairs dropped', [[1, 2], 'x', [Number.NaN, 1], [2, 'y']], [[1, 2]]],
    ['nothing', null, []],
  ])('%s', (_, input, want) => {
    expect(reportedVolumeEntries(input as never)).toEqual(want);
  });
});
