import { describe, expect, it } from 'vitest';
import {
  computeFvg,
  computeSmc,
  type FvgMitigation,
  type FvgOptions,
  type SmcOptions,
  type StructureBars,
} from '../src/chart/structure';
import { StructureOverlayPlugin, computeOverlay } from '../src/chart/structureOverlay';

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

// Both overlays against a plain reading of their rules, bar by bar, on random walks with ties
// (prices on a 0.5 grid) and bars without prices.
describe('the overlays against their rules, bar by bar', () => {
  const walk = (n: number, seed: number): StructureBars => {
    let s = seed;
    const rand = () => (s = (s * 1103515245 + 12345) >>> 0) / 4294967296;
    const highs: number[] = [];
    const lows: number[] = [];
    const closes: number[] = [];
    let p = 100;
    for (let i = 0; i < n; i += 1) {
      const o = p;
      p = Math.max(5, p + Math.round((rand() - 0.5) * 8) / 2);
      if (rand() < 0.03) {
        highs.push(NaN);
        lows.push(NaN);
        closes.push(NaN);
        continue;
      }
      highs.push(Math.max(o, p) + Math.round(rand() * 3) / 2);
      lows.push(Math.min(o, p) - Math.round(rand() * 3) / 2);
      closes.push(p);
    }
    return { length: n, highs, lows, closes };
  };
  const finiteBar = (b: StructureBars, i: number) =>
    Number.isFinite(b.highs[i]) && Number.isFinite(b.lows[i]) && Number.isFinite(b.closes[i]);

  const fvgByRules = (b: StructureBars, opt: FvgOptions) => {
    const { highs: H, lows: L, closes: C } = b;
    let open: Array<{ bull: boolean; top: number; bottom: number; start: number; end: number }> =
      [];
    const done: typeof open = [];
    for (let i = 0; i < b.length; i += 1) {
      if (!finiteBar(b, i)) continue;
      open = open.filter((z) => {
        const gone = z.bull
          ? opt.mitigation === 'close'
            ? C[i] <= z.bottom
            : L[i] <= (opt.mitigation === 'touch' ? z.top : z.bottom)
          : opt.mitigation === 'close'
            ? C[i] >= z.top
            : H[i] >= (opt.mitigation === 'touch' ? z.bottom : z.top);
        if (gone) done.push({ ...z, end: i });
        return !gone;
      });
      if (i < 2 || !finiteBar(b, i - 2)) continue;
      const add = (bull: boolean, bottom: number, top: number) => {
        if (((top - bottom) / ((top + bottom) / 2)) * 100 >= opt.minGapPct)
          open.push({ bull, top, bottom, start: i - 1, end: -1 });
      };
      if (L[i] > H[i - 2]) add(true, H[i - 2], L[i]);
      else if (H[i] < L[i - 2]) add(false, H[i], L[i - 2]);
    }
    const max = opt.maxZones;
    const shown = opt.showMitigated ? done.sort((a, z) => a.start - z.start).slice(-max) : [];
    return [...shown, ...open.slice(-max)];
  };

  it('finds the same gaps as the rules read bar by bar', () => {
    for (const seed of [1, 2, 3, 4, 5])
      for (const mitigation of ['fill', 'close', 'touch'] as const)
        for (const showMitigated of [false, true])
          for (const [minGapPct, maxZones] of [
            [0, 1],
            [0, 6],
            [1, 100],
          ]) {
            const b = walk(1500, seed);
            const opt = { minGapPct, mitigation, showMitigated, maxZones };
            const label = JSON.stringify({ seed, ...opt });
            expect(computeFvg(b, opt), label).toEqual(fvgByRules(b, opt));
          }
  });

  const smcByRules = (b: StructureBars, opt: SmcOptions) => {
    const { highs: H, lows: L, closes: C } = b;
    const len = opt.swingLength;
    const swings: Array<{ index: number; price: number; high: boolean; label: string }> = [];
    const breaks: Array<{ bull: boolean; kind: string; from: number; to: number; price: number }> =
      [];
    let blocks: Array<{ bull: boolean; index: number; top: number; bottom: number }> = [];
    let lastHigh: (typeof swings)[number] | null = null;
    let lastLow: (typeof swings)[number] | null = null;
    let highArmed = false;
    let lowArmed = false;
    let lastBull: boolean | null = null;
    const extreme = (from: number, to: number, v: ArrayLike<number>, low: boolean) => {
      let at = -1;
      for (let k = from; k <= to; k += 1)
        if (Number.isFinite(v[k]) && (at < 0 || (low ? v[k] <= v[at] : v[k] >= v[at]))) at = k;
      return at;
    };
    for (let i = 0; i < b.length; i += 1) {
      const c = C[i];
      if (Number.isFinite(c))
        blocks = blocks.filter((k) =>
          k.bull
            ? !((opt.obMitigation === 'wick' ? L[i] : c) < k.bottom)
            : !((opt.obMitigation === 'wick' ? H[i] : c) > k.top),
        );
      const p = i - len;
      if (p >= len) {
        // At least the values before it, beyond those after it, and a price itself.
        const ks = Array.from({ length: len }, (_, k) => k + 1);
        const high = Number.isFinite(H[p]) && ks.every((k) => H[p] >= H[p - k] && H[p] > H[p + k]);
        const low = Number.isFinite(L[p]) && ks.every((k) => L[p] <= L[p - k] && L[p] < L[p + k]);
        if (high) {
          const label: string = !lastHigh ? 'SH' : H[p] > lastHigh.price ? 'HH' : 'LH';
          swings.push((lastHigh = { index: p, price: H[p], high: true, label }));
          highArmed = true;
        }
        if (low) {
          const label: string = !lastLow ? 'SL' : L[p] < lastLow.price ? 'LL' : 'HL';
          swings.push((lastLow = { index: p, price: L[p], high: false, label }));
          lowArmed = true;
        }
      }
      if (!Number.isFinite(c)) continue;
      if (highArmed && lastHigh && c > lastHigh.price) {
        highArmed = false;
        const kind = lastBull === false ? 'CHoCH' : 'BOS';
        breaks.push({ bull: true, kind, from: lastHigh.index, to: i, price: lastHigh.price });
        lastBull = true;
        const at = extreme(lastHigh.index, i, L, true);
        if (opt.orderBlocks && at >= 0)
          blocks.push({ bull: true, index: at, top: H[at], bottom: L[at] });
      }
      if (lowArmed && lastLow && c < lastLow.price) {
        lowArmed = false;
        const kind = lastBull === true ? 'CHoCH' : 'BOS';
        breaks.push({ bull: false, kind, from: lastLow.index, to: i, price: lastLow.price });
        lastBull = false;
        const at = extreme(lastLow.index, i, H, false);
        if (opt.orderBlocks && at >= 0)
          blocks.push({ bull: false, index: at, top: H[at], bottom: L[at] });
      }
    }
    return { swings, breaks, blocks: blocks.slice(-opt.maxOrderBlocks) };
  };

  // Short and flat series, runs of bars without prices, and every swing length up to the clamp.
  const edgeSeries = (): Array<[string, StructureBars]> => {
    const out: Array<[string, StructureBars]> = [];
    for (const n of [0, 1, 2, 3, 4, 5, 10, 11, 12, 23, 101])
      out.push([`walk ${n}`, walk(n, n + 9)]);
    const flat = (n: number) => bars(Array.from({ length: n }, () => [10, 9, 9.5]));
    out.push(['flat', flat(40)]);
    // A plateau of equal highs inside a rise and fall: only its first bar may stand.
    const plateau: Array<[number, number, number]> = [];
    for (let i = 0; i < 30; i += 1) {
      const h = i < 10 ? 10 + i : i < 15 ? 20 : 35 - i;
      plateau.push([h, h - 2, h - 1]);
    }
    out.push(['plateau', bars(plateau)]);
    const holes = walk(400, 11);
    for (let i = 100; i < 130; i += 1) (holes.highs as number[])[i] = NaN;
    for (let i = 200; i < 205; i += 1) (holes.lows as number[])[i] = NaN;
    out.push(['holes', holes]);
    return out;
  };

  it('finds the same structure on short, flat and gapped series, for every swing length', () => {
    for (const [name, b] of edgeSeries())
      for (const swingLength of [1, 2, 3, 5, 13, 50])
        for (const obMitigation of ['wick', 'close'] as const) {
          const opt = { swingLength, orderBlocks: true, obMitigation, maxOrderBlocks: 30 };
          expect(computeSmc(b, opt), `${name} ${swingLength} ${obMitigation}`).toEqual(
            smcByRules(b, opt),
          );
        }
  });

  it('gives the same structure when a spent result lends its columns', () => {
    // A series that grows a bar at a time, then one that shrinks and one with fewer swings, each
    // computation handed the one before, as the chart hands its previous result.
    const full = walk(700, 21);
    const sizes = [0, 1, 40, 41, 300, 301, 302, 700, 120, 12, 699];
    for (const swingLength of [1, 3, 8])
      for (const obMitigation of ['wick', 'close'] as const) {
        const opt = { swingLength, orderBlocks: true, obMitigation, maxOrderBlocks: 4 };
        let spent: ReturnType<typeof computeSmc> | null = null;
        for (const n of sizes) {
          const b = { ...full, length: n };
          const label = `${swingLength} ${obMitigation} ${n}`;
          const fresh = computeSmc(b, opt);
          const lent = computeSmc(b, opt, spent);
          const head = (r: typeof fresh) => {
            const c = r.columns;
            const cut = (col: ArrayLike<number>, count: number) => Array.from(col).slice(0, count);
            return [
              c.swingCount,
              cut(c.swingBar, c.swingCount),
              cut(c.swingPrice, c.swingCount),
              cut(c.swingLabel, c.swingCount),
              c.breakCount,
              cut(c.breakFrom, c.breakCount),
              cut(c.breakTo, c.breakCount),
              cut(c.breakPrice, c.breakCount),
              cut(c.breakKind, c.breakCount),
            ];
          };
          expect(head(lent), label).toEqual(head(fresh));
          expect(lent, label).toEqual(fresh);
          spent = lent;
        }
      }
  });

  it('recomputes each SMC overlay of the chart over its previous structure as from scratch', () => {
    const full = walk(600, 5);
    let shown = { ...full, length: 200, revision: 0 };
    const plugin = new StructureOverlayPlugin(() => shown);
    const smc = (instanceId: string, swingLength: number) => ({
      instanceId,
      kind: 'SMC' as const,
      params: { swingLength },
      visible: true,
      showLabels: true,
      bull: null,
      bear: null,
    });
    plugin.set([smc('a', 2), smc('b', 7)]);
    for (const n of [200, 201, 202, 420, 600, 90]) {
      shown = { ...full, length: n, revision: shown.revision + 1 };
      const got = plugin.results().map((c) => c.smc);
      const want = [2, 7].map((swingLength) =>
        computeSmc(shown, {
          swingLength,
          orderBlocks: true,
          obMitigation: 'wick',
          maxOrderBlocks: 6,
        }),
      );
      expect(got, String(n)).toEqual(want);
    }
  });

  it('finds the same swings, breaks and standing blocks as the rules read bar by bar', () => {
    for (const seed of [1, 2, 3, 4, 5])
      for (const swingLength of [1, 2, 5])
        for (const obMitigation of ['wick', 'close'] as const)
          for (const [orderBlocks, maxOrderBlocks] of [
            [true, 1],
            [true, 30],
            [false, 6],
          ] as const) {
            const b = walk(1500, seed);
            const opt = { swingLength, orderBlocks, obMitigation, maxOrderBlocks };
            const label = JSON.stringify({ seed, ...opt });
            expect(computeSmc(b, opt), label).toEqual(smcByRules(b, opt));
          }
  });
});
