import { describe, expect, it } from 'vitest';
import {
  NO_TRADES,
  paperFlat,
  paperOpen,
  paperSummary,
  replayCut,
  type PaperTrades,
} from '../src/chart/replay';
import { TimeLabels } from '../src/chart/timeLabels';
import { chartText } from '../src/locale/locale';
import type { ColumnarBars } from '../src/packets/packets';
import { defaultTimezone } from '../src/pane/paneLogic';
import { replayCutText } from '../src/views/shell/Replay';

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

describe("the replay's cut-off text", () => {
  const HOUR = 3_600_000;
  const DAY = 24 * HOUR;
  const CRYPTO = 'CRYPTO:BINANCE:BTCUSDT';
  const US = 'US:AAPL';
  const CN = 'CN:600519';
  const Jan = (day: number, hour = 0, minute = 0) => Date.UTC(2024, 0, day, hour, minute);
  /** Five bar times from `first`, `step` apart. */
  const every = (first: number, step: number) =>
    Array.from({ length: 5 }, (_, i) => first + i * step);
  /** Bars at `times`, in the columns replay keeps. */
  const series = (times: readonly number[]): ColumnarBars => ({
    ...bars(times.length, MIN),
    timestamps: Float64Array.from(times),
  });
  /** What writes the bars' times as a pane of `symbolId` does: its exchange's zone, `lang`. */
  const writer = (symbolId: string, lang: 'en' | 'zh') => {
    const labels = new TimeLabels();
    labels.setText(chartText(lang));
    labels.setTimezone(defaultTimezone(symbolId));
    return labels;
  };
  const months = [Date.UTC(2023, 10, 1), Date.UTC(2023, 11, 1), Jan(1), Date.UTC(2024, 1, 1)];

  // [what, symbol, timeframe, bar times, English, Chinese]: the third bar is the last shown.
  const cases: Array<[string, string, string, number[], string, string]> = [
    // A daily or longer bar reads as its date, also when it opens at midnight UTC.
    ['1d at midnight UTC', CRYPTO, '1d', every(Jan(3), DAY), 'Jan 5, 2024', '2024年1月5日'],
    [
      '1w on Mondays',
      CRYPTO,
      '1w',
      every(Jan(1) - 7 * DAY, 7 * DAY),
      'Jan 8, 2024',
      '2024年1月8日',
    ],
    ['1M into a new year', CRYPTO, '1M', months, 'Jan 1, 2024', '2024年1月1日'],
    ['custom 2d', CRYPTO, '2d', every(Jan(1), 2 * DAY), 'Jan 5, 2024', '2024年1月5日'],
    ['US 1d at the open', US, '1d', every(Jan(3, 14, 30), DAY), 'Jan 5, 2024', '2024年1月5日'],
    // Stamped at midnight in Shanghai, 16:00 UTC the day before: the exchange's date.
    ['CN 1d at midnight', CN, '1d', every(Jan(2, 16), DAY), 'Jan 5, 2024', '2024年1月5日'],
    // An intraday bar keeps its clock time, in the exchange's zone.
    [
      '1h before midnight UTC',
      CRYPTO,
      '1h',
      every(Jan(4, 21), HOUR),
      '2024-Jan-04 23:00 UTC',
      '2024-01-04 23:00 UTC',
    ],
    [
      'US 1h after midnight UTC',
      US,
      '1h',
      every(Jan(4, 22, 30), HOUR),
      '2024-Jan-04 19:30 ET',
      '2024-01-04 19:30 美东时间',
    ],
    [
      'CN 15m',
      CN,
      '15m',
      every(Jan(5, 1, 30), 15 * MIN),
      '2024-Jan-05 10:00 CST',
      '2024-01-05 10:00 北京时间',
    ],
    // One 12h bar a day (regular hours only) is still an intraday bar.
    [
      'US 12h, one a day',
      US,
      '12h',
      every(Jan(3, 14, 30), DAY),
      '2024-Jan-05 09:30 ET',
      '2024-01-05 09:30 美东时间',
    ],
  ];

  it.each(cases)('%s', (_what, symbolId, timeframe, times, en, zh) => {
    const data = series(times);
    expect(replayCutText(writer(symbolId, 'en'), data, 3, timeframe)).toBe(en);
    expect(replayCutText(writer(symbolId, 'zh'), data, 3, timeframe)).toBe(zh);
  });

  it('reads "—" before a pick, past the bars and without the pane', () => {
    const data = series(every(Jan(3), DAY));
    const labels = writer(CRYPTO, 'en');
    expect(replayCutText(labels, data, 0, '1d')).toBe('—');
    expect(replayCutText(labels, data, 6, '1d')).toBe('—');
    expect(replayCutText(null, data, 3, '1d')).toBe('—');
  });
});
