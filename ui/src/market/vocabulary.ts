// The market terms that the views share: symbol ids, timeframes, crypto venues
// and the preset market-data sources.

export type Market = 'CN' | 'US' | 'CRYPTO';
export type Locale = 'zh' | 'en';

export const MARKETS: readonly Market[] = ['CN', 'US', 'CRYPTO'];

export interface ParsedSymbolId {
  market: Market;
  exchange: string;
  code: string;
}

export function parseSymbolId(text: string): ParsedSymbolId {
  const parts = text.split(':');
  if (parts.length !== 3) {
    throw new Error(`Invalid canonical SymbolId: "${text}". Expected MARKET:EXCHANGE:CODE`);
  }
  const [market, exchange, code] = parts;
  if (!(MARKETS as readonly string[]).includes(market)) {
    throw new Error(`Unsupported market in SymbolId: "${market}"`);
  }
  if (exchange === '' || code === '') {
    throw new Error(`Empty exchange or code in SymbolId: "${text}"`);
  }
  return { market: market as Market, exchange, code };
}

/** The code part of a symbol id, or the whole text when it has no third part. */
export function symbolCode(symbolId: string): string {
  const parts = symbolId.split(':');
  return parts.length >= 3 ? parts[2] : symbolId;
}

export type TimeframeUnit = 's' | 'm' | 'h' | 'd' | 'w' | 'M';

export const TIMEFRAME_PATTERN = /^([1-9]\d{0,2})(s|m|h|d|w|M)$/;

export const UNIT_MS: Readonly<Record<TimeframeUnit, number>> = {
  s: 1000,
  m: 60_000,
  h: 3_600_000,
  d: 86_400_000,
  w: 604_800_000,
  M: 2_592_000_000,
};

export const STANDARD_TIMEFRAMES: ReadonlyArray<readonly [string, number]> = [
  ['1s', 1000],
  ['1m', 60_000],
  ['3m', 180_000],
  ['5m', 300_000],
  ['15m', 900_000],
  ['30m', 1_800_000],
  ['1h', 3_600_000],
  ['2h', 7_200_000],
  ['4h', 14_400_000],
  ['1d', 86_400_000],
  ['1w', 604_800_000],
  ['1M', 2_592_000_000],
];
const STANDARD_DURATION = new Map(STANDARD_TIMEFRAMES);

export function isValidTimeframe(text: string): boolean {
  return TIMEFRAME_PATTERN.test(text.trim());
}

export function timeframeDurationMs(timeframe: string): number {
  const standard = STANDARD_DURATION.get(timeframe);
  if (standard !== undefined) return standard;
  const match = TIMEFRAME_PATTERN.exec(timeframe);
  if (!match) return 60_000;
  return Number(match[1]) * UNIT_MS[match[2] as TimeframeUnit];
}

/**
 * A custom timeframe in its canonical text. Whole minute counts up to a day
 * fold into hours or a day first; whatever is left must still be a valid
 * timeframe (a count of at most 999), else there is none.
 */
export function normalizeCustomTimeframe(count: number, unit: TimeframeUnit): string | null {
  if (!Number.isInteger(count) || count < 1) return null;
  if (unit === 's' && count === 60) return '1m';
  if (unit === 'm' && count === 1440) return '1d';
  if (unit === 'm' && count % 60 === 0 && count <= 1440) return `${count / 60}h`;
  if (unit === 'h' && count === 24) return '1d';
  if (unit === 'd' && count === 7) return '1w';
  return count <= 999 ? `${count}${unit}` : null;
}

export interface CryptoVenue {
  id: string;
  exchange: string;
  venue: string;
  productZh: string;
  productEn: string;
  endpoint: string;
}

