// Re-projection of anchor prices: by the core's native scale (raw segments, back-adjusted
// prices, forward quotes, the price grid) and by a plain adjustment factor.

import { describe, expect, it } from 'vitest';
import type {
  DrawingObject,
  LogicalAnchor,
  NativeDrawingScale,
} from '../../src/chart/drawings/model';
import { Projector, rawBasisAt } from '../../src/chart/drawings/projection';

const SPLIT = 1_000_000;
/** A 2:1 split at SPLIT: unadjusted prices halve; forward (QFQ) shows every bar halved. */
const scale = (over: Partial<NativeDrawingScale> = {}): NativeDrawingScale => ({
  through: 5_000_000,
  basis: null,
  forward: { scale: 0.5, offset: 0 },
  forwardQuotes: [],
  raw: [
    { from: 0, scale: 1, offset: 0 },
    { from: SPLIT, scale: 0.5, offset: 0 },
  ],
  precision: 2,
  ...over,
});
const QFQ = { scale: 0.5, offset: 0 };
const HFQ = { scale: 1, offset: 0 };

const drawing = (anchors: LogicalAnchor[], over: Partial<DrawingObject> = {}): DrawingObject => ({
  id: 'd',
  symbolId: 'CN:SSE:600000',
  kind: 'TrendLine',
  anchors,
  scaleMode: 'LINEAR',
  visibleTimeframes: [],
  style: { color: '#fff', lineWidth: 1 },
  locked: false,
  hidden: false,
  revision: 1,
  ...over,
});

describe('re-projection by the native scale', () => {
  const cases: Array<[string, DrawingObject, NativeDrawingScale, number]> = [
    [
      'unadjusted anchor before the split, shown forward',
      drawing([{ utcMs: 500, price: 100 }]),
      scale({ basis: QFQ }),
      50,
    ],
    [
      'unadjusted anchor after the split, shown back-adjusted',
      drawing([{ utcMs: SPLIT + 5, price: 50 }]),
      scale({ basis: HFQ }),
      100,
    ],
    [
      'unadjusted anchor shown unadjusted keeps its price',
      drawing([{ utcMs: SPLIT + 5, price: 50 }]),
      scale(),
      50,
    ],
    [
      'raw segment before the first one is the first',
      drawing([{ utcMs: -5, price: 40 }]),
      scale({ basis: QFQ }),
      20,
    ],
    [
      'a stored hfqPrice wins',
      drawing([{ utcMs: 500, price: 999, hfqPrice: 80 }]),
      scale({ basis: HFQ }),
      80,
    ],
    [
      'a forward-basis anchor goes through its basis',
      drawing([{ utcMs: SPLIT + 5, price: 25 }], { nativeBasis: QFQ }),
      scale({ basis: HFQ }),
      50,
    ],
    [
      'an exact forward quote of the day gives the back-adjusted price',
      drawing([{ utcMs: SPLIT + 3600_000, price: 10 }], {
        nativeBasis: { scale: 0.3333333, offset: 0 },
      }),
      scale({ basis: HFQ, forwardQuotes: [[SPLIT, [[10, 30.01]]]] }),
      30.01,
    ],
    [
      'a quote of another day is not used',
      drawing([{ utcMs: SPLIT + 86_400_000, price: 10 }], {
        nativeBasis: { scale: 0.3333333, offset: 0 },
      }),
      scale({ basis: HFQ, forwardQuotes: [[SPLIT, [[10, 30.01]]]] }),
      30,
    ],
    [
      'an on-grid price snaps to the grid',
      drawing([{ utcMs: 500, price: 0, hfqPrice: 100 }]),
      scale({ basis: { scale: 0.5, offset: 0.003 } }),
      50.0,
    ],
    [
      'an off-grid price is not snapped',
      drawing([{ utcMs: 500, price: 0, hfqPrice: 100.001 }]),
      scale({ basis: { scale: 0.5, offset: 0.003 } }),
      50.0035,
    ],
    [
      'shown in the forward basis, a quoted price is the quote',
      drawing([{ utcMs: SPLIT + 10, price: 0, hfqPrice: 24.68 }]),
      scale({
        basis: { scale: 0.5, offset: 0.01 },
        forward: { scale: 0.5, offset: 0.01 },
        forwardQuotes: [[SPLIT, [[12.34, 24.68]]]],
      }),
      12.34,
    ],
  ];
  it.each(cases)('%s', (_, d, s, want) => {
    expect(new Projector(s).price(d, d.anchors[0])).toBeCloseTo(want, 9);
  });

  it('finds the segment in force by binary search', () => {
    const raw = Array.from({ length: 50 }, (_, i) => ({ from: i * 100, scale: i + 1, offset: 0 }));
    expect(rawBasisAt(raw, 0).scale).toBe(1);
    expect(rawBasisAt(raw, 99).scale).toBe(1);
    expect(rawBasisAt(raw, 100).scale).toBe(2);
    expect(rawBasisAt(raw, 4999).scale).toBe(50);
    expect(rawBasisAt(raw, 1e12).scale).toBe(50);
  });

  it('a shown price maps back to an anchor that shows at that price', () => {
    const p = new Projector(scale({ basis: QFQ }));
    const d = drawing([]);
    for (const t of [500, SPLIT + 5]) {
      const a = p.anchor(d, t, 42.5);
      expect(p.price(d, a)).toBeCloseTo(42.5, 9);
      expect(new Projector(scale({ basis: HFQ })).price(d, a)).toBeCloseTo(85, 9);
    }
  });
});

