// Placements kept from frame to frame: whatever the view did since the last frame (a pan, a
// price refit, both), whatever changed (the drawing, the bars in front, its selection), the
// geometry handed out equals a fresh layout of the same drawing in the same view, for every
// kind; and a pan or a refit lays nothing out again unless the layout read the view.

import { describe, expect, it } from 'vitest';
import type { BarSource, Frame } from '../../src/chart/drawings/frame';
import type { Placed } from '../../src/chart/drawings/hit';
import { KINDS } from '../../src/chart/drawings/kinds';
import { placeOne, type PlaceOptions } from '../../src/chart/drawings/layout';
import { timeToLogicalIndex } from '../../src/chart/drawings/levels';
import { DRAWING_KINDS, type DrawingKind } from '../../src/chart/drawings/model';
import { Placements } from '../../src/chart/drawings/placements';
import { Projector } from '../../src/chart/drawings/projection';
import { chartText } from '../../src/locale/locale';
import { drawing } from './fixtures';

const MIN = 60000;

/**
 * `n` rising minute bars from minute `first`, as one state of the bars (`history`); `revision`
 * 2 has every bar from the 30th on higher and busier.
 */
function barsOf(first: number, n: number, history: number, revision = 1): BarSource {
  const up = (i: number) => (revision > 1 && i >= 30 ? 7 : 0);
  return {
    length: n,
    key: {},
    revision,
    history,
    time: (i) => (first + i) * MIN,
    open: (i) => 100 + (first + i) * 0.5 + up(i),
    high: (i) => 103 + (first + i) * 0.5 + up(i),
    low: (i) => 98 + (first + i) * 0.5 + up(i),
    close: (i) => 101 + (first + i) * 0.5 + up(i),
    volume: (i) => 1000 + 10 * ((first + i) % 7) + 100 * up(i),
  };
}

interface View {
  /** The x of bar 0, the bar spacing, and the price map y = ya × price + yb. */
  x0: number;
  bs: number;
  ya: number;
  yb: number;
  /** A LOG scale: y = ya × ln(price) + yb. */
  log?: boolean;
}

/** A frame over `bars` in `v`; the main plot is 1000 × 600, every pane 1000 × 800. */
function frameOf(bars: BarSource, v: View): Frame {
  const times = Float64Array.from({ length: bars.length }, (_, i) => bars.time(i));
  const index = (ms: number) => timeToLogicalIndex(times, ms) ?? NaN;
  return {
    x: (ms) => v.x0 + v.bs * index(ms),
    y: (p) => v.ya * (v.log ? Math.log(Math.max(p, 1e-12)) : p) + v.yb,
    priceAt: (y) => (v.log ? Math.exp((y - v.yb) / v.ya) : (y - v.yb) / v.ya),
    index,
    xOfIndex: (i) => v.x0 + v.bs * i,
    xToIndexApprox: (x) => (x - v.x0) / v.bs,
    timeOfIndex: (i) => times[0] + i * MIN,
    plot: { left: 0, top: 0, right: 1000, bottom: 600 },
    full: { left: 0, top: 0, right: 1000, bottom: 800 },
    barSpacing: v.bs,
    formatPrice: (p) => p.toFixed(2),
    precision: 2,
    log: !!v.log,
    bars,
    image: () => null,
    text: chartText('en'),
    formatTime: (ms) => new Date(ms).toISOString().slice(11, 16),
  };
}

const OPTS: PlaceOptions = {
  timeframe: '1m',
  hideAll: false,
  selectedId: null,
  hoveredId: null,
  draftId: null,
};

/** A drawing of `kind` over bars 40.. (minute 40 of the first bars) around the price 120. */
function drawingOf(kind: DrawingKind, shift = 0) {
  const n = Math.max(2, KINDS[kind].anchors);
  const prices = [118, 126, 121, 129, 116, 124, 119];
  return drawing(`x-${kind}`, {
    kind,
    anchors: Array.from({ length: n }, (_, k) => ({
      utcMs: (40 + shift + 6 * k) * MIN,
      price: prices[k % prices.length] + shift / 4,
    })),
    style: structuredClone(KINDS[kind].style),
  });
}

