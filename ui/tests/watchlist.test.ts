import { describe, expect, it } from 'vitest';
import {
  parseImportList,
  recogniseSymbol,
  groupNameFromFile,
} from '../src/views/watchlist/importList';
import {
  FLAGS_KEY,
  nextFlag,
  readFlags,
  readSections,
  SECTIONS_KEY,
  withSection,
  writeFlags,
} from '../src/views/watchlist/marks';
import { activePlanCounts } from '../src/views/watchlist/planCounts';
import { sortSymbols } from '../src/market/quoteFigures';
import type { PlanView } from '../src/core/types';
import { MemoryStorage } from './memoryStorage';

describe('the watchlist import', () => {
  it.each([
    ['BINANCE:ETHUSDT.P', 'CRYPTO:BINANCE-USDM:ETHUSDT'],
    ['binance:btcusdt', 'CRYPTO:BINANCE:BTCUSDT'],
    ['BINANCEUS:SOL/USDT', 'CRYPTO:BINANCE:SOLUSDT'],
    ['COINBASE:BTCUSD', 'CRYPTO:BINANCE:BTCUSDT'],
    ['KRAKEN:ETHUSDC', 'CRYPTO:BINANCE:ETHUSDC'],
    ['BYBIT:SOLUSDT.P', 'CRYPTO:BINANCE-USDM:SOLUSDT'],
    ['OKX:BTC-USDT-SWAP', 'CRYPTO:OKX-SWAP:BTCUSDT'],
    ['OKEX:ETH_USDT', 'CRYPTO:OKX:ETHUSDT'],
    ['BITGET:XRPUSDT-PERP', 'CRYPTO:BITGET-USDT-FUTURES:XRPUSDT'],
    ['NASDAQ:AAPL', 'US:NASDAQ:AAPL'],
    ['NYSE:BRK.B', 'US:NYSE:BRK.B'],
    ['AMEX:SPY', 'US:AMEX:SPY'],
    ['BATS:QQQ', 'US:NASDAQ:QQQ'],
    ['SSE:600519', 'CN:SSE:600519'],
    ['SH:510300', 'CN:SSE:510300'],
    ['SZ:000001', 'CN:SZSE:000001'],
    ['BJ:830799', 'CN:BSE:830799'],
    ['US:NYSE:IBM', 'US:NYSE:IBM'],
    ['crypto:binance:pepeusdt', 'CRYPTO:BINANCE:PEPEUSDT'],
    ['600519', 'CN:SSE:600519'],
    ['510300', 'CN:SSE:510300'],
    ['430047', 'CN:BSE:430047'],
    ['830799', 'CN:BSE:830799'],
    ['920001', 'CN:BSE:920001'],
    ['000001', 'CN:SZSE:000001'],
    ['300750', 'CN:SZSE:300750'],
    ['ETHBTC', 'CRYPTO:BINANCE:ETHBTC'],
    ['DOGEUSDT.P', 'CRYPTO:BINANCE-USDM:DOGEUSDT'],
    ['tsla', 'US:NASDAQ:TSLA'],
    ['BRK.B', 'US:NASDAQ:BRK.B'],
  ])('reads %s as %s', (entry, symbol) => {
    expect(recogniseSymbol(entry)).toBe(symbol);
  });

  it.each(['LSE:VOD', 'EU:X:Y', 'TOOLONG', '12345', 'A:B:C:D', 'BTC-USD', ':AAPL'])(
    'does not recognise %s',
    (entry) => {
      expect(recogniseSymbol(entry)).toBeNull();
    },
  );

  it('parses sections, header words, duplicates and skipped entries', () => {
    const text = [
      'Symbol,Ticker',
      '###Majors',
      'BINANCE:BTCUSDT, BINANCE:ETHUSDT;COINBASE:BTCUSD',
      '###',
      '### Tech ',
      'NASDAQ:AAPL',
      'LSE:VOD',
      '代码',
      '600519',
      '',
    ].join('\r\n');
    expect(parseImportList(text)).toEqual({
      symbols: [
        'CRYPTO:BINANCE:BTCUSDT',
        'CRYPTO:BINANCE:ETHUSDT',
        'US:NASDAQ:AAPL',
        'CN:SSE:600519',
      ],
      sections: { 'CRYPTO:BINANCE:BTCUSDT': 'Majors', 'US:NASDAQ:AAPL': 'Tech' },
      skipped: ['LSE:VOD'],
    });
    expect(groupNameFromFile('My list.csv')).toBe('My list');
    expect(groupNameFromFile('.txt')).toBe('.txt');
  });

  it('parses a 10,000-line paste in linear time', () => {
    const lines = Array.from({ length: 10000 }, (_, i) =>
      i % 100 === 0 ? `### Part ${i}` : `NASDAQ:S${i}, BINANCE:C${i}USDT.P`,
    );
    const started = performance.now();
    const parsed = parseImportList(lines.join('\n'));
    expect(parsed.symbols).toHaveLength(2 * 9900);
    expect(Object.keys(parsed.sections)).toHaveLength(100);
    // A generous bound for a busy machine: a quadratic parse takes minutes here.
    expect(performance.now() - started).toBeLessThan(5000);
  });
});

