import { describe, expect, it } from 'vitest';
import {
  isValidTimeframe,
  normalizeCustomTimeframe,
  parseSymbolId,
  PRESET_SOURCES,
  STANDARD_TIMEFRAMES,
  timeframeDurationMs,
  venueLabel,
} from '../src/market/vocabulary';

describe('symbol ids', () => {
  it('takes a symbol id apart', () => {
    expect(parseSymbolId('CRYPTO:BINANCE-USDM:BTCUSDT')).toEqual({
      market: 'CRYPTO',
      exchange: 'BINANCE-USDM',
      code: 'BTCUSDT',
    });
  });

  it.each([
    [
      'CRYPTO:BINANCE',
      'Invalid canonical SymbolId: "CRYPTO:BINANCE". Expected MARKET:EXCHANGE:CODE',
    ],
    ['A:B:C:D', 'Invalid canonical SymbolId: "A:B:C:D". Expected MARKET:EXCHANGE:CODE'],
    ['FX:EBS:EURUSD', 'Unsupported market in SymbolId: "FX"'],
    ['us:NASDAQ:AAPL', 'Unsupported market in SymbolId: "us"'],
    ['FX::', 'Unsupported market in SymbolId: "FX"'],
    ['US::AAPL', 'Empty exchange or code in SymbolId: "US::AAPL"'],
    ['CN:SSE:', 'Empty exchange or code in SymbolId: "CN:SSE:"'],
  ])('rejects %s', (text, message) => {
    expect(() => parseSymbolId(text)).toThrow(new Error(message));
  });
});

describe('timeframes', () => {
  it('accepts exactly the pattern, after trimming', () => {
    const valid = ['1s', '1m', ' 15m ', '999M', '4h', '2w', '10d'];
    const invalid = ['0m', '1000m', '01m', '1y', 'm', '1 m', '1H', 'abc', ''];
    expect(valid.filter((t) => !isValidTimeframe(t))).toEqual([]);
    expect(invalid.filter((t) => isValidTimeframe(t))).toEqual([]);
  });

  it('gives durations: standard, counted, or the one-minute fallback', () => {
    for (const [tf, ms] of STANDARD_TIMEFRAMES) expect(timeframeDurationMs(tf)).toBe(ms);
    expect(STANDARD_TIMEFRAMES).toHaveLength(12);
    expect(timeframeDurationMs('999M')).toBe(999 * 2_592_000_000);
    expect(timeframeDurationMs('90m')).toBe(90 * 60_000);
    expect(timeframeDurationMs('7s')).toBe(7000);
    expect(timeframeDurationMs('abc')).toBe(60_000);
    expect(timeframeDurationMs('0m')).toBe(60_000);
  });

  it.each([
    [120, 'm', '2h'],
    [90, 'm', '90m'],
    [1440, 'm', '1d'],
    [1500, 'm', null],
    [999, 'm', '999m'],
    [60, 's', '1m'],
    [120, 's', '120s'],
    [24, 'h', '1d'],
    [48, 'h', '48h'],
    [7, 'd', '1w'],
    [14, 'd', '14d'],
    [3, 'M', '3M'],
    [0, 'm', null],
    [1.5, 'h', null],
    [NaN, 'd', null],
  ] as const)('normalises %s%s to %s', (count, unit, expected) => {
    expect(normalizeCustomTimeframe(count, unit)).toBe(expected);
  });
});

describe('venues and sources', () => {
  it('labels venues in both languages and leaves other exchanges as they are', () => {
    expect(venueLabel('BINANCE-USDM', 'zh')).toBe('Binance · U 本位合约');
    expect(venueLabel('BINANCE-USDM', 'en')).toBe('Binance · USDⓈ-M futures');
    expect(venueLabel('BITGET-COIN-FUTURES', 'en')).toBe('Bitget · Coin futures');
    expect(venueLabel('BRIDGE', 'zh')).toBe('BRIDGE');
  });

  it('lists the crypto venues first, then the five equity sources', () => {
    expect(PRESET_SOURCES.map((s) => s.id)).toEqual([
      'binance',
      'binance-usdm',
      'binance-coinm',
      'okx',
      'okx-swap',
      'okx-futures',
      'bitget',
      'bitget-usdt',
      'bitget-usdc',
      'bitget-coin',
      'us-equities',
      'us-eastmoney',
      'us-finnhub',
      'us-alpaca',
      'cn-equities',
    ]);
    expect(PRESET_SOURCES[4].name).toBe('OKX · Perpetual');
    expect(PRESET_SOURCES.filter((s) => s.needsKey).map((s) => s.id)).toEqual([
      'us-finnhub',
      'us-alpaca',
    ]);
  });
});