describe('re-projection by an adjustment factor', () => {
  const cases: Array<[string, number | undefined, number, number]> = [
    ['drawn at 1, shown at 0.5', 1, 0.5, 50],
    ['without a baseline the factor is the current one', undefined, 2, 200],
    ['drawn and shown alike', 0.5, 0.5, 100],
    ['a zero factor counts as 1', 1, 0, 100],
  ];
  it.each(cases)('%s', (_, baseline, current, want) => {
    const d = drawing([{ utcMs: 1, price: 100 }], { adjBaseline: baseline });
    const p = new Projector(current);
    expect(p.price(d, d.anchors[0])).toBeCloseTo(want, 12);
    expect(p.anchor(d, 1, want).price).toBeCloseTo(100, 12);
  });
});

describe('a drawing placed on a plain-factor chart, under the dated scale', () => {
  // US-style bases built from one 2:1 split: no offsets, the forward basis is the QFQ factor.
  const before = { utcMs: 500, price: 0 };
  const after = { utcMs: SPLIT + 5, price: 0 };
  const at = (a: LogicalAnchor, price: number): LogicalAnchor => ({ ...a, price });
  const cases: Array<[string, number, [number, number], NativeDrawingScale, [number, number]]> = [
    // Placed unadjusted (factor 1): each price is its own bar's, so both candles are kept.
    ['placed unadjusted, shown unadjusted', 1, [100, 50], scale(), [100, 50]],
    ['placed unadjusted, shown forward', 1, [100, 50], scale({ basis: QFQ }), [50, 50]],
    ['placed unadjusted, shown back-adjusted', 1, [100, 50], scale({ basis: HFQ }), [100, 100]],
    // Placed forward-adjusted (factor 0.5): the prices are the back-adjusted ones halved.
    ['placed forward, shown forward', 0.5, [50, 50], scale({ basis: QFQ }), [50, 50]],
    ['placed forward, shown unadjusted', 0.5, [50, 50], scale(), [100, 50]],
    ['placed forward, shown back-adjusted', 0.5, [50, 50], scale({ basis: HFQ }), [100, 100]],
  ];
  it.each(cases)('%s', (_, baseline, prices, s, want) => {
    const d = drawing([at(before, prices[0]), at(after, prices[1])], {
      symbolId: 'US:NASDAQ:AAPL',
      adjBaseline: baseline,
      nativeBasis: { scale: 1, offset: 0 },
    });
    const p = new Projector(s);
    expect(d.anchors.map((a) => p.price(d, a))).toEqual(
      want.map((w) => expect.closeTo(w, 9) as unknown as number),
    );
  });

  it('a moved anchor keeps the drawing in its own basis', () => {
    const d = drawing([at(before, 100), at(after, 50)], {
      adjBaseline: 1,
      nativeBasis: { scale: 1, offset: 0 },
    });
    const forward = new Projector(scale({ basis: QFQ }));
    const moved = { ...d, anchors: [d.anchors[0], forward.anchor(d, after.utcMs, 30)] };
    expect(forward.price(moved, moved.anchors[1])).toBeCloseTo(30, 9);
    expect(new Projector(scale()).price(moved, moved.anchors[1])).toBeCloseTo(30, 9);
    expect(new Projector(scale({ basis: HFQ })).price(moved, moved.anchors[1])).toBeCloseTo(60, 9);
    // the anchor that did not move is still read by the drawing's factor
    expect(new Projector(scale({ basis: HFQ })).price(moved, moved.anchors[0])).toBeCloseTo(100, 9);
  });

  it('a drawing without a factor keeps its native basis', () => {
    const d = drawing([at(after, 25)], { nativeBasis: QFQ });
    expect(new Projector(scale({ basis: HFQ })).price(d, d.anchors[0])).toBeCloseTo(50, 9);
  });
});
