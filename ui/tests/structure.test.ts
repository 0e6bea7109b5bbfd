import { describe, expect, it } from 'vitest';
import {
  computeFvg,
  computeSmc,
  type FvgMitigation,
  type FvgOptions,
  type StructureBars,
} from '../src/chart/structure';
import { computeOverlay } from '../src/chart/structureOverlay';

/** Bars from [high, low, close] rows. */
const bars = (rows: Array<[number, number, number]>): StructureBars => ({
  length: rows.length,
  highs: rows.map((r) => r[0]),
  lows: rows.map((r) => r[1]),
  closes: rows.map((r) => r[2]),
});

const FVG: FvgOptions = { minGapPct: 0, mitigation: 'fill', showMitigated: false, maxZones: 12 };

// A bullish gap between bar 0's high (10) and bar 2's low (11): 9.5 % of its midpoint.
const BULL_GAP: Array<[number, number, number]> = [
  [10, 9, 9.5],
  [12, 10, 11.5],
  [13, 11, 12.5],
];
// A bearish gap between bar 0's low (20) and bar 2's high (19).
const BEAR_GAP: Array<[number, number, number]> = [
  [21, 20, 20.5],
  [20, 18, 18.5],
  [19, 17, 17.5],
];

describe('fair-value gaps', () => {
  it('draws a gap only when it is at least the minimum percent of its midpoint', () => {
    expect(computeFvg(bars(BULL_GAP), FVG)).toEqual([
      { bull: true, top: 11, bottom: 10, start: 1, end: -1 },
    ]);
    expect(computeFvg(bars(BULL_GAP), { ...FVG, minGapPct: 9.5 })).toHaveLength(1);
    expect(computeFvg(bars(BULL_GAP), { ...FVG, minGapPct: 9.6 })).toEqual([]);
    expect(computeFvg(bars(BEAR_GAP), FVG)).toEqual([
      { bull: false, top: 20, bottom: 19, start: 1, end: -1 },
    ]);
    // Touching bars leave no gap.
    expect(
      computeFvg(
        bars([
          [10, 9, 9.5],
          [11, 10, 10.5],
          [12, 10, 11],
        ]),
        FVG,
      ),
    ).toEqual([]);
  });

  it('mitigates by the chosen mode', () => {
    // [mode, the fourth bar, whether it mitigates the bullish gap 10..11]
    const bull: Array<[FvgMitigation, [number, number, number], boolean]> = [
      ['touch', [12.5, 10.8, 12], true],
      ['fill', [12.5, 10.8, 12], false],
      ['fill', [12, 9.9, 11], true],
      ['close', [12, 9.9, 11], false],
      ['close', [12, 9.5, 10], true],
    ];
    for (const [mitigation, bar, gone] of bull) {
      const zones = computeFvg(bars([...BULL_GAP, bar]), { ...FVG, mitigation });
      expect(zones.length, `${mitigation} ${bar}`).toBe(gone ? 0 : 1);
      const shown = computeFvg(bars([...BULL_GAP, bar]), {
        ...FVG,
        mitigation,
        showMitigated: true,
      });
      expect(shown[0].end, `${mitigation} ${bar} shown`).toBe(gone ? 3 : -1);
    }
    const bear: Array<[FvgMitigation, [number, number, number], boolean]> = [
      ['touch', [19.2, 17, 18], true],
      ['fill', [19.2, 17, 18], false],
      ['fill', [20, 18, 19.5], true],
      ['close', [20, 18, 19.5], false],
      ['close', [20.5, 18, 20], true],
    ];
    for (const [mitigation, bar, gone] of bear)
      expect(computeFvg(bars([...BEAR_GAP, bar]), { ...FVG, mitigation }).length).toBe(
        gone ? 0 : 1,
      );
  });

  it('keeps the newest open zones, and as many mitigated ones before them', () => {
    // A staircase: every third bar gaps up over the one two before it.
    const rows: Array<[number, number, number]> = [];
    for (let k = 0; k < 30; k += 1) rows.push([10 + k * 2 + 1, 10 + k * 2, 10 + k * 2 + 0.5]);
    const all = computeFvg(bars(rows), { ...FVG, maxZones: 100 });
    expect(all.length).toBeGreaterThan(5);
    const newest = computeFvg(bars(rows), { ...FVG, maxZones: 3 });
    expect(newest).toEqual(all.slice(-3));
    // A drop through every gap mitigates them all.
    const fallen = bars([...rows, [80, 1, 2]]);
    expect(computeFvg(fallen, FVG)).toEqual([]);
    const kept = computeFvg(fallen, { ...FVG, showMitigated: true, maxZones: 3 });
    expect(kept.map((z) => z.start)).toEqual(all.slice(-3).map((z) => z.start));
    expect(kept.every((z) => z.end === rows.length)).toBe(true);
  });

  it('skips bars without finite prices', () => {
    const rows: Array<[number, number, number]> = [...BULL_GAP, [NaN, NaN, NaN], [12, 9, 9.5]];
    expect(computeFvg(bars(rows), FVG)).toEqual([]);
    expect(
      computeFvg(
        bars([
          [10, 9, 9.5],
          [NaN, 1, 1],
          [13, 11, 12],
        ]),
        FVG,
      ),
    ).toHaveLength(1);
  });
});