describe('flags and sections', () => {
  it('drops unknown flags and empty headers on load', () => {
    const s = new MemoryStorage();
    s.setItem(FLAGS_KEY, JSON.stringify({ A: 'RED', B: 'PURPLE', C: 1, D: 'BLUE' }));
    s.setItem(
      SECTIONS_KEY,
      JSON.stringify({ g1: { A: '  Majors ', B: '   ', C: 4 }, g2: { X: '' }, g3: 'x' }),
    );
    expect(readFlags(s)).toEqual({ A: 'RED', D: 'BLUE' });
    expect(readSections(s)).toEqual({ g1: { A: 'Majors' } });
    s.setItem(FLAGS_KEY, '{not json');
    expect(readFlags(s)).toEqual({});
    expect(readFlags(null)).toEqual({});
    s.refuseWrites = true;
    expect(() => writeFlags(s, { A: 'RED' })).not.toThrow();
  });

  it('cycles none, red, yellow, green, blue, none', () => {
    const seen: Array<string | undefined> = [undefined];
    for (let k = 0; k < 5; k += 1) seen.push(nextFlag(seen[seen.length - 1] as never));
    expect(seen).toEqual([undefined, 'RED', 'YELLOW', 'GREEN', 'BLUE', undefined]);
    expect(withSection({}, 'g', 'A', '  ')).toEqual({});
    expect(withSection({ g: { A: 'x' } }, 'g', 'A', '')).toEqual({});
    expect(withSection({}, 'g', 'A', ' New ')).toEqual({ g: { A: 'New' } });
  });
});

describe('sorting a group by a figure', () => {
  const figures: Record<string, number | null> = { A: 2, B: null, C: -1, D: 2, E: NaN, F: 5 };
  const list = ['A', 'B', 'C', 'D', 'E', 'F'];
  it('puts rows without a figure last both ways and keeps ties in manual order', () => {
    expect(sortSymbols(list, (s) => figures[s], true)).toEqual(['F', 'A', 'D', 'C', 'B', 'E']);
    expect(sortSymbols(list, (s) => figures[s], false)).toEqual(['C', 'A', 'D', 'F', 'B', 'E']);
  });
});

describe('the active plans of a row', () => {
  const record = (id: string, symbol: unknown, enabled: boolean, stage: string): PlanView => ({
    plan: { id, name: id, enabled, scope: { symbol, timeframe: '1h', adjustment: 'NONE' } },
    state: { stage },
    revision: 1,
    evaluatedMs: null,
    feedStatus: 'LIVE',
    transportMs: null,
    marketMs: null,
    missingDrawings: [],
  });
  it('counts enabled plans that have not completed, by the symbol of their scope', () => {
    const BTC = 'CRYPTO:BINANCE:BTCUSDT';
    const AAPL = 'US:NASDAQ:AAPL';
    const counts = activePlanCounts([
      record('waiting', BTC, true, 'WAITING'),
      record('managing', BTC, true, 'MANAGING'),
      record('paused', BTC, false, 'WAITING'),
      record('done', AAPL, true, 'COMPLETED'),
      record('paused-done', AAPL, false, 'COMPLETED'),
      record('other', AAPL, true, 'WAITING'),
      record('no-symbol', '', true, 'WAITING'),
      record('bad-symbol', 7, true, 'WAITING'),
      { ...record('no-scope', BTC, true, 'WAITING'), plan: { id: 'x', name: 'x', enabled: true } },
    ]);
    expect([...counts]).toEqual([
      [BTC, 2],
      [AAPL, 1],
    ]);
  });
});
