// A watchlist exported from TradingView (or any list of symbols) read as text: entries split
// on newlines, commas and semicolons, "###" lines naming the section of the next symbol, each
// entry recognised as this system's symbol text. Duplicates are dropped, unrecognised entries
// listed as skipped. One pass, no backtracking: a long paste parses in linear time.

export interface ImportedList {
  /** Recognised symbols in order, each once. */
  symbols: string[];
  /** Section titles by the symbol they stand above. */
  sections: Record<string, string>;
  /** Entries that were not recognised, as written. */
  skipped: string[];
}

const HEADER_WORDS = new Set(['SYMBOL', 'TICKER', 'CODE', '标的', '代码']);
const MARKETS = new Set(['CN', 'US', 'CRYPTO']);

/** Crypto venues: the exchange of a spot pair and of a perpetual. */
const VENUES: Record<string, [spot: string, perp: string]> = {
  BINANCE: ['BINANCE', 'BINANCE-USDM'],
  BINANCEUS: ['BINANCE', 'BINANCE-USDM'],
  OKX: ['OKX', 'OKX-SWAP'],
  OKEX: ['OKX', 'OKX-SWAP'],
  BITGET: ['BITGET', 'BITGET-USDT-FUTURES'],
};
/** Venues whose pairs are charted on Binance, a USD quote read as USDT. */
const BINANCE_LIKE = new Set([
  'BYBIT',
  'COINBASE',
  'KRAKEN',
  'GATEIO',
  'KUCOIN',
  'HTX',
  'HUOBI',
  'CRYPTO',
]);
const US_EXCHANGES: Record<string, string> = {
  NASDAQ: 'NASDAQ',
  NYSE: 'NYSE',
  ARCA: 'ARCA',
  AMEX: 'AMEX',
  BATS: 'NASDAQ',
  CBOE: 'NASDAQ',
  US: 'NASDAQ',
};
const CN_EXCHANGES: Record<string, string> = {
  SSE: 'SSE',
  SHSE: 'SSE',
  SH: 'SSE',
  SZSE: 'SZSE',
  SZ: 'SZSE',
  BSE: 'BSE',
  BJ: 'BSE',
};

function cryptoPair(exchange: string, rawCode: string): string | null {
  let code = rawCode.replace(/[^A-Z0-9._-]/g, '');
  let perp = false;
  for (const suffix of ['.P', '-PERP', '-SWAP'])
    if (code.endsWith(suffix)) {
      code = code.slice(0, -suffix.length);
      perp = true;
      break;
    }
  code = code.replace(/[-/_]/g, '');
  if (!code) return null;
  const venue = VENUES[exchange];
  if (venue) return `CRYPTO:${venue[perp ? 1 : 0]}:${code}`;
  if (BINANCE_LIKE.has(exchange)) {
    if (code.endsWith('USD')) code += 'T';
    return `CRYPTO:${perp ? 'BINANCE-USDM' : 'BINANCE'}:${code}`;
  }
  return null;
}

/** The symbol text of one entry, or null when it is not recognised. */
export function recogniseSymbol(entry: string): string | null {
  const text = entry.trim().toUpperCase();
  if (!text) return null;
  const parts = text.split(':');
  if (parts.length === 3) {
    return MARKETS.has(parts[0]) && parts[1] && parts[2] ? text : null;
  }
  if (parts.length === 2) {
    const [exchange, code] = parts;
    if (!exchange || !code) return null;
    const crypto = cryptoPair(exchange, code);
    if (crypto) return crypto;
    if (US_EXCHANGES[exchange]) return `US:${US_EXCHANGES[exchange]}:${code}`;
    if (CN_EXCHANGES[exchange]) return `CN:${CN_EXCHANGES[exchange]}:${code}`;
    return null;
  }
  if (parts.length !== 1) return null;
  if (/^\d{6}$/.test(text)) {
    const d = text[0];
    const exchange = d === '6' || d === '5' ? 'SSE' : '489'.includes(d) ? 'BSE' : 'SZSE';
    return `CN:${exchange}:${text}`;
  }
  const pair = /^([A-Z0-9]{2,12})(\.P)?$/.exec(text);
  if (pair && /(USDT|USDC|BTC|ETH)$/.test(pair[1]))
    return `CRYPTO:${pair[2] ? 'BINANCE-USDM' : 'BINANCE'}:${pair[1]}`;
  if (/^[A-Z]{1,5}(\.[A-Z])?$/.test(text)) return `US:NASDAQ:${text}`;
  return null;
}

/** Parses a pasted or loaded list. */
export function parseImportList(text: string): ImportedList {
  const out: ImportedList = { symbols: [], sections: {}, skipped: [] };
  const seen = new Set<string>();
  let pending: string | null = null;
  for (const line of text.split(/\r?\n|\r/)) {
    const trimmed = line.trim();
    if (trimmed.startsWith('###')) {
      const title = trimmed.slice(3).trim();
      pending = title || null;
      continue;
    }
    for (const raw of trimmed.split(/[,;]/)) {
      const entry = raw.trim();
      if (!entry || HEADER_WORDS.has(entry.toUpperCase())) continue;
      const symbol = recogniseSymbol(entry);
      if (!symbol) {
        out.skipped.push(entry);
        continue;
      }
      if (seen.has(symbol)) continue;
      seen.add(symbol);
      out.symbols.push(symbol);
      if (pending) {
        out.sections[symbol] = pending;
        pending = null;
      }
    }
  }
  return out;
}

/** The group name a loaded file gives: its name without the extension. */
export function groupNameFromFile(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return (dot > 0 ? fileName.slice(0, dot) : fileName).trim();
}