// Swing length 2: a swing high at bar 2 (14), a swing low at bar 4 (8), a close above 14 at bar 7
// and a higher swing high at bar 8 (15.5) confirmed at bar 10, where the close falls below 8.
const SMC_BARS: Array<[number, number, number]> = [
  [10, 9, 9.5],
  [11, 10, 10.5],
  [14, 12, 13],
  [12, 10, 11],
  [11, 8, 9],
  [12, 9, 11.5],
  [13, 10, 12.5],
  [15, 12, 14.8],
  [15.5, 13, 15],
  [14, 11, 12],
  [12, 7, 7.5],
];
const SMC = { swingLength: 2, orderBlocks: true, obMitigation: 'wick' as const, maxOrderBlocks: 6 };

describe('smart-money structure', () => {
  it('labels swings and tells CHoCH from BOS', () => {
    const r = computeSmc(bars(SMC_BARS), SMC);
    expect(r.swings.map((s) => [s.index, s.label])).toEqual([
      [2, 'SH'],
      [4, 'SL'],
      [8, 'HH'],
    ]);
    expect(r.breaks).toEqual([
      { bull: true, kind: 'BOS', from: 2, to: 7, price: 14 },
      { bull: false, kind: 'CHoCH', from: 4, to: 10, price: 8 },
    ]);
    // The bullish block (bar 4) fell with bar 10; the bearish one is the highest high since the low.
    expect(r.blocks).toEqual([{ bull: false, index: 8, top: 15.5, bottom: 13 }]);
    // A second bullish break after a bullish one stays a BOS.
    const again = computeSmc(
      bars([...SMC_BARS.slice(0, 9), [15, 14, 14.5], [14.8, 14.2, 14.4], [17, 15, 16.9]]),
      SMC,
    );
    expect(again.breaks.map((b) => [b.kind, b.bull, b.from])).toEqual([
      ['BOS', true, 2],
      ['BOS', true, 8],
    ]);
    expect(computeSmc(bars(SMC_BARS.slice(0, 4)), SMC)).toEqual({
      swings: [],
      breaks: [],
      blocks: [],
    });
  });

  it('removes an order block by the wick or by the close', () => {
    // Bar 10 dips to 7.9 under the bullish block (bottom 8) but closes above it.
    const rows: Array<[number, number, number]> = [...SMC_BARS.slice(0, 10), [12, 7.9, 8.2]];
    expect(computeSmc(bars(rows), SMC).blocks).toEqual([]);
    expect(computeSmc(bars(rows), { ...SMC, obMitigation: 'close' }).blocks).toEqual([
      { bull: true, index: 4, top: 11, bottom: 8 },
    ]);
    expect(computeSmc(bars(rows), { ...SMC, orderBlocks: false }).blocks).toEqual([]);
    // Its own confirming bar never removes it.
    const confirm: Array<[number, number, number]> = [...SMC_BARS.slice(0, 7), [15, 7, 14.8]];
    expect(computeSmc(bars(confirm), SMC).blocks.map((b) => b.index)).toEqual([7]);
  });

  it('reads its parameters with their defaults and clamps', () => {
    const overlay = (params: Record<string, unknown>) =>
      computeOverlay(
        {
          instanceId: 'x',
          kind: 'SMC',
          params,
          visible: true,
          showLabels: true,
          bull: null,
          bear: null,
        },
        bars(SMC_BARS),
      );
    // swingLength below 2 is 2; "false" as text switches order blocks off.
    expect(overlay({ swingLength: 1 }).smc?.swings).toHaveLength(3);
    expect(overlay({ swingLength: 2, showOrderBlocks: 'false' }).smc?.blocks).toEqual([]);
    expect(overlay({ swingLength: 2, showSwings: false }).swings).toBe(false);
  });
});
