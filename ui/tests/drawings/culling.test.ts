// What the drawing engine leaves out of a frame and what it remembers between frames: levels
// and VWAP lines wholly above or below the plot, bounds gathered without boxes, the anchor
// indices kept while the bars stay, and canvas styles handed over only when they change.

import { isDeepStrictEqual } from 'node:util';
import { describe, expect, it } from 'vitest';
import { ChartBarBuffer } from '../../src/chart/buffer';
import { AnchorIndices } from '../../src/chart/drawings/anchorIndices';
import type { BarSource } from '../../src/chart/drawings/frame';
import {
  boxesMeet,
  growBy,
  primBounds,
  primMeets,
  type Box,
  type Prim,
} from '../../src/chart/drawings/geometry';
import { hitTest } from '../../src/chart/drawings/hit';
import { KINDS } from '../../src/chart/drawings/kinds';
import { placeOne } from '../../src/chart/drawings/layout';
import { Pen } from '../../src/chart/drawings/pen';
import { Projector } from '../../src/chart/drawings/projection';
import { drawing, linearFrame, placeFresh } from './fixtures';

const N = 100;
const times = Float64Array.from({ length: N }, (_, i) => i * 60000);
/** Rising bars: the VWAP from bar 0 climbs from about 101 to about 150. */
const bars: BarSource = {
  length: N,
  time: (i) => times[i],
  open: (i) => 100 + i,
  high: (i) => 102 + i,
  low: (i) => 99 + i,
  close: (i) => 101 + i,
  volume: () => 1000,
};
const frameWith = (y: (p: number) => number) => linearFrame(bars, y);
const frame = frameWith((p) => 600 - 2 * p);
const OPTS = { timeframe: '1h', hideAll: false, selectedId: null, hoveredId: null, draftId: null };
/** `toBeCloseTo(want, 9)` in plain code, for the long runs of points. */
const closeTo9 = (got: number, want: number) => got === want || Math.abs(got - want) < 10 ** -9 / 2;

const level = (id: string, kind: 'HLine' | 'HRay', price: number) =>
  drawing(id, {
    kind,
    anchors: [{ utcMs: 10 * 60000, price }],
    style: structuredClone(KINDS[kind].style),
  });

describe('levels off the plot', () => {
  // y = 600 − 2 p: the plot's rows 0..600 are the prices 300..0; 12 px of margin either side
  const cases: Array<[string, number, boolean]> = [
    ['inside', 150, true],
    ['on the top edge', 300, true],
    ['11 px above the plot', 305.5, true],
    ['13 px above the plot', 306.5, false],
    ['11 px below the plot', -5.5, true],
    ['13 px below the plot', -6.5, false],
    ['far below', -1000, false],
  ];
  for (const kind of ['HLine', 'HRay'] as const)
    it.each(cases)(`a ${kind} %s (price %s) is placed: %s`, (_, price, placed) => {
      const list = placeFresh([level('h', kind, price)], null, frame, new Projector(1), OPTS);
      expect(list.length).toBe(placed ? 1 : 0);
      // whatever is left out could neither be seen nor hit from inside the plot
      if (!placed) {
        const full = placeOne(level('h', kind, price), frame, OPTS);
        const reach = { left: -7, top: -7, right: 1007, bottom: 607 };
        expect(boxesMeet(full.bounds, reach)).toBe(false);
      }
    });

  it('keeps the selected level, and judges the shown (adjusted) price', () => {
    const off = level('h', 'HLine', 400);
    expect(
      placeFresh([off], null, frame, new Projector(1), { ...OPTS, selectedId: 'h' }),
    ).toHaveLength(1);
    // drawn at 400 with a baseline of 1; shown at half under an adjustment of 0.5
    const adjusted = { ...off, adjBaseline: 1 };
    expect(placeFresh([adjusted], null, frame, new Projector(0.5), OPTS)).toHaveLength(1);
    expect(placeFresh([adjusted], null, frame, new Projector(1), OPTS)).toHaveLength(0);
  });
});

