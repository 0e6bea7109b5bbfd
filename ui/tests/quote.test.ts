import { describe, expect, it } from 'vitest';
import {
  factsLine,
  percentText,
  quoteIsNewer,
  quotePriceText,
  readQuote,
  sessionLine,
  type QuoteSnapshot,
} from '../src/market/quote';
import { translate, type Translate } from '../src/locale/locale';
import {
  abbreviate,
  changePct,
  quoteDetails,
  rowFigures,
  rowPriceText,
  sortFigure,
  volumeText,
  type Measure,
} from '../src/market/quoteFigures';

const q = (over: Partial<QuoteSnapshot>): QuoteSnapshot => ({
  symbol: 'US:NASDAQ:NVDA',
  last: 100,
  ...over,
});

describe('quote line', () => {
  it('keeps a live quote over a cached one, then orders by quote time, then by receive time', () => {
    const cases: Array<[string, QuoteSnapshot, QuoteSnapshot | null, boolean]> = [
      ['first quote', q({}), null, true],
      ['cache over live', q({ source: 'cache', ts: 9 }), q({ source: 'ticker', ts: 1 }), false],
      ['live over cache', q({ source: 'ticker', ts: 1 }), q({ source: 'cache', ts: 9 }), true],
      ['older quote time', q({ ts: 5, receivedAt: 99 }), q({ ts: 6, receivedAt: 1 }), false],
      ['newer quote time', q({ ts: 7, receivedAt: 1 }), q({ ts: 6, receivedAt: 99 }), true],
      ['same time, later receipt', q({ ts: 6, receivedAt: 3 }), q({ ts: 6, receivedAt: 2 }), true],
      ['no times, earlier receipt', q({ receivedAt: 1 }), q({ receivedAt: 2 }), false],
    ];
    for (const [name, next, shown, expected] of cases)
      expect(quoteIsNewer(next, shown), name).toBe(expected);
  });

  it('formats prices by precision, market and size', () => {
    const cases: Array<[number, string, number | undefined, string]> = [
      [123.456, 'US:NASDAQ:NVDA', undefined, '123.46'],
      [0.5, 'US:NASDAQ:X', undefined, '0.5000'],
      [0.001234, 'CN:SSE:1', undefined, '0.00123400'],
      [65000.5, 'CRYPTO:BINANCE:BTCUSDT', undefined, '65000.50'],
      [12.5, 'CRYPTO:BINANCE:X', undefined, '12.5000'],
      [0.00012345, 'CRYPTO:BINANCE:X', undefined, '0.000123'],
      [0.0000012345, 'CRYPTO:BINANCE:PEPEUSDT', 8, '0.00000123'],
      [0.0004, 'CRYPTO:BINANCE:X', 2, '0.0004000'],
      [-0.0001, 'US:NASDAQ:X', 2, '0.00'],
      [NaN, 'US:NASDAQ:X', 2, '—'],
    ];
    for (const [price, sym, precision, text] of cases)
      expect(quotePriceText(price, sym, precision), `${price} ${sym}`).toBe(text);
    expect([percentText(-1.234), percentText(0), percentText(2), percentText(null)]).toEqual([
      '−1.23%',
      '0.00%',
      '+2.00%',
      '—',
    ]);
  });

  it('writes the facts and session lines of regular, extended and crypto quotes', () => {
    const en: Translate = (key, params) => translate('en', key, params);
    const post = q({
      last: 102,
      facts: {
        session: 'POST',
        regular: { price: 101 },
        dayBase: { price: 100 },
        extendedBase: { price: 101 },
        delayMinutes: 15,
      },
    });
    expect(factsLine(post, 'US:NASDAQ:NVDA', en)).toBe(
      'Close 101.00 · Day +1.00% · After hours +0.99%',
    );
    expect(sessionLine(post, en)).toBe('Post · Delayed 15m');
    const crypto = q({
      symbol: 'CRYPTO:BINANCE:BTCUSDT',
      last: 110,
      facts: { session: '24/7', dayBase: { price: 100 }, rollingBase: { price: 0 }, error: 'x' },
    });
    expect(factsLine(crypto, 'CRYPTO:BINANCE:BTCUSDT', en)).toBe('Day +10.00% · Rolling 24h —');
    expect(sessionLine(crypto, en)).toBe('24/7 · Connection error');
    expect(sessionLine(q({ facts: { session: 'REGULAR', marketClosed: true } }), en)).toBe(
      'Regular · Closed',
    );
    // The same lines in Chinese, in the interface's own Chinese wording.
    const zh: Translate = (key, params) => translate('zh', key, params);
    expect(factsLine(post, 'US:NASDAQ:NVDA', zh)).toBe('收 101.00 · 日涨跌 +1.00% · 盘后 +0.99%');
    expect(sessionLine(post, zh)).toBe('盘后 · 延迟 15 分钟');
    expect(sessionLine(crypto, zh)).toBe('24/7 · 连接错误');
    expect(readQuote({ symbol: 'A', last: 'x' })).toBeNull();
    expect(readQuote({ symbol: 'A', last: 1 })?.last).toBe(1);
  });
});

