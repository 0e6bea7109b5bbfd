// Level values and time placement against the table the core's evaluation tests write, so the
// lines the user sees are the lines the plan monitor fires on.

import { readFileSync, readdirSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { evaluateDrawingLevels, timeToLogicalIndex } from '../../src/chart/drawings/levels';
import { readDrawing, type DrawingObject } from '../../src/chart/drawings/model';

const dir = new URL('../../../testdata/drawings/', import.meta.url);
const golden = JSON.parse(readFileSync(new URL('evaluation_levels.json', dir), 'utf8')) as {
  evaluations: Array<{
    case: string;
    drawing: DrawingObject;
    anchorIndices: Array<number | null>;
    targetIndex: number | null;
    adjRatio: number | null;
    levels: Record<string, number>;
  }>;
  indexPlacements: Array<{
    barTimes: number[];
    time: number;
    intervalMs: number;
    index: number | null;
  }>;
};

const num = (v: number | null) => (v === null ? NaN : v);

describe('drawing levels match the core', () => {
  it.each(golden.evaluations.map((e) => [e.case, e] as const))('%s', (_, e) => {
    const got = evaluateDrawingLevels(
      e.drawing,
      e.anchorIndices.map(num),
      num(e.targetIndex),
      num(e.adjRatio),
    );
    expect(Object.keys(got).sort()).toEqual(Object.keys(e.levels).sort());
    for (const [k, v] of Object.entries(e.levels)) expect(got[k]).toBeCloseTo(v, 9);
  });

  it('covers the kinds with parts and the edge rules', () => {
    const kinds = new Set(golden.evaluations.map((e) => e.drawing.kind));
    for (const k of [
      'TrendLine',
      'Channel',
      'Pitchfork',
      'Fib',
      'FibExtension',
      'Rect',
      'LongPosition',
    ])
      expect(kinds.has(k as DrawingObject['kind'])).toBe(true);
  });
});

describe('time placement on the bar axis matches the core', () => {
  it.each(golden.indexPlacements.map((p, i) => [i, p] as const))('case %i', (_, p) => {
    const got = timeToLogicalIndex(p.barTimes, p.time, p.intervalMs);
    if (p.index === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(p.index, 12);
  });

  it('snaps across a session gap instead of interpolating', () => {
    // one-minute bars with a break between 09:01 and 09:10
    const bars = [0, 60000, 600000, 660000];
    expect(timeToLogicalIndex(bars, 90000, 60000)).toBe(1);
    expect(timeToLogicalIndex(bars, 500000, 60000)).toBe(2);
    expect(timeToLogicalIndex(bars, 630000, 60000)).toBeCloseTo(2.5, 12);
    expect(timeToLogicalIndex(bars, 780000, 60000)).toBeCloseTo(5, 12);
  });
});

describe('the core golden drawings read as drawings', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.canonical.json'));
  it.each(files)('%s', (f) => {
    const raw = JSON.parse(readFileSync(new URL(f, dir), 'utf8')) as unknown;
    const d = readDrawing(raw);
    expect(d).not.toBeNull();
    // every member written comes back unchanged
    expect(JSON.parse(JSON.stringify(d))).toEqual(raw);
  });

  it('skips records that are not drawings', () => {
    const good = JSON.parse(readFileSync(new URL('rect.canonical.json', dir), 'utf8')) as object;
    for (const bad of [
      null,
      5,
      { ...good, kind: 'Nope' },
      { ...good, anchors: [{ utcMs: 'x' }] },
      { ...good, style: {} },
    ])
      expect(readDrawing(bad)).toBeNull();
  });
});