describe('what is left out is neither seen nor hit', () => {
  /** Beyond the plot by the hit test's reach. */
  const reach = { left: -7, top: -7, right: 1007, bottom: 607 };
  const at = (bar: number, price: number) => ({ utcMs: bar * 60000, price });
  const zones = of('FibTimeZone', 'z');
  const trendTime = of('FibTrendTime', 't');
  const channel = of('Channel', 'c');
  const level2 = of('HLine', 'h');
  const cases: Array<[string, ReturnType<typeof drawing>, boolean]> = [
    // bar i at x = 10 i: the zones' lines at i0 + (i1 − i0) × 0 … 55
    ['time zones from far left reaching into the plot', zones(at(-150, 100), at(-145, 120)), true],
    [
      'time zones ending 150 px left of the plot (their labels)',
      zones(at(-125, 100), at(-123, 120)),
      true,
    ],
    ['time zones ending 900 px left of the plot', zones(at(-200, 100), at(-198, 120)), false],
    ['time zones starting right of the plot', zones(at(150, 100), at(152, 120)), false],
    [
      'a trend time whose third anchor starts the zones in the plot',
      trendTime(at(-400, 100), at(-398, 120), at(20, 110)),
      true,
    ],
    // a channel 100 px wide may reach 400 px either side (its width and 300 px of labels)
    ['a channel far left of the plot', channel(at(-52, 100), at(-42, 120), at(-47, 90)), false],
    ['a channel just left of the plot', channel(at(-48, 100), at(-38, 120), at(-43, 90)), true],
    ['a level at two anchors, both below the plot', level2(at(10, -50), at(20, -60)), false],
    ['a level below the plot whose second handle is in it', level2(at(10, -50), at(20, 150)), true],
  ];
  it.each(cases)('%s: placed %s', (_, d, placed) => {
    expect(placeFresh([d], null, frame, new Projector(1), OPTS)).toHaveLength(placed ? 1 : 0);
    if (!placed) expect(boxesMeet(placeOne(d, frame, OPTS).bounds, reach)).toBe(false);
  });

  /** A drawing of `kind` (its stored style) on the given anchors. */
  function of(kind: 'FibTimeZone' | 'FibTrendTime' | 'Channel' | 'HLine', id: string) {
    return (...anchors: Array<{ utcMs: number; price: number }>) =>
      drawing(id, { kind, anchors, style: structuredClone(KINDS[kind].style) });
  }
});

describe('a VWAP off the plot', () => {
  const vwap = drawing('v', {
    kind: 'AnchoredVWAP',
    anchors: [{ utcMs: 0, price: 100 }],
    style: structuredClone(KINDS.AnchoredVWAP.style),
  });
  const prims = (y: (p: number) => number) => placeOne(vwap, frameWith(y), OPTS).prims;
  const cases: Array<[string, boolean, (p: number) => number]> = [
    ['in the plot', true, (p) => 600 - 2 * p],
    ['wholly above', false, (p) => -20 - (p - 100)],
    ['wholly below', false, (p) => 620 + (p - 100)],
    // from about y −190 at its start down to about y 300: it enters the plot
    ['running from above into the plot', true, (p) => 10 * (p - 120)],
  ];
  it.each(cases)('%s: its line is built: %s', (_, built, y) => {
    const out = prims(y);
    expect(out.some((p) => p.t === 'poly' && p.pts.length > 1)).toBe(built);
    if (built) expect(out.some((p) => p.t === 'text' && p.text === 'VWAP')).toBe(true);
  });
});

