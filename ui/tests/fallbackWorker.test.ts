import { describe, expect, it } from 'vitest';
import { FallbackEngine } from '../src/worker/engine';
import { createIndicator, type WorkerBar } from '../src/worker/indicators';
import {
  decodeIndicatorSnapshot,
  encodeColumnarBars,
  decodeColumnarBars,
} from '../src/packets/packets';
import { encodeIndicatorSnapshot } from '../src/worker/encodeSnapshot';

const STEP = 60_000;
function bar(i: number, close: number, extra: Partial<WorkerBar> = {}): WorkerBar {
  return {
    time: i * STEP,
    open: close,
    high: close + 1,
    low: close - 1,
    close,
    volume: 10,
    ...extra,
  };
}
function engineWith(bars: WorkerBar[], symbolId = 'CRYPTO:BINANCE:BTCUSDT') {
  const engine = new FallbackEngine();
  engine.setBars(
    's',
    symbolId,
    symbolId.split(':')[0],
    decodeColumnarBars(encodeColumnarBars(bars)),
  );
  return engine;
}
const column = (
  engine: FallbackEngine,
  kind: string,
  params: Record<string, unknown> = {},
  key = 0,
) =>
  Array.from(decodeIndicatorSnapshot(engine.compute('s', [{ kind, params }])).series[key].values);

/** Runs an indicator over closes through commit only, the way a whole column is built. */
function run(kind: string, params: Record<string, unknown>, bars: WorkerBar[]) {
  const ind = createIndicator(kind, params, { symbolId: 'X', market: 'CRYPTO' })!;
  return bars.map((b) => ind.commit(b));
}

