// Many segments in one primitive (the lines of a cycle drawing): their bounds, their distance
// and their hit as the separate lines they stand for, and the cycle lines still one per period
// across the plot.

import { describe, expect, it } from 'vitest';
import type { BarSource } from '../../src/chart/drawings/frame';
import {
  boxesMeet,
  distToPrim,
  growBy,
  primBounds,
  primMeets,
  type Box,
  type Prim,
} from '../../src/chart/drawings/geometry';
import { hitTest } from '../../src/chart/drawings/hit';
import { KINDS } from '../../src/chart/drawings/kinds';
import { placeOne } from '../../src/chart/drawings/layout';
import { drawing, linearFrame } from './fixtures';

const N = 200;
const bars: BarSource = {
  length: N,
  time: (i) => i * 60000,
  open: () => 100,
  high: () => 101,
  low: () => 99,
  close: () => 100,
  volume: () => 1,
};
const f = linearFrame(bars);
const opts = { timeframe: '1m', hideAll: false, selectedId: null, hoveredId: null, draftId: null };

/** The same segments as separate line primitives. */
const asLines = (xy: number[]): Prim[] => {
  const out: Prim[] = [];
  for (let k = 0; k + 3 < xy.length; k += 4)
    out.push({ t: 'line', a: { x: xy[k], y: xy[k + 1] }, b: { x: xy[k + 2], y: xy[k + 3] } });
  return out;
};

const emptyBox = (): Box => ({
  left: Infinity,
  top: Infinity,
  right: -Infinity,
  bottom: -Infinity,
});

describe('segments in one primitive', () => {
  const cases: Array<[string, number[]]> = [
    ['one', [5, 7, -3, 20]],
    ['three apart', [0, 0, 0, 600, 250, 0, 250, 600, 900, -40, 905, 10]],
    ['a trailing part of a segment is left out', [10, 10, 20, 20, 500, 500]],
    ['not a number', [NaN, 7, 3, 20]],
    ['none', []],
  ];
  const plots: Box[] = [
    { left: 0, top: 0, right: 100, bottom: 100 },
    { left: 201, top: -10, right: 400, bottom: 0 },
    { left: 600, top: 30, right: 800, bottom: 50 },
  ];

  it.each(cases)('%s: bounds, meeting and distance as separate lines', (_, xy) => {
    const segs: Prim = { t: 'segs', xy };
    const lines = asLines(xy);
    const grown = emptyBox();
    growBy(grown, segs);
    const fromLines = emptyBox();
    for (const l of lines) growBy(fromLines, l);
    if (lines.length) {
      expect(grown).toEqual(fromLines);
      expect(primBounds(segs)).toEqual(fromLines);
    }
    for (const plot of plots) expect(primMeets(segs, plot)).toBe(boxesMeet(primBounds(segs), plot));
    for (const p of [
      { x: 1, y: 300 },
      { x: 249, y: 5 },
      { x: 902, y: -15 },
      { x: 15, y: 16 },
      { x: 480, y: 480 },
    ])
      for (const near of [Infinity, 6.5]) {
        const best = Math.min(Infinity, ...lines.map((l) => distToPrim(p, l)));
        const got = distToPrim(p, segs, near);
        // within reach the distance is exact; beyond it, only "beyond" matters
        // a segment that is not a number is never within reach
        if (Number.isNaN(best)) expect(got <= near).toBe(false);
        else if (best <= near) expect(got).toBeCloseTo(best, 12);
        else expect(got).toBeGreaterThan(near);
      }
  });
});

describe('circles and rectangles meet a box as their bounds do', () => {
  const P = (x: number, y: number) => ({ x, y });
  const prims: Prim[] = [
    { t: 'ellipse', c: P(0, 0), rx: 4, ry: 9 },
    { t: 'ellipse', c: P(105, 50), rx: 4, ry: -9 },
    { t: 'ellipse', c: P(50, 50), rx: -4, ry: -9 },
    { t: 'arc', c: P(200, 0), r: 3, a0: 0, a1: 1 },
    { t: 'arc', c: P(50, 50), r: -3, a0: 0, a1: 1 },
    { t: 'arc', c: P(NaN, 50), r: 3, a0: 0, a1: 1 },
    { t: 'rects', rs: [] },
    { t: 'rects', rs: [0, 0, 5, 5, 50, 60, 5, 5] },
    { t: 'rects', rs: [120, 120, -30, -30, 300, -5, 10] },
    { t: 'rects', rs: [NaN, 0, 5, 5] },
  ];
  const plots: Box[] = [
    { left: 0, top: 0, right: 100, bottom: 100 },
    { left: 201, top: -10, right: 400, bottom: 0 },
    { left: 48, top: 48, right: 52, bottom: 52 },
  ];
  it.each(prims.map((p, k) => [k, p.t, p] as const))('%s (%s)', (_, __, p) => {
    for (const plot of plots) expect(primMeets(p, plot)).toBe(boxesMeet(primBounds(p), plot));
  });
});

describe('cyclic lines', () => {
  const cyclic = (a0: number, a1: number) =>
    drawing('c', {
      kind: 'CyclicLines',
      anchors: [
        { utcMs: a0 * 60000, price: 100 },
        { utcMs: a1 * 60000, price: 100 },
      ],
      style: structuredClone(KINDS.CyclicLines.style),
    });

  it.each([
    // first anchor, second anchor: the x of the lines drawn (bar i at x = 10 i, plot 0..1000)
    ['from inside the plot', 20, 25, { first: 200, step: 50, count: 17 }],
    ['from left of the plot', -33, -30, { first: 0, step: 30, count: 34 }],
    ['closer than 4 px: the first cycle only', 10, 10.2, { first: 100, step: 2, count: 2 }],
  ])('%s', (_, a0, a1, want) => {
    const pl = placeOne(cyclic(a0, a1), f, opts);
    expect(pl.prims).toHaveLength(1);
    const prim = pl.prims[0];
    if (prim.t !== 'segs') throw new Error(`segs expected, got ${prim.t}`);
    expect(prim.xy).toHaveLength(4 * want.count);
    for (let k = 0; k < want.count; k++) {
      expect(prim.xy[4 * k]).toBeCloseTo(want.first + k * want.step, 9);
      expect(prim.xy[4 * k + 2]).toBe(prim.xy[4 * k]);
      expect([prim.xy[4 * k + 1], prim.xy[4 * k + 3]]).toEqual([f.plot.top, f.plot.bottom]);
    }
  });

  it('a line is hit along its whole height, and not between lines', () => {
    const placed = [placeOne(cyclic(20, 25), f, opts)];
    for (const y of [5, 300, 595]) {
      expect(hitTest(placed, { x: 451, y }, null, true)?.id).toBe('c');
      expect(hitTest(placed, { x: 475, y }, null, true)).toBeNull();
    }
  });
});