/**
 * Asserts two placements alike: numbers to 1e-6 px, everything else equal. The walk compares
 * in plain code and asks `expect` only where it finds a difference, so a long path of points
 * costs no more than its numbers.
 */
function expectSame(got: unknown, want: unknown, path: string): void {
  if (typeof want === 'number' && typeof got === 'number') {
    if (Number.isFinite(want)) {
      if (Math.abs(got - want) > 1e-6 * Math.max(1, Math.abs(want)))
        expect.fail(`${path}: ${got} instead of ${want}`);
    } else if (!Object.is(got, want)) expect(got, path).toBe(want);
    return;
  }
  if (typeof want !== 'object' || want === null) {
    if (got !== want) expect(got, path).toEqual(want);
    return;
  }
  if (typeof got !== 'object' || got === null) {
    expect(typeof got, path).toBe('object');
    expect(got, path).not.toBeNull();
    return;
  }
  const g = got as Record<string, unknown>;
  const w = want as Record<string, unknown>;
  const keys = Object.keys(w);
  const gotKeys = Object.keys(g);
  const own = new Set(gotKeys);
  if (gotKeys.length !== keys.length || keys.some((k) => !own.has(k)))
    expect(gotKeys.sort(), path).toEqual(keys.sort());
  for (const k of keys) expectSame(g[k], w[k], `${path}.${k}`);
}

const geometry = (pl: Placed) => ({ prims: pl.prims, handles: pl.handles, bounds: pl.bounds });

const START: View = { x0: -100, bs: 9, ya: -4, yb: 1000 };
const bars = barsOf(0, 120, 1);
/** Ten older bars in front: every anchor is ten bars further along. */
const prepended = barsOf(-10, 130, 2);

type Step = [
  string,
  (k: DrawingKind) => {
    view: View;
    bars: BarSource;
    d?: ReturnType<typeof drawingOf>;
    from?: View;
  },
  PlaceOptions?,
];
const LOG: View = { x0: -100, bs: 9, ya: -300, yb: 1700, log: true };
const steps: Step[] = [
  ['a pan', () => ({ view: { ...START, x0: START.x0 - 57.25 }, bars })],
  ['a price refit', () => ({ view: { ...START, ya: -5.5, yb: 1190.5 }, bars })],
  ['a refit that only shifts the prices', () => ({ view: { ...START, yb: 1033.75 }, bars })],
  ['a pan with a refit', () => ({ view: { x0: START.x0 + 31, bs: 9, ya: -3.2, yb: 870 }, bars })],
  ['a zoom', () => ({ view: { ...START, bs: 6.5, x0: 12 }, bars })],
  ['the price scale turned upside down', () => ({ view: { ...START, ya: 4, yb: -300 }, bars })],
  ['the drawing moved', (k) => ({ view: START, bars, d: drawingOf(k, 3) })],
  ['older bars put in front', () => ({ view: { ...START, x0: START.x0 - 90 }, bars: prepended })],
  ['the drawing selected', () => ({ view: START, bars }), { ...OPTS, selectedId: 'x' }],
  ['the bars changed', () => ({ view: START, bars: barsOf(0, 120, 1, 2) })],
  [
    'a pan with a refit on a LOG scale',
    () => ({ from: LOG, view: { ...LOG, x0: LOG.x0 + 23, ya: -340, yb: 1890 }, bars }),
  ],
];

describe('placements kept between frames equal a fresh layout', () => {
  for (const [what, step, opts] of steps)
    it.each([...DRAWING_KINDS])(`after ${what}: %s`, (kind) => {
      const places = new Placements();
      const proj = new Projector(1);
      const first = drawingOf(kind);
      const o = opts ? { ...opts, selectedId: opts.selectedId && first.id } : OPTS;
      const next = step(kind);
      places.place([first], null, frameOf(bars, next.from ?? START), proj, OPTS);
      const d = next.d ?? first;
      const f = frameOf(next.bars, next.view);
      const got = places.place([d], null, f, proj, o);
      const want = placeOne(d, f, o);
      expect(got).toHaveLength(1);
      expectSame(geometry(got[0]), geometry(want), kind);
    });
});