describe('whole columns', () => {
  it('answers an unknown session with 0 bars, revision 0 and one empty series per output', () => {
    const engine = new FallbackEngine();
    const snap = decodeIndicatorSnapshot(engine.compute('nope', [{ kind: 'BOLL', params: {} }]));
    expect(snap.barCount).toBe(0);
    expect(snap.marketRevision).toBe(0);
    expect(snap.series.map((s) => [s.outputKey, s.values.length])).toEqual([
      ['upper', 0],
      ['middle', 0],
      ['lower', 0],
    ]);
    expect(snap.series[0].valueRef).toBe('indicator:boll_20_2_close:upper');
  });

  it('gives one set of series for two specs with the same hash, and none for unknown kinds', () => {
    const engine = engineWith([bar(0, 1), bar(1, 2)]);
    const snap = decodeIndicatorSnapshot(
      engine.compute('s', [
        { kind: 'SMA', params: { period: 2 } },
        { kind: 'SMA', params: { period: 2.2, source: 'CLOSE' } },
        { kind: 'CUSTOM:abc', params: {} },
        { kind: 'NOPE', params: {} },
      ]),
    );
    expect(snap.series.map((s) => s.specHash)).toEqual(['sma_2_close']);
  });

  it('builds SMA(2) over 3 bars with the last value from update-live', () => {
    const engine = engineWith([bar(0, 10), bar(1, 20), bar(2, 40)]);
    expect(column(engine, 'SMA', { period: 2 })).toEqual([NaN, 15, 30]);
  });

  it('starts each indicator at the documented bar', () => {
    const bars = Array.from({ length: 60 }, (_, i) =>
      bar(i, 100 + 10 * Math.sin(i / 3) + i * 0.1, {
        high: 106 + Math.cos(i) * 3 + i * 0.1,
        low: 94 - Math.sin(i) * 3,
      }),
    );
    const engine = engineWith(bars);
    const firstFinite = (values: number[]) => values.findIndex((v) => Number.isFinite(v));
    const table: Array<[string, Record<string, unknown>, number, number]> = [
      ['SMA', { period: 5 }, 0, 4],
      ['EMA', { period: 5 }, 0, 4],
      ['WMA', { period: 5 }, 0, 4],
      ['BOLL', { period: 5 }, 1, 4],
      ['RSI', {}, 0, 14],
      ['ADX', {}, 1, 14],
      ['ADX', {}, 2, 14],
      ['ADX', {}, 0, 27],
      ['ATR', {}, 0, 13],
      ['KDJ', {}, 0, 8],
      ['MACD', {}, 0, 25],
      ['MACD', {}, 1, 33],
      ['VOL', { maPeriod: 5 }, 0, 0],
      ['VOL', { maPeriod: 5 }, 1, 4],
      ['OBV', {}, 0, 0],
      ['DONCHIAN', {}, 0, 19],
      ['SUPERTREND', {}, 0, 9],
      ['EMA_RIBBON', {}, 3, 54],
    ];
    const got = table.map(([kind, params, key]) => firstFinite(column(engine, kind, params, key)));
    expect(got).toEqual(table.map((row) => row[3]));
  });

  it('computes WMA, BOLL and RSI values by their definitions', () => {
    const closes = [1, 2, 3, 5, 8];
    const bars = closes.map((c, i) => bar(i, c));
    expect(run('WMA', { period: 3 }, bars)[4][0]).toBeCloseTo((3 * 1 + 5 * 2 + 8 * 3) / 6, 12);
    const [upper, middle] = run('BOLL', { period: 3, stdDev: 2 }, bars)[4];
    const m = (3 + 5 + 8) / 3;
    const sd = Math.sqrt(((3 - m) ** 2 + (5 - m) ** 2 + (8 - m) ** 2) / 3);
    expect(middle).toBeCloseTo(m, 12);
    expect(upper).toBeCloseTo(m + 2 * sd, 12);
    const rsiBars = [10, 11, 10, 12].map((c, i) => bar(i, c));
    // Changes +1, -1, +2 over period 3: gains 3/3, losses 1/3.
    expect(run('RSI', { period: 3 }, rsiBars)[3][0]).toBeCloseTo(100 - 100 / (1 + 3), 12);
    expect(
      run(
        'RSI',
        { period: 2 },
        [1, 2, 3].map((c, i) => bar(i, c)),
      )[2][0],
    ).toBe(100);
    expect(
      run(
        'RSI',
        { period: 2 },
        [1, 1, 1].map((c, i) => bar(i, c)),
      )[2][0],
    ).toBe(50);
  });

  it('confirms an SMC swing high once swingLength newer bars stay below it', () => {
    const highs = [1, 2, 5, 3, 2, 1];
    const bars = highs.map((h, i) => ({
      time: i,
      open: h,
      high: h,
      low: h - 10 + i,
      close: h,
      volume: 1,
    }));
    expect(run('SMC', { swingLength: 2 }, bars).map((o) => o[0])).toEqual([
      NaN,
      NaN,
      NaN,
      NaN,
      5,
      5,
    ]);
  });

  it('makes RS of the benchmark on itself 1 at every bar', () => {
    const bars = [bar(0, 400), bar(1, 410), bar(2, 395)];
    const engine = engineWith(bars, 'US:ARCA:SPY');
    expect(column(engine, 'RS', { benchmark: 'us:arca:spy', maPeriod: 0 })).toEqual([1, 1, 1]);
  });

  it('removes an FVG bull zone once a low reaches its bottom under fill, not under close', () => {
    // Bar 2 gaps up over bar 0 (bottom 101, top 104); bar 3 dips to 100.5 but closes at 103.
    const bars = [
      { time: 0, open: 100, high: 101, low: 99, close: 100, volume: 1 },
      { time: 1, open: 102, high: 105, low: 101, close: 104, volume: 1 },
      { time: 2, open: 104, high: 106, low: 104, close: 105, volume: 1 },
      { time: 3, open: 104, high: 104, low: 100.5, close: 103, volume: 1 },
    ];
    expect(run('FVG', { mitigation: 'fill' }, bars).map((o) => o[0])).toEqual([
      NaN,
      NaN,
      102.5,
      NaN,
    ]);
    expect(run('FVG', { mitigation: 'close' }, bars).map((o) => o[0])).toEqual([
      NaN,
      NaN,
      102.5,
      102.5,
    ]);
  });
});

describe('live ticks', () => {
  const smaSession = () => {
    const engine = engineWith([bar(0, 10), bar(1, 20), bar(2, 40)]);
    engine.compute('s', [{ kind: 'SMA', params: { period: 2 } }]);
    return engine;
  };
  const values = (r: { points: Array<{ value: number | null }> }) => r.points.map((p) => p.value);

  it('replaces the pending bar outputs, then commits it when the next bar comes', () => {
    const engine = smaSession();
    expect(values(engine.tick('s', bar(2, 60), false))).toEqual([40]); // (20 + 60) / 2
    const next = engine.tick('s', bar(3, 100), false);
    expect(values(next)).toEqual([80]); // bar 2 committed at 60
    expect(next.marketRevision).toBe(2);
    expect(next.requiresResync).toBe(false);
  });

  it('inserts an older bar in order, re-initialises, yields no points and asks for a resync', () => {
    const engine = smaSession();
    const r = engine.tick('s', { ...bar(1, 20), time: STEP / 2 }, true);
    expect(r).toEqual({ marketRevision: 1, requiresResync: true, points: [] });
  });

  it('yields points for the same closed bar only once, and again when it is revised', () => {
    const engine = smaSession();
    expect(values(engine.tick('s', bar(3, 50), true))).toEqual([45]);
    expect(values(engine.tick('s', bar(3, 50), true))).toEqual([]);
    expect(values(engine.tick('s', bar(3, 60), true))).toEqual([50]);
  });

  it('answers a tick of an unknown session with nothing', () => {
    expect(new FallbackEngine().tick('x', bar(0, 1), true)).toEqual({
      marketRevision: 0,
      requiresResync: false,
      points: [],
    });
  });
});

