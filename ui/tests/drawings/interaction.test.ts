// Pointer input without a canvas: a frame where bar i sits at x = 10 i and price p at
// y = 600 − 2 p, so every placement can be checked by hand.

import { describe, expect, it } from 'vitest';
import type { BarSource } from '../../src/chart/drawings/frame';
import { handlesOf } from '../../src/chart/drawings/handles';
import { hitTest } from '../../src/chart/drawings/hit';
import { DrawingInteraction, FREEHAND_MAX_POINTS } from '../../src/chart/drawings/interaction';
import { KINDS } from '../../src/chart/drawings/kinds';
import { DRAWING_KINDS } from '../../src/chart/drawings/model';
import { Projector } from '../../src/chart/drawings/projection';
import { drawing, linearFrame, managerFixture, placeFresh } from './fixtures';

const N = 100;
const times = Float64Array.from({ length: N }, (_, i) => i * 60000);
const bars: BarSource = {
  length: N,
  time: (i) => times[i],
  open: (i) => 100 + (i % 5),
  high: (i) => 103 + (i % 5),
  low: (i) => 98 + (i % 5),
  close: (i) => 101 + (i % 5),
  volume: () => 1000,
};
const frame = linearFrame(bars);

function setup(opts: { keepDrawing?: boolean } = {}) {
  const f = managerFixture();
  const { m } = f;
  const o = () => ({
    timeframe: '1h',
    hideAll: false,
    selectedId: m.getState().selectedId,
    hoveredId: null,
    draftId: null,
  });
  const ia: DrawingInteraction = new DrawingInteraction(m, {
    frame: () => frame,
    projector: () => new Projector(1),
    placed: () => placeFresh(m.drawings, ia.draftDrawing(), frame, new Projector(1), o()),
    pointAt: (x, y) => ({ index: Math.round(x / 10), price: (600 - y) / 2 }),
    inMainPlot: (x, y) => x >= 0 && x <= 1000 && y >= 0 && y <= 600,
    scaleMode: () => 'LINEAR',
    invalidate: () => {},
  });
  m.attachPointer(ia);
  if (opts.keepDrawing) m.setKeepDrawing(true);
  const click = (x: number, y: number, shift = false) => {
    m.pointerDown(x, y, { shift });
    m.pointerUp(x, y, {});
  };
  return { ...f, ia, click };
}