describe('a VWAP over many bars, seen through views along them', () => {
  // prices that rise and fall, so the VWAP wanders up and down before it settles
  const M = 400;
  const price = (i: number) => 100 + 30 * Math.sin(i / 9) + i / 20;
  const long: BarSource = {
    length: M,
    time: (i) => i * 60000,
    open: price,
    high: (i) => price(i) + 1,
    low: (i) => price(i) - 1,
    close: price,
    volume: (i) => 500 + ((i * 37) % 11) * 100,
  };
  /** The VWAP from bar `from` at each bar, summed plainly. */
  const means = (from: number) => {
    const out: number[] = [];
    let pv = 0;
    let v = 0;
    for (let i = from; i < M; i++) {
      const w = long.volume(i);
      pv += ((long.high(i) + long.low(i) + long.close(i)) / 3) * w;
      v += w;
      out[i] = pv / v;
    }
    return out;
  };
  /** 100 bars in view from bar `off`, prices on y through `y`. */
  const view = (off: number, y: (p: number) => number, log = false) => ({
    ...linearFrame(long, y),
    xOfIndex: (i: number) => 10 * (i - off),
    xToIndexApprox: (x: number) => x / 10 + off,
    x: (ms: number) => 10 * (ms / 60000 - off),
    log,
  });
  const bands: Array<[string, (p: number) => number]> = [
    ['the whole range on the plot', (p) => 600 - 4 * (p - 60)],
    ['a narrow band about 110', (p) => 300 - 60 * (p - 110)],
    ['a narrow band about 125', (p) => 300 - 60 * (p - 125)],
    ['a narrow band about 95', (p) => 300 - 60 * (p - 95)],
  ];
  it.each(bands)('is built exactly when a part of it in view can be seen (%s)', (_, y) => {
    for (const anchor of [0, 5, 70, 130]) {
      const expected = means(anchor);
      const vwap = drawing('v', {
        kind: 'AnchoredVWAP',
        anchors: [{ utcMs: anchor * 60000, price: 100 }],
        style: structuredClone(KINDS.AnchoredVWAP.style),
      });
      for (let off = 0; off <= 300; off += 7)
        for (const log of [false, true]) {
          const f = view(off, y, log);
          const lo = Math.max(anchor, off - 1);
          const hi = Math.min(M - 1, off + 101);
          const ys: number[] = [];
          for (let i = lo; i <= hi; i++) ys.push(y(expected[i]));
          const seen = ys.length > 0 && !ys.every((v) => v < -12) && !ys.every((v) => v > 612);
          const line = placeOne(vwap, f, OPTS).prims.find((p) => p.t === 'poly');
          const where = `anchor ${anchor}, view from ${off}, log ${log}`;
          expect(!!line && line.t === 'poly' && line.pts.length > 1, where).toBe(seen);
          if (!seen || !line || line.t !== 'poly') continue;
          expect(line.pts.length, where).toBe(hi - lo + 1);
          // (the points compared plainly; `expect` is asked where one is off)
          line.pts.forEach((q, k) => {
            const x = 10 * (lo + k - off);
            const qy = y(expected[lo + k]);
            if (!closeTo9(q.x, x)) expect(q.x, where).toBeCloseTo(x, 9);
            if (!closeTo9(q.y, qy)) expect(q.y, where).toBeCloseTo(qy, 9);
          });
        }
    }
  });
});

describe('the hit test passes over drawings out of reach', () => {
  it('finds what it finds when every drawing is looked at', () => {
    const kinds = ['Rect', 'TrendLine', 'Fib', 'LongPosition', 'HLine', 'Text', 'Brush', 'Ellipse'];
    const list = kinds.map((kind, k) =>
      drawing(`d${k}`, {
        kind: kind as never,
        anchors: [
          { utcMs: (10 + 9 * k) * 60000, price: 100 + 10 * k },
          { utcMs: (16 + 9 * k) * 60000, price: 120 + 10 * k },
          { utcMs: (16 + 9 * k) * 60000, price: 90 + 10 * k },
        ].slice(0, Math.max(1, KINDS[kind as 'Rect'].anchors)),
        style: structuredClone(KINDS[kind as 'Rect'].style),
      }),
    );
    const placed = placeFresh(list, null, frame, new Projector(1), OPTS);
    const unbounded = placed.map((pl) => ({
      ...pl,
      bounds: { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity },
    }));
    let hits = 0;
    for (let x = 0; x <= 1000; x += 3)
      for (let y = 0; y <= 600; y += 3)
        for (const selected of [null, 'd0']) {
          const found = hitTest(placed, { x, y }, selected, true);
          const all = hitTest(unbounded, { x, y }, selected, true);
          if (!isDeepStrictEqual(found, all)) expect(found).toEqual(all);
          if (found) hits += 1;
        }
    expect(hits).toBeGreaterThan(500);
  });
});

describe('bounds without boxes', () => {
  const P = (x: number, y: number) => ({ x, y });
  const prims: Prim[] = [
    { t: 'line', a: P(5, 7), b: P(-3, 20) },
    { t: 'line', a: P(NaN, 7), b: P(3, 20) },
    { t: 'poly', pts: [P(1, 2), P(9, -4), P(3, 3)], closed: false },
    { t: 'poly', pts: [], closed: false },
    { t: 'rect', x: 10, y: 10, w: -20, h: 5 },
    { t: 'rects', rs: [] },
    { t: 'rects', rs: [0, 0, 5, 5, 50, 60, 5, 5] },
    { t: 'ellipse', c: P(0, 0), rx: 4, ry: 9 },
    { t: 'arc', c: P(200, 0), r: 3, a0: 0, a1: 1 },
    { t: 'text', at: P(-50, 40), text: 'x' },
    { t: 'image', x: 300, y: -20, w: 10, h: 10, key: 'k' },
  ];
  const plots: Box[] = [
    { left: 0, top: 0, right: 100, bottom: 100 },
    { left: 201, top: -10, right: 400, bottom: 0 },
    { left: -100, top: 30, right: -40, bottom: 50 },
  ];
  it.each(prims.map((p, k) => [k, p.t, p] as const))('%s (%s) as its box gives it', (_, __, p) => {
    const grown: Box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
    growBy(grown, p);
    const b = primBounds(p);
    const fromBox: Box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
    for (const [x, y] of [
      [b.left, b.top],
      [b.right, b.bottom],
    ]) {
      fromBox.left = Math.min(fromBox.left, x);
      fromBox.right = Math.max(fromBox.right, x);
      fromBox.top = Math.min(fromBox.top, y);
      fromBox.bottom = Math.max(fromBox.bottom, y);
    }
    expect(grown).toEqual(fromBox);
    for (const plot of plots) expect(primMeets(p, plot)).toBe(boxesMeet(b, plot));
  });
});