describe('KXI1 writer', () => {
  it('rejects dimensions outside u32 and pads short columns with NaN', () => {
    expect(() => encodeIndicatorSnapshot(-1, [], 0)).toThrow(
      'KXI1 dimensions out of u32 range: bars=-1, series=0',
    );
    expect(() => encodeIndicatorSnapshot(1.5, [], 0)).toThrow(
      'KXI1 dimensions out of u32 range: bars=1.5, series=0',
    );
    const snap = decodeIndicatorSnapshot(
      encodeIndicatorSnapshot(
        3,
        [
          { specHash: 'h', outputKey: 'k', valueRef: 'r', values: [1, 2, 3, 4] },
          { specHash: 'h', outputKey: 'j', valueRef: 'q', values: [7] },
        ],
        5,
      ),
    );
    expect(snap.marketRevision).toBe(5);
    expect(Array.from(snap.series[0].values)).toEqual([1, 2, 3]);
    expect(Array.from(snap.series[1].values)).toEqual([7, NaN, NaN]);
  });
});

describe('indicator values by hand', () => {
  const day = 86_400_000;
  const b = (time: number, o: number, h: number, l: number, c: number, v = 10): WorkerBar => ({
    time,
    open: o,
    high: h,
    low: l,
    close: c,
    volume: v,
  });

  it('adds and subtracts volume for OBV, with negative volume as 0', () => {
    const bars = [
      b(0, 1, 1, 1, 1, 10),
      b(1, 2, 2, 2, 2, 20),
      b(2, 2, 2, 2, 2, 30),
      b(3, 1, 1, 1, 1, 40),
      b(4, 2, 2, 2, 2, -5),
    ];
    expect(run('OBV', {}, bars).map((o) => o[0])).toEqual([0, 20, 20, -20, -20]);
  });

  it('takes the Donchian channel over the last period bars', () => {
    const bars = [b(0, 5, 6, 4, 5), b(1, 5, 9, 5, 8), b(2, 8, 8, 2, 3)];
    expect(run('DONCHIAN', { period: 2 }, bars)).toEqual([
      [NaN, NaN, NaN],
      [9, 6.5, 4],
      [9, 5.5, 2],
    ]);
  });

  it('averages the first true ranges for ATR, then smooths the Wilder way', () => {
    const bars = [b(0, 10, 12, 9, 11), b(1, 11, 15, 11, 14), b(2, 14, 14, 8, 9)];
    // TR: 3, max(4, |15-11|, |11-11|) = 4, max(6, 0, 6) = 6.
    expect(run('ATR', { period: 2 }, bars).map((o) => o[0])).toEqual([NaN, 3.5, (3.5 + 6) / 2]);
  });

  it('restarts VWAP at the New York day for US symbols and at the UTC day otherwise', () => {
    // 03:00 UTC is the previous evening in New York; 15:00 UTC the same day.
    const t0 = Date.UTC(2024, 0, 10, 3);
    const t1 = Date.UTC(2024, 0, 10, 15);
    const bars = [b(t0, 1, 3, 0, 3, 10), b(t1, 1, 6, 3, 3, 30)];
    const vwap = (market: string) => {
      const ind = createIndicator('VWAP', {}, { symbolId: 'X', market })!;
      return bars.map((bar) => ind.commit(bar)[0]);
    };
    expect(vwap('US')).toEqual([2, 4]);
    expect(vwap('CRYPTO')).toEqual([2, (2 * 10 + 4 * 30) / 40]);
  });

  it('carries the previous UTC day high and low and the day open for crypto', () => {
    const bars = [
      b(0, 5, 8, 4, 6),
      b(3_600_000, 6, 9, 5, 7),
      b(day, 7, 7.5, 6.5, 7),
      b(day + 1, 7, 10, 1, 2),
    ];
    expect(run('SESSION_HL', {}, bars)).toEqual([
      [NaN, NaN, 5],
      [NaN, NaN, 5],
      [9, 4, 7],
      [9, 4, 7],
    ]);
  });

  it('smooths KDJ from 50 and clamps RSV when the range is flat', () => {
    const bars = [b(0, 1, 2, 0, 2), b(1, 1, 1, 1, 1)];
    const [first, flat] = run('KDJ', { period: 1, kSmooth: 2, dSmooth: 2 }, bars);
    expect(first).toEqual([75, 62.5, 100]); // RSV 100
    expect(flat).toEqual([62.5, 62.5, 62.5]); // RSV 50
  });
});
