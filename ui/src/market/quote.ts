// How a quote is shown beside a chart: which of two quotes is newer, the price text,
// the facts line (change against the day, rolling and extended-session bases) and the
// session line, in the interface's language.

import type { Translate } from '../locale/locale';

export interface QuoteBase {
  price: number;
  time?: number;
}

export interface QuoteFacts {
  provider?: string;
  session?: string;
  marketClosed?: boolean;
  delayMinutes?: number;
  error?: string | null;
  regular?: QuoteBase | null;
  dayBase?: QuoteBase | null;
  extendedBase?: QuoteBase | null;
  rollingBase?: QuoteBase | null;
  volume24h?: { base?: number | null; quote?: number | null; contracts?: number | null } | null;
  dayLots?: number | null;
  requestMs?: number | null;
}

export interface QuoteSnapshot {
  symbol: string;
  last: number;
  ts?: number | null;
  receivedAt?: number | null;
  source?: 'ticker' | 'candle' | 'cache' | string;
  facts?: QuoteFacts | null;
}

/** Reads a quote as the core sends it; null when it has no symbol or no finite last price. */
export function readQuote(raw: unknown): QuoteSnapshot | null {
  if (!raw || typeof raw !== 'object') return null;
  const q = raw as Record<string, unknown>;
  if (typeof q.symbol !== 'string' || typeof q.last !== 'number' || !Number.isFinite(q.last))
    return null;
  return q as unknown as QuoteSnapshot;
}

/** Whether `next` replaces `shown`: never a cached one over a live one; then by quote time; then by receive time. */
export function quoteIsNewer(next: QuoteSnapshot, shown: QuoteSnapshot | null): boolean {
  if (!shown) return true;
  if (next.source === 'cache' && shown.source !== 'cache') return false;
  if (shown.source === 'cache' && next.source !== 'cache') return true;
  const a = next.ts ?? null;
  const b = shown.ts ?? null;
  if (a !== null && b !== null && a !== b) return a > b;
  return (next.receivedAt ?? 0) > (shown.receivedAt ?? 0);
}

/** The price text of the quote line: the symbol's precision when known, else by size and market. */
export function quotePriceText(price: number, symbolId: string, precision?: number): string {
  if (!Number.isFinite(price)) return '—';
  const market = symbolId.split(':')[0];
  const equity = market === 'US' || market === 'CN';
  const a = Math.abs(price);
  let digits: number;
  if (precision !== undefined) {
    digits = Math.min(8, precision);
    if (!equity && a > 0 && a < 0.001)
      digits = Math.max(digits, Math.min(8, Math.ceil(-Math.log10(a)) + 3));
  } else if (equity) digits = a >= 1 ? 2 : a >= 0.01 ? 4 : Math.min(8, sig(a, 6));
  else digits = a >= 100 ? 2 : a >= 0.01 ? 4 : a >= 0.0001 ? 6 : Math.min(8, sig(a, 8));
  const text = price.toFixed(digits);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

/** Decimals that show `n` significant digits of `a`. */
const sig = (a: number, n: number) => (a > 0 ? Math.max(0, n - 1 - Math.floor(Math.log10(a))) : 2);

/** "—", or a sign ("−", "+" or none), two decimals and "%". */
export function percentText(v: number | null): string {
  if (v === null || !Number.isFinite(v)) return '—';
  const sign = v < 0 ? '−' : v > 0 ? '+' : '';
  return `${sign}${Math.abs(v).toFixed(2)}%`;
}

const EXTENDED: Record<string, string> = {
  PRE: 'quote.pre',
  POST: 'quote.post',
  OVERNIGHT: 'quote.overnight',
};

const change = (price: number | undefined, base: QuoteBase | null | undefined) =>
  price !== undefined && base && base.price > 0 ? (price / base.price - 1) * 100 : null;

/** "Close" during post and overnight sessions, "Day", "Rolling 24h" for crypto and the extended session's change. */
export function factsLine(q: QuoteSnapshot, symbolId: string, t: Translate): string {
  const f = q.facts;
  if (!f) return '';
  const session = (f.session ?? '').toUpperCase();
  const parts: string[] = [];
  const extended = session in EXTENDED;
  if ((session === 'POST' || session === 'OVERNIGHT') && f.regular && f.regular.price > 0)
    parts.push(t('quote.close', { price: quotePriceText(f.regular.price, symbolId) }));
  const dayPrice = extended && f.regular ? f.regular.price : q.last;
  if (f.dayBase) parts.push(t('quote.day', { pct: percentText(change(dayPrice, f.dayBase)) }));
  if (symbolId.startsWith('CRYPTO:') && f.rollingBase)
    parts.push(t('quote.rolling', { pct: percentText(change(q.last, f.rollingBase)) }));
  if (extended && f.extendedBase)
    parts.push(t(EXTENDED[session], { pct: percentText(change(q.last, f.extendedBase)) }));
  return parts.join(' · ');
}

/** The sessions' names: text keys, "24/7" as it is. */
const SESSION_NAMES: Record<string, string> = {
  REGULAR: 'pane.barRegular',
  PRE: 'pane.barPre',
  POST: 'pane.barPost',
  OVERNIGHT: 'pane.barOvernight',
  '24/7': '24/7',
  CONTINUOUS: '24/7',
  CLOSED: 'quote.closed',
};

/** The session, "Closed", "Delayed {n}m" and "Connection error", joined by " · ". */
export function sessionLine(q: QuoteSnapshot, t: Translate): string {
  const f = q.facts;
  if (!f) return '';
  const parts: string[] = [];
  const session = (f.session ?? '').toUpperCase();
  if (SESSION_NAMES[session]) parts.push(t(SESSION_NAMES[session]));
  if (f.marketClosed && session !== 'CLOSED') parts.push(t('quote.closed'));
  if (f.delayMinutes && f.delayMinutes > 0) parts.push(t('quote.delayed', { n: f.delayMinutes }));
  if (f.error) parts.push(t('quote.connectionError'));
  return parts.join(' · ');
}