describe('placements kept between frames follow the language', () => {
  it.each(['LongPosition', 'DateRange', 'InfoLine'] as const)(
    '%s: its labels are written again in the new language',
    (kind) => {
      const places = new Placements();
      const proj = new Projector(1);
      const d = drawingOf(kind);
      const o = { ...OPTS, selectedId: d.id };
      places.place([d], null, frameOf(bars, START), proj, o);
      const zh = { ...frameOf(bars, START), text: chartText('zh') };
      const got = places.place([d], null, zh, proj, o);
      expectSame(geometry(got[0]), geometry(placeOne(d, zh, o)), kind);
      const texts = got[0].prims.flatMap((p) => (p.t === 'text' ? [p.text] : []));
      expect(
        texts.some((x) => /[\u4e00-\u9fff]/.test(x)),
        texts.join(' | '),
      ).toBe(true);
    },
  );
});

describe('placements after a zoom equal a fresh layout', () => {
  // a zoom lays every drawing out again; the frames after it must not move what was noted
  // before it (laid out for another bar spacing)
  const ZOOMED: View = { ...START, bs: 6.5, x0: 12 };
  const after: Array<[string, Array<View & { bars?: number }>]> = [
    ['a pan', [{ ...ZOOMED, x0: ZOOMED.x0 - 41 }]],
    ['a pan with a refit', [{ ...ZOOMED, x0: ZOOMED.x0 + 17, ya: -3.6, yb: 930 }]],
    ['a zoom back and a pan', [START, { ...START, x0: START.x0 + 25 }]],
    ['the same view, then a pan', [ZOOMED, { ...ZOOMED, x0: ZOOMED.x0 - 8, yb: 1011 }]],
    [
      'pans with refits, then new bars',
      [
        { ...ZOOMED, x0: ZOOMED.x0 + 9, ya: -4.2, yb: 1040 },
        { ...ZOOMED, x0: ZOOMED.x0 + 21, ya: -3.9, yb: 985 },
        { ...ZOOMED, x0: ZOOMED.x0 - 14, ya: -3.9, yb: 985 },
        { ...ZOOMED, x0: ZOOMED.x0 - 14, ya: -3.9, yb: 985, bars: 2 },
      ],
    ],
  ];
  for (const [what, views] of after)
    it.each([...DRAWING_KINDS])(`a zoom, then ${what}: %s`, (kind) => {
      const places = new Placements();
      const proj = new Projector(1);
      const d = drawingOf(kind);
      places.place([d], null, frameOf(bars, START), proj, OPTS);
      places.place([d], null, frameOf(bars, { ...START, x0: START.x0 - 30 }), proj, OPTS);
      places.place([d], null, frameOf(bars, ZOOMED), proj, OPTS);
      for (const v of views) {
        const f = frameOf(v.bars ? barsOf(0, 120, 1, v.bars) : bars, v);
        const got = places.place([d], null, f, proj, OPTS);
        expect(got).toHaveLength(1);
        expectSame(geometry(got[0]), geometry(placeOne(d, f, OPTS)), kind);
      }
    });
});