describe('anchor indices between frames', () => {
  const cols = (ts: number[]) => {
    const n = ts.length;
    const f = () => new Float64Array(n).fill(1);
    return {
      count: n,
      timestamps: Float64Array.from(ts),
      opens: f(),
      highs: f(),
      lows: f(),
      closes: f(),
      volumes: f(),
    };
  };

  it('follows bars added, put in front and replaced', () => {
    const b = new ChartBarBuffer(4);
    b.setBars(cols([0, 60000, 120000]));
    const at = new AnchorIndices();
    expect(at.of(b).index(180000)).toBe(3);
    // a bar added after a gap: the time falls in the gap and goes to the nearer bar before
    b.upsert({ time: 240000, open: 1, high: 1, low: 1, close: 1, volume: 1 });
    expect(at.of(b).index(180000)).toBe(2);
    // older bars in front move every index (the buffer also grows past its capacity here)
    b.prepend(cols([-180000, -120000, -60000]));
    expect(at.of(b).index(0)).toBe(3);
    expect(at.of(b).index(180000)).toBe(5);
    expect(at.of(b).interval).toBe(60000);
    // bars replaced with the same count and ends but other times inside
    b.setBars(cols([-180000, -170000, 0, 10000, 20000, 30000, 240000]));
    expect(at.of(b).index(10000)).toBe(3);
    // the same state answers from memory, and a different buffer is never mixed up
    const other = new ChartBarBuffer();
    other.setBars(cols([10000, 20000]));
    expect(at.of(other).index(10000)).toBe(0);
    expect(at.of(b).index(10000)).toBe(3);
  });
});

describe('the pen', () => {
  /** A context that records what reaches it. */
  const recorder = () => {
    const calls: string[] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get:
        (_, k) =>
        (...args: unknown[]) =>
          calls.push(`${String(k)}(${args.join(',')})`),
      set: (_, k, v) => (calls.push(`${String(k)}=${v}`), true),
    });
    return { ctx: ctx as unknown as CanvasRenderingContext2D, calls };
  };

  it('sets a style only when it changes, dashes compared by value', () => {
    const { ctx, calls } = recorder();
    const pen = new Pen(ctx);
    pen.stroke('#fff', 1, [4, 4]);
    pen.stroke('#fff', 1, [4, 4]);
    pen.fill('#000');
    pen.fill('#000');
    pen.alpha(0.5);
    pen.alpha(0.5);
    pen.text('12px a', 'left', 'top');
    pen.text('12px a', 'left', 'middle');
    expect(calls).toEqual([
      'strokeStyle=#fff',
      'lineWidth=1',
      'setLineDash(4,4)',
      'fillStyle=#000',
      'globalAlpha=0.5',
      'font=12px a',
      'textAlign=left',
      'textBaseline=top',
      'textBaseline=middle',
    ]);
  });

  it('strokes lines of one style once, and a change of style or anything else first', () => {
    const { ctx, calls } = recorder();
    const pen = new Pen(ctx);
    pen.gather('#fff', 1, [], 1);
    pen.gather('#fff', 1, [], 1);
    pen.gather('#fff', 2, [], 1);
    pen.gather('#fff', 2, [], 0.5);
    pen.flush();
    pen.flush();
    expect(calls.filter((c) => c === 'stroke()' || c === 'beginPath()')).toEqual([
      'beginPath()',
      'stroke()',
      'beginPath()',
      'stroke()',
      'beginPath()',
      'stroke()',
    ]);
  });
});