describe('creating drawings', () => {
  it('two clicks store a TrendLine and the tool returns to the pointer', () => {
    const { m, click, persisted } = setup();
    m.setActiveTool('TrendLine');
    click(100, 400);
    m.pointerMove(200, 300);
    expect(m.drawings).toHaveLength(0);
    click(200, 300);
    expect(m.drawings).toHaveLength(1);
    expect(m.drawings[0]).toMatchObject({
      kind: 'TrendLine',
      revision: 1,
      anchors: [
        { utcMs: 10 * 60000, price: 100 },
        { utcMs: 20 * 60000, price: 150 },
      ],
    });
    expect(persisted).toHaveLength(1);
    expect(m.activeTool).toBeNull();
  });

  it('ignores a second click on the first anchor, within 2 px of it, or a Channel at its time', () => {
    for (const [kind, second] of [
      ['TrendLine', [100, 400]],
      ['TrendLine', [101, 401]],
      ['Channel', [100, 300]],
    ] as const) {
      const { m, click } = setup();
      m.setActiveTool(kind);
      click(100, 400);
      click(second[0], second[1]);
      expect(m.getState().drafting).toBe(true);
      expect(m.drawings).toHaveLength(0);
    }
  });

  it('creates every kind from its tool', () => {
    for (const kind of DRAWING_KINDS) {
      const { m, click } = setup();
      m.setActiveTool(kind);
      const spec = KINDS[kind];
      if (spec.freehand) {
        m.pointerDown(100, 300);
        for (let x = 110; x < 300; x += 10) m.pointerMove(x, 300 - x / 10);
        m.pointerUp(300, 270);
      } else {
        for (let k = 0; k < Math.max(spec.anchors, 2) && m.drawings.length === 0; k++)
          click(100 + 60 * k, 300 - ((k % 2) * 40 + k * 5));
        if (spec.openEnded) m.finishPath();
      }
      expect(
        m.drawings.map((d) => d.kind),
        kind,
      ).toEqual([kind]);
      const d = m.drawings[0];
      expect(d.anchors.length).toBeGreaterThanOrEqual(
        spec.openEnded || spec.freehand ? 2 : spec.anchors === 1 ? 1 : spec.anchors,
      );
    }
  });

  it('places a position at once with its target on the profit side, F bars later', () => {
    const { m, click } = setup();
    m.setActiveTool('LongPosition');
    click(200, 400); // entry 100 at bar 20
    const [e, t, s] = m.drawings[0].anchors;
    // K = 0.11 × (span between 15 % and 85 % of 600 px = 420 px = 210 price)
    expect(e.price).toBe(100);
    expect(t.price).toBeCloseTo(100 + 2 * 0.11 * 210, 9);
    expect(s.price).toBeCloseTo(100 - 0.11 * 210, 9);
    expect(t.utcMs).toBe((20 + 14) * 60000);
    expect(s.utcMs).toBe(t.utcMs);
  });

  it('a freehand stroke keeps at most 200 points and needs more than a dot', () => {
    const { m } = setup({ keepDrawing: true });
    m.setActiveTool('Brush');
    m.pointerDown(0, 300);
    for (let x = 0; x < 3000; x += 6) m.pointerMove(x % 1000, 300 + (x % 7));
    m.pointerUp(0, 300);
    expect(m.drawings[0].anchors.length).toBe(FREEHAND_MAX_POINTS);
    m.pointerDown(500, 300);
    m.pointerUp(500, 300);
    expect(m.drawings).toHaveLength(1);
  });

  it('a Polyline with four points closes on its first point', () => {
    const { m, click } = setup();
    m.setActiveTool('Polyline');
    for (const [x, y] of [
      [100, 300],
      [200, 250],
      [300, 320],
      [250, 400],
      [103, 303],
    ])
      click(x, y);
    const a = m.drawings[0].anchors;
    expect(a).toHaveLength(5);
    expect(a[4]).toEqual(a[0]);
  });

  it('Shift holds a line horizontal', () => {
    const { m, click } = setup();
    m.setActiveTool('TrendLine');
    click(100, 400);
    click(300, 395, true);
    const [a0, a1] = m.drawings[0].anchors;
    expect(a1.price).toBe(a0.price);
  });
});