export const CRYPTO_VENUES: readonly CryptoVenue[] = [
  {
    id: 'binance',
    exchange: 'BINANCE',
    venue: 'Binance',
    productZh: '现货',
    productEn: 'Spot',
    endpoint: 'https://api.binance.com',
  },
  {
    id: 'binance-usdm',
    exchange: 'BINANCE-USDM',
    venue: 'Binance',
    productZh: 'U 本位合约',
    productEn: 'USDⓈ-M futures',
    endpoint: 'https://fapi.binance.com',
  },
  {
    id: 'binance-coinm',
    exchange: 'BINANCE-COINM',
    venue: 'Binance',
    productZh: '币本位合约',
    productEn: 'COIN-M futures',
    endpoint: 'https://dapi.binance.com',
  },
  {
    id: 'okx',
    exchange: 'OKX',
    venue: 'OKX',
    productZh: '现货',
    productEn: 'Spot',
    endpoint: 'https://www.okx.com',
  },
  {
    id: 'okx-swap',
    exchange: 'OKX-SWAP',
    venue: 'OKX',
    productZh: '永续合约',
    productEn: 'Perpetual',
    endpoint: 'https://www.okx.com',
  },
  {
    id: 'okx-futures',
    exchange: 'OKX-FUTURES',
    venue: 'OKX',
    productZh: '交割合约',
    productEn: 'Expiry futures',
    endpoint: 'https://www.okx.com',
  },
  {
    id: 'bitget',
    exchange: 'BITGET',
    venue: 'Bitget',
    productZh: '现货',
    productEn: 'Spot',
    endpoint: 'https://api.bitget.com',
  },
  {
    id: 'bitget-usdt',
    exchange: 'BITGET-USDT-FUTURES',
    venue: 'Bitget',
    productZh: 'USDT 合约',
    productEn: 'USDT futures',
    endpoint: 'https://api.bitget.com',
  },
  {
    id: 'bitget-usdc',
    exchange: 'BITGET-USDC-FUTURES',
    venue: 'Bitget',
    productZh: 'USDC 合约',
    productEn: 'USDC futures',
    endpoint: 'https://api.bitget.com',
  },
  {
    id: 'bitget-coin',
    exchange: 'BITGET-COIN-FUTURES',
    venue: 'Bitget',
    productZh: '币本位合约',
    productEn: 'Coin futures',
    endpoint: 'https://api.bitget.com',
  },
];

export interface PresetSource {
  id: string;
  name: string;
  market: Market;
  liveStream: boolean;
  needsKey: boolean;
  endpoint: string;
}

export const PRESET_EQUITY_SOURCES: readonly PresetSource[] = [
  {
    id: 'us-equities',
    name: 'Yahoo Finance',
    market: 'US',
    liveStream: true,
    needsKey: false,
    endpoint: 'https://query1.finance.yahoo.com',
  },
  {
    id: 'us-eastmoney',
    name: 'EastMoney US',
    market: 'US',
    liveStream: false,
    needsKey: false,
    endpoint: 'https://push2his.eastmoney.com',
  },
  {
    id: 'us-finnhub',
    name: 'Finnhub US WebSocket',
    market: 'US',
    liveStream: true,
    needsKey: true,
    endpoint: 'https://finnhub.io',
  },
  {
    id: 'us-alpaca',
    name: 'Alpaca US IEX WebSocket',
    market: 'US',
    liveStream: true,
    needsKey: true,
    endpoint: 'https://data.alpaca.markets',
  },
  {
    id: 'cn-equities',
    name: 'EastMoney',
    market: 'CN',
    liveStream: false,
    needsKey: false,
    endpoint: 'https://push2his.eastmoney.com',
  },
];

/** Every preset source: the crypto venues first, then the equity sources. */
export const PRESET_SOURCES: readonly PresetSource[] = [
  ...CRYPTO_VENUES.map((v) => ({
    id: v.id,
    name: `${v.venue} · ${v.productEn}`,
    market: 'CRYPTO' as Market,
    liveStream: true,
    needsKey: false,
    endpoint: v.endpoint,
  })),
  ...PRESET_EQUITY_SOURCES,
];

export function venueLabel(exchange: string, locale: Locale): string {
  const venue = CRYPTO_VENUES.find((v) => v.exchange === exchange);
  if (!venue) return exchange;
  return `${venue.venue} · ${locale === 'zh' ? venue.productZh : venue.productEn}`;
}

const MARKET_KEYS: Record<string, string> = {
  CRYPTO: 'search.crypto',
  US: 'search.us',
  CN: 'search.cn',
};

/** A market's name in the interface's language (the id of a market without one). */
export function marketLabel(market: string, t: (key: string) => string): string {
  const key = MARKET_KEYS[market];
  return key ? t(key) : market;
}