describe('watchlist quote figures', () => {
  const en: Translate = (key, params) => translate('en', key, params);
  const zh: Translate = (key, params) => translate('zh', key, params);
  const facts = (over: Partial<NonNullable<QuoteSnapshot['facts']>>) => ({
    dayBase: { price: 100 },
    extendedBase: { price: 110 },
    rollingBase: { price: 80 },
    regular: { price: 110 },
    ...over,
  });

  it('computes the change of each measure in and out of its session', () => {
    const regular = q({ last: 105, facts: facts({ session: 'REGULAR' }) });
    const pre = q({ last: 121, facts: facts({ session: 'PRE' }) });
    // [quote, measure, change]
    const cases: Array<[QuoteSnapshot, Measure, number | null]> = [
      [regular, 'last', null],
      [regular, 'day', 5],
      [regular, 'rolling', 31.25],
      [regular, 'pre', null],
      [pre, 'pre', 10],
      [pre, 'post', null],
      // During an extended session the day change is the regular session's.
      [pre, 'day', 10],
      [q({ last: 5, facts: facts({ session: 'POST', extendedBase: { price: 0 } }) }), 'post', null],
      [q({ last: 5 }), 'day', null],
    ];
    for (const [quote, measure, pct] of cases) {
      const got = changePct(quote, measure);
      if (pct === null) expect(got, `${measure}`).toBeNull();
      else expect(got, `${measure}`).toBeCloseTo(pct, 10);
    }
    expect(sortFigure(regular, 'last')).toBe(105);
    expect(sortFigure(null, 'day')).toBeNull();
  });

  it('shows the extended change second, or the day change when an extended measure is chosen', () => {
    const pre = q({ last: 121, facts: facts({ session: 'PRE' }) });
    const byDay = rowFigures(pre, 'day', en);
    expect(byDay.primary).toBeCloseTo(10, 10);
    expect(byDay.secondary?.label).toBe('Pre');
    expect(byDay.secondary?.pct).toBeCloseTo(10, 10);
    expect(byDay.close).toBe(110);
    const byPre = rowFigures(pre, 'pre', en);
    expect(byPre.primary).toBeCloseTo(10, 10);
    expect(byPre.secondary?.label).toBe('Day');
    expect(rowFigures(pre, 'pre', zh).secondary?.label).toBe('日');
    const night = q({ last: 99, facts: facts({ session: 'OVERNIGHT' }) });
    expect(rowFigures(night, 'rolling', en).secondary?.label).toBe('Night');
    expect(rowFigures(q({ last: 101, facts: facts({ session: 'REGULAR' }) }), 'day', en)).toEqual({
      primary: expect.closeTo(1, 10),
      secondary: null,
      close: null,
    });
  });

  it('writes row prices and abbreviated volumes', () => {
    const prices: Array<[number, string, number | undefined, string]> = [
      [65000.123, 'CRYPTO:BINANCE:BTCUSDT', undefined, '65000.12'],
      [0.00001234, 'CRYPTO:BINANCE:PEPEUSDT', undefined, '0.00001234'],
      [0.000012346, 'CRYPTO:BINANCE:SHIBUSDT', undefined, '0.00001235'],
      [0.0005, 'CRYPTO:BINANCE:X', undefined, '0.0005000'],
      [1.5, 'CN:SSE:510300', 3, '1.500'],
      [-0.001, 'US:NASDAQ:X', 2, '0.00'],
      [-0.0001, 'US:NASDAQ:X', 0, '-0.0001000'],
      [NaN, 'US:NASDAQ:X', 2, '—'],
    ];
    for (const [price, sym, precision, text] of prices)
      expect(rowPriceText(price, sym, precision), `${price} ${sym}`).toBe(text);
    const volumes: Array<[number, string]> = [
      [0, '0'],
      [0.012345, '0.0123'],
      [12.6, '13'],
      [1234, '1.2K'],
      [2_500_000, '2.5M'],
      [7_250_000_000, '7.3B'],
    ];
    for (const [v, text] of volumes) expect(abbreviate(v), String(v)).toBe(text);
    const crypto = q({ facts: { volume24h: { base: 12_345 } } });
    expect(volumeText(crypto, 'BTC', en)).toBe('24h 12.3K BTC');
    expect(volumeText(crypto, null, en)).toBe('24h 12.3K base');
    expect(volumeText(q({ facts: { dayLots: 2_000_000 } }), null, en)).toBe('Day 2.0M lots');
    expect(volumeText(q({ facts: {} }), null, en)).toBe('');
  });

  it('lists the details of a quote in the market time zone', () => {
    const quote = q({
      symbol: 'US:NASDAQ:AAPL',
      source: 'candle',
      ts: Date.UTC(2024, 0, 2, 14, 30),
      receivedAt: Date.UTC(2024, 0, 2, 14, 30, 5),
      facts: { provider: 'us-equities', session: 'REGULAR', requestMs: 41.6, error: 'boom' },
    });
    const lines = quoteDetails(quote, 'US:NASDAQ:AAPL', en, 'en');
    expect(lines[0]).toBe('US:NASDAQ:AAPL · US Equities · us-equities');
    expect(lines).toContain('Regular · Connection error');
    expect(lines.find((l) => l.startsWith('Sampled bar start'))).toMatch(
      /09:30:00 America\/New_York$/,
    );
    expect(lines).toContain('Last trade time —');
    expect(lines).toContain('Request duration 42 ms');
    expect(lines[lines.length - 1]).toBe('boom');
  });
});