describe('drawings moved off the plot', () => {
  // pans and refits that take the drawing far off each side of the plot; lines lengthened to
  // the plot's edges may still cross it from there
  const far: Array<[string, View]> = [
    ['left', { ...START, x0: START.x0 - 2600 }],
    ['right', { ...START, x0: START.x0 + 1500 }],
    ['up', { ...START, yb: START.yb - 1400 }],
    ['down', { ...START, yb: START.yb + 900 }],
    ['up and right, refitted', { x0: START.x0 + 1300, bs: 9, ya: -7.5, yb: 1900 }],
    ['down and left, refitted', { x0: START.x0 - 900, bs: 9, ya: -2.5, yb: 1450 }],
  ];
  const PLOT_REACH = { left: -12, top: -12, right: 1012, bottom: 612 };
  let left = 0;
  /** Places `d` in `v` with `places` and checks it against a first placement there. */
  const check = (places: Placements, d: ReturnType<typeof drawingOf>, v: View, what: string) => {
    const proj = new Projector(1);
    const f = frameOf(bars, v);
    const got = places.place([d], null, f, proj, OPTS);
    // what a first placement in this view shows (drawings whose bars are far off the plot
    // are left out by their bars alone)
    const fresh = new Placements().place([d], null, f, proj, OPTS);
    const want = placeOne(d, f, OPTS);
    if (got.length) {
      expectSame(geometry(got[0]), geometry(want), what);
      return;
    }
    if (!fresh.length) return;
    left += 1;
    const b = want.bounds;
    const meets =
      b.left <= PLOT_REACH.right &&
      b.right >= PLOT_REACH.left &&
      b.top <= PLOT_REACH.bottom &&
      b.bottom >= PLOT_REACH.top;
    expect(meets, `${what}: left out, yet its bounds meet the plot`).toBe(false);
  };
  it.each([...DRAWING_KINDS])('%s: left out only when it can be neither seen nor hit', (kind) => {
    const d = drawingOf(kind);
    for (const [where, v] of far) {
      const places = new Placements();
      places.place([d], null, frameOf(bars, START), new Projector(1), OPTS);
      check(places, d, v, `${kind} ${where}`);
      // panned back in steps (the price map kept), then back in view: each frame as a first
      // placement shows it, where a fresh layout puts it
      for (let step = 1; step <= 24; step++) {
        const x0 = v.x0 + ((START.x0 - v.x0) * step) / 24;
        check(places, d, { ...v, x0 }, `${kind} ${where}, back ${step} of 24`);
      }
      check(places, d, START, `${kind} ${where}, back in view`);
    }
  });
  it('leaves some out (the rays, forks and fans moved far away)', () => {
    expect(left).toBeGreaterThan(20);
  });
});

describe('one list placed frame after frame', () => {
  const ids = (pl: Placed[]) => pl.map((p) => p.d.id).sort();
  const kinds: DrawingKind[] = ['TrendLine', 'Rect', 'Ray', 'HLine', 'Fib', 'Text'];
  /** The drawings of `kinds`, the n-th 30 bars further along. */
  const listOf = () => kinds.map((kind, n) => ({ ...drawingOf(kind, 30 * n - 40), id: `d${n}` }));
  const fresh = (list: ReturnType<typeof listOf>, f: Frame, o = OPTS) =>
    new Placements().place(list, null, f, new Projector(1), o);

  it('shows what a first placement shows, whatever changed in the list or the options', () => {
    const places = new Placements();
    const proj = new Projector(1);
    const list = listOf();
    const same = (f: Frame, o = OPTS) => {
      const got = places.place(list, null, f, proj, o);
      expect(ids(got)).toEqual(ids(fresh(list, f, o)));
      return got;
    };
    same(frameOf(bars, START));
    // a pan that takes some out of reach and brings others in
    for (const x0 of [-400, -700, -1000, -400, START.x0]) same(frameOf(bars, { ...START, x0 }));
    // one drawing hidden, in place in the same list
    list[1] = { ...list[1], hidden: true };
    expect(ids(same(frameOf(bars, START)))).not.toContain('d1');
    // a drawing out of view, selected: kept (its handles are drawn)
    const far = frameOf(bars, { ...START, x0: -1200 });
    const selected = { ...OPTS, selectedId: 'd0' };
    expect(ids(same(far, selected))).toContain('d0');
    expect(ids(same(far))).not.toContain('d0');
    // a drawing shown on "1h" only, on "1m" and on "1h"
    list[2] = { ...list[2], visibleTimeframes: ['1h'] };
    expect(ids(same(frameOf(bars, START)))).not.toContain('d2');
    expect(ids(same(frameOf(bars, START), { ...OPTS, timeframe: '1h' }))).toContain('d2');
    // a longer list, then everything hidden
    list.push(...listOf().map((d) => ({ ...d, id: `${d.id}b` })));
    same(frameOf(bars, START));
    same(frameOf(bars, START), { ...OPTS, hideAll: true });
    expect(
      places.place(list, null, frameOf(bars, START), proj, { ...OPTS, hideAll: true }),
    ).toEqual([]);
  });
});

