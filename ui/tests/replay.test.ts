import { describe, expect, it } from 'vitest';
import {
  NO_TRADES,
  paperFlat,
  paperOpen,
  paperSummary,
  replayCut,
  type PaperTrades,
} from '../src/chart/replay';
import type { ColumnarBars } from '../src/packets/packets';

const MIN = 60_000;

/** Bars every `step` ms from 0; bar i has open 10 + i, high open + 2, low open − 1, close open + 1, volume i + 1. */
function bars(count: number, step: number): ColumnarBars {
  const f = (g: (i: number) => number) => Float64Array.from({ length: count }, (_, i) => g(i));
  return {
    count,
    timestamps: f((i) => i * step),
    opens: f((i) => 10 + i),
    highs: f((i) => 12 + i),
    lows: f((i) => 9 + i),
    closes: f((i) => 11 + i),
    volumes: f((i) => i + 1),
  };
}

describe('replay cut-off', () => {
  const oneMin = bars(20, MIN);
  const fiveMin = bars(4, 5 * MIN);

  it('shows whole bars up to the cut-off and builds the partial bar of a longer timeframe', () => {
    const cases: Array<[string, ColumnarBars, number, boolean, ReturnType<typeof replayCut>]> = [
      ['same timeframe', oneMin, 7, true, { count: 7, partial: null }],
      [
        'a 5m bar reaching past minute 2, same symbol',
        fiveMin,
        3,
        true,
        { count: 0, partial: { time: 0, open: 10, high: 14, low: 9, close: 13, volume: 6 } },
      ],
      [
        'the second 5m bar from minutes 5 to 7',
        fiveMin,
        8,
        true,
        {
          count: 1,
          partial: { time: 5 * MIN, open: 15, high: 19, low: 14, close: 18, volume: 21 },
        },
      ],
      [
        'a 5m bar reaching past the cut-off, other symbol',
        fiveMin,
        8,
        false,
        { count: 1, partial: null },
      ],
      ['a 5m bar that closes with the cut-off', fiveMin, 10, true, { count: 2, partial: null }],
      ['nothing picked', fiveMin, 0, true, { count: 0, partial: null }],
    ];
    for (const [name, pane, shown, same, expected] of cases)
      expect(replayCut(pane, oneMin, shown, same), name).toEqual(expected);
  });

  it('ends a pane before the cut-off when its bars all start later', () => {
    const late = {
      ...bars(3, MIN),
      timestamps: Float64Array.from([50, 51, 52].map((i) => i * MIN)),
    };
    expect(replayCut(late, oneMin, 5, true)).toEqual({ count: 0, partial: null });
  });
});

describe('paper trading', () => {
  it('closes an opposite position first, sums realised and open returns, and counts wins', () => {
    let t: PaperTrades = NO_TRADES;
    t = paperOpen(t, 1, 100);
    expect(paperSummary(t, 105)).toEqual({ totalPct: 5, winRate: null, trades: 0 });
    t = paperOpen(t, 1, 120);
    expect(t.position).toEqual({ side: 1, entry: 100 });
    t = paperOpen(t, -1, 110);
    expect(t.closed).toEqual([10]);
    expect(t.position).toEqual({ side: -1, entry: 110 });
    t = paperFlat(t, 121);
    expect(t.closed[1]).toBeCloseTo(-10, 9);
    expect(t.position).toBeNull();
    expect(paperFlat(t, 50)).toBe(t);
    const s = paperSummary(t, 1);
    expect(s.totalPct).toBeCloseTo(0, 9);
    expect([s.winRate, s.trades]).toEqual([50, 2]);
    expect(paperOpen(t, 1, 0)).toBe(t);
  });
});
