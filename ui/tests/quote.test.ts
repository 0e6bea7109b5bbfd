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