describe('drawings whose style puts something beside their points', () => {
  const variants: Array<[string, ReturnType<typeof drawingOf>]> = [
    [
      'a Rect with its text at the top',
      withStyle('Rect', { text: 'Zone', rectangle: { valign: 'top' } }),
    ],
    ['a Rect reaching right', withStyle('Rect', { rectangle: { extend: 'right' } })],
    ['a named TrendLine', { ...drawingOf('TrendLine'), name: 'Support' }],
    ['a Fib reaching right', withStyle('Fib', { fib: { extend: 'right' } })],
  ];
  it.each(variants)('%s after a pan with a refit', (_, d) => {
    const places = new Placements();
    const proj = new Projector(1);
    places.place([d], null, frameOf(bars, START), proj, OPTS);
    const f = frameOf(bars, { x0: START.x0 + 44, bs: 9, ya: -6, yb: 1300 });
    const [got] = places.place([d], null, f, proj, OPTS);
    expectSame(geometry(got), geometry(placeOne(d, f, OPTS)), d.kind);
  });
});

function withStyle(kind: DrawingKind, over: object) {
  const d = drawingOf(kind);
  return { ...d, style: { ...d.style, ...over } };
}

describe('what a frame lays out again', () => {
  /** Counts the layouts: each one asks the frame for the anchors' places on screen. */
  const counted = (bs: BarSource, v: View) => {
    const f = frameOf(bs, v);
    const calls = { n: 0 };
    const y = f.y;
    f.y = (p) => ((calls.n += 1), y(p));
    return { f, calls };
  };
  const cases: Array<[DrawingKind, boolean]> = [
    ['TrendLine', false],
    ['Rect', false],
    ['Ray', false],
    ['Pitchfork', false],
    ['GannFan', false],
    // lines over the bars in view and levels at the plot's edges follow the view
    ['AnchoredVWAP', true],
    ['HLine', true],
  ];
  it.each(cases)('a pan with a refit of a %s lays it out again: %s', (kind, again) => {
    const places = new Placements();
    const proj = new Projector(1);
    const d = drawingOf(kind);
    places.place([d], null, frameOf(bars, START), proj, OPTS);
    const { f, calls } = counted(bars, { x0: START.x0 - 20, bs: 9, ya: -4.5, yb: 1060 });
    places.place([d], null, f, proj, OPTS);
    // the view's own map is read a few times a frame; a layout reads every anchor's price
    expect(calls.n > 3).toBe(again);
  });

  it('moves a TrendLine on a LOG scale too', () => {
    const places = new Placements();
    const proj = new Projector(1);
    const d = drawingOf('TrendLine');
    places.place([d], null, frameOf(bars, LOG), proj, OPTS);
    const { f, calls } = counted(bars, { ...LOG, x0: LOG.x0 - 20, ya: -320, yb: 1800 });
    const [got] = places.place([d], null, f, proj, OPTS);
    expect(calls.n).toBeLessThanOrEqual(3);
    expectSame(geometry(got), geometry(placeOne(d, f, OPTS)), 'TrendLine');
  });

  it('keeps the record of an unchanged drawing in an unchanged view', () => {
    const places = new Placements();
    const proj = new Projector(1);
    const d = drawingOf('Fib');
    const f = frameOf(bars, START);
    const [a] = places.place([d], null, f, proj, OPTS);
    const prims = a.prims;
    const [b] = places.place([d], null, f, proj, OPTS);
    expect(b.prims).toBe(prims);
  });

  it('keeps a preview and the stored drawing of one id apart', () => {
    const places = new Placements();
    const proj = new Projector(1);
    const stored = drawingOf('TrendLine');
    const preview = drawingOf('TrendLine', 8);
    const f = frameOf(bars, START);
    places.place([stored, preview], null, f, proj, OPTS);
    const g = frameOf(bars, { ...START, x0: START.x0 + 13, ya: -4.4 });
    const got = places.place([stored, preview], null, g, proj, OPTS);
    expectSame(geometry(got[0]), geometry(placeOne(stored, g, OPTS)), 'stored');
    expectSame(geometry(got[1]), geometry(placeOne(preview, g, OPTS)), 'preview');
  });
});