describe('editing by pointer', () => {
  const long = () =>
    drawing('p', {
      kind: 'LongPosition',
      anchors: [
        { utcMs: 20 * 60000, price: 100 },
        { utcMs: 40 * 60000, price: 120 },
        { utcMs: 40 * 60000, price: 90 },
      ],
    });

  it('holds a position target on the profit side and moves target and stop times together', () => {
    const { m } = setup();
    m.loadDrawings([long()]);
    // the target handle at bar 40, price 120 → (400, 360)
    m.pointerDown(400, 360);
    m.pointerMove(450, 380); // price 110: allowed
    m.pointerMove(450, 440); // price 80: below the entry, held
    m.pointerUp(450, 440);
    const [e, t, s] = m.drawings[0].anchors;
    expect(e.price).toBe(100);
    expect(t.price).toBe(110);
    expect(t.utcMs).toBe(45 * 60000);
    expect(s.utcMs).toBe(45 * 60000);
    expect(m.getState().history.undoLabel).toBe('Resize LongPosition');
  });

  it('a Rect has eight handles, edges move one side only', () => {
    const rect = drawing('r', {
      kind: 'Rect',
      anchors: [
        { utcMs: 10 * 60000, price: 150 },
        { utcMs: 30 * 60000, price: 100 },
      ],
    });
    const hs = handlesOf(rect, [
      { x: 100, y: 300 },
      { x: 300, y: 400 },
    ]);
    expect(hs.map((h) => h.key)).toEqual(['a0', 'a1', 'c01', 'c10', 'tx0', 'tx1', 'py0', 'py1']);
    const { m } = setup();
    m.loadDrawings([rect]);
    m.select('r');
    // the right time edge at (300, 350): drag it to bar 35
    m.pointerDown(300, 350);
    m.pointerMove(350, 200);
    m.pointerUp(350, 200);
    expect(m.drawings[0].anchors).toEqual([
      { utcMs: 10 * 60000, price: 150 },
      { utcMs: 35 * 60000, price: 100 },
    ]);
  });

  it('moves a body by whole bars and the price step, as one history step', () => {
    const { m } = setup();
    m.loadDrawings([
      drawing('a', {
        anchors: [
          { utcMs: 10 * 60000, price: 100 },
          { utcMs: 30 * 60000, price: 120 },
        ],
      }),
    ]);
    m.pointerDown(200, 380); // on the line at bar 20, price 110
    m.pointerMove(233, 360);
    m.pointerUp(233, 360);
    expect(m.drawings[0].anchors).toEqual([
      { utcMs: 13 * 60000, price: 110 },
      { utcMs: 33 * 60000, price: 130 },
    ]);
    expect(m.getState().history.undoLabel).toBe('Move TrendLine');
    m.undo();
    expect(m.drawings[0].anchors[0]).toEqual({ utcMs: 10 * 60000, price: 100 });
  });

  it('locked drawings only select; erase mode deletes unlocked ones', () => {
    const { m } = setup();
    m.loadDrawings([
      drawing('a', {
        locked: true,
        anchors: [
          { utcMs: 10 * 60000, price: 100 },
          { utcMs: 30 * 60000, price: 100 },
        ],
      }),
    ]);
    m.pointerDown(200, 400);
    m.pointerMove(300, 300);
    m.pointerUp(300, 300);
    expect(m.getState().selectedId).toBe('a');
    expect(m.drawings[0].anchors[0].price).toBe(100);
    m.setEraseMode(true);
    m.pointerDown(200, 400);
    expect(m.drawings).toHaveLength(1);
    m.update('a', { locked: false });
    m.pointerDown(200, 400);
    expect(m.drawings).toHaveLength(0);
  });
});

describe('hit testing', () => {
  const line = drawing('l', {
    anchors: [
      { utcMs: 0, price: 100 },
      { utcMs: 50 * 60000, price: 100 },
    ],
  });
  const above = drawing('u', {
    anchors: [
      { utcMs: 0, price: 103 },
      { utcMs: 50 * 60000, price: 103 },
    ],
  });
  const placed = (list = [line, above], timeframe = '1h') =>
    placeFresh(list, null, frame, new Projector(1), {
      timeframe,
      hideAll: false,
      selectedId: null,
      hoveredId: null,
      draftId: null,
    });
  const cases: Array<[string, [number, number], string | null, string | null]> = [
    ['on the line', [250, 400], 'l', null],
    ['5 px off wins at once', [250, 405], 'l', null],
    ['6 px off, within 6.5', [250, 406], 'l', null],
    ['7 px off misses', [250, 407], null, null],
    ['a handle within 8.5 px wins over the body', [6, 405], 'l', 'a0'],
    ['the topmost body within 5.5 px wins', [250, 397], 'u', null],
  ];
  it.each(cases)('%s', (_, [x, y], id, handle) => {
    const hit = hitTest(placed(), { x, y }, null, true);
    expect(hit?.id ?? null).toBe(id);
    if (id) expect(hit?.handle).toBe(handle);
  });

  it('a "1h"-only drawing is neither placed nor hit on "15m"', () => {
    const only1h = { ...line, visibleTimeframes: ['1h'] };
    expect(placed([only1h], '15m')).toHaveLength(0);
    expect(hitTest(placed([only1h], '15m'), { x: 250, y: 400 }, null, true)).toBeNull();
    expect(hitTest(placed([only1h], '1h'), { x: 250, y: 400 }, null, true)?.id).toBe('l');
  });

  it('only a vertical line is hit outside the main plot', () => {
    const v = drawing('v', { kind: 'VLine', anchors: [{ utcMs: 20 * 60000, price: 100 }] });
    const list = placed([line, v]);
    expect(hitTest(list, { x: 200, y: 700 }, null, false)?.id).toBe('v');
    expect(hitTest(list, { x: 250, y: 400 }, null, false)).toBeNull();
  });
});
