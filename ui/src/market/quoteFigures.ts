// The figures a watchlist row shows for a quote: the change of each measure, the primary and
// secondary change in and out of extended sessions, the row's price text, the volume text and
// the details of its tooltip, plus the order of a list sorted by a figure.

import type { Translate } from '../locale/locale';
import { percentText, quotePriceText, sessionLine, factsLine, type QuoteSnapshot } from './quote';

export type ChangeMeasure = 'day' | 'rolling' | 'pre' | 'post' | 'overnight';
export type Measure = 'last' | ChangeMeasure;

export const MEASURES: readonly Measure[] = ['last', 'day', 'rolling', 'pre', 'post', 'overnight'];

const SESSION_OF: Partial<Record<Measure, string>> = {
  pre: 'PRE',
  post: 'POST',
  overnight: 'OVERNIGHT',
};

const EXTENDED_MEASURE: Record<string, ChangeMeasure> = {
  PRE: 'pre',
  POST: 'post',
  OVERNIGHT: 'overnight',
};

const session = (q: QuoteSnapshot) => (q.facts?.session ?? '').toUpperCase();

/** The change in percent of a measure; null for "last", without facts or without a base. */
export function changePct(q: QuoteSnapshot, measure: Measure): number | null {
  const f = q.facts;
  if (measure === 'last' || !f) return null;
  const s = session(q);
  const needs = SESSION_OF[measure];
  if (needs && s !== needs) return null;
  const base =
    measure === 'rolling' ? f.rollingBase : measure === 'day' ? f.dayBase : f.extendedBase;
  if (!base || !(base.price > 0)) return null;
  const price = measure === 'day' && s in EXTENDED_MEASURE && f.regular ? f.regular.price : q.last;
  return Number.isFinite(price) ? (price / base.price - 1) * 100 : null;
}

/** The figure a row is sorted by: the price for "last", else the change. */
export function sortFigure(q: QuoteSnapshot | null | undefined, measure: Measure): number | null {
  if (!q) return null;
  return measure === 'last' ? q.last : changePct(q, measure);
}

export interface RowFigures {
  primary: number | null;
  /** The second change during an extended session, with its label. */
  secondary: { label: string; pct: number | null } | null;
  /** The regular session's close, shown under the price during an extended session. */
  close: number | null;
}

/** The primary and secondary change of a row shown with `measure` chosen. */
export function rowFigures(q: QuoteSnapshot, measure: Measure, t: Translate): RowFigures {
  const s = session(q);
  const ext = EXTENDED_MEASURE[s];
  const primary = changePct(q, measure === 'last' ? 'day' : measure);
  if (!ext) return { primary, secondary: null, close: null };
  const extendedChosen = measure === 'pre' || measure === 'post' || measure === 'overnight';
  const secondary = extendedChosen
    ? { label: t('wlq.secDay'), pct: changePct(q, 'day') }
    : { label: t(`wlq.sec_${ext}`), pct: changePct(q, ext) };
  const regular = q.facts?.regular?.price;
  return { primary, secondary, close: regular && regular > 0 ? regular : null };
}

/** A row's price: the symbol's precision (8 for PEPE and SHIB, else 2), more digits below 0.001. */
export function rowPriceText(price: number, symbolId: string, precision?: number): string {
  if (!Number.isFinite(price)) return '—';
  let digits = precision ?? (/PEPE|SHIB/.test(symbolId) ? 8 : 2);
  const a = Math.abs(price);
  if (a > 0 && a < 0.001) digits = Math.max(digits, Math.min(8, Math.ceil(-Math.log10(a)) + 3));
  const text = price.toFixed(Math.min(8, Math.max(0, digits)));
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

/** 0; B, M, K with one decimal from 1e9, 1e6, 1e3; three significant digits below 1; else whole. */
export function abbreviate(v: number): string {
  if (!Number.isFinite(v) || v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1e9) return `${(v / 1e9).toFixed(1)}B`;
  if (a >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  if (a >= 1e3) return `${(v / 1e3).toFixed(1)}K`;
  if (a < 1) return String(Number(v.toPrecision(3)));
  return String(Math.round(v));
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** "24h" with the 24-hour base volume and asset, else "Day" with the day's lots, else nothing. */
export function volumeText(q: QuoteSnapshot, baseAsset: string | null, t: Translate): string {
  const f = q.facts;
  if (!f) return '';
  const base = f.volume24h?.base;
  if (finite(base)) return t('wlq.vol24h', { v: abbreviate(base), asset: baseAsset || 'base' });
  if (finite(f.dayLots)) return t('wlq.volDay', { v: abbreviate(f.dayLots) });
  return '';
}

/** The time zone quote times are shown in: the market's. */
export function marketZone(symbolId: string): string {
  const market = symbolId.split(':')[0];
  return market === 'US' ? 'America/New_York' : market === 'CN' ? 'Asia/Shanghai' : 'UTC';
}

function timeIn(ms: number, zone: string, locale: string): string {
  const text = new Intl.DateTimeFormat(locale === 'zh' ? 'zh-CN' : 'en-US', {
    timeZone: zone,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  }).format(ms);
  return `${text} ${zone}`;
}

/** The tooltip of a row, one line each. */
export function quoteDetails(
  q: QuoteSnapshot,
  symbolId: string,
  t: Translate,
  locale: string,
): string[] {
  const f = q.facts ?? {};
  const zone = marketZone(symbolId);
  const lines: string[] = [];
  const provider =
    f.provider === 'us-equities' ? `${t('wlq.usEquities')} · ${f.provider}` : f.provider;
  lines.push([symbolId, provider].filter(Boolean).join(' · '));
  const s = sessionLine(q, t);
  if (s) lines.push(s);
  const facts = factsLine(q, symbolId, t);
  if (facts) lines.push(facts);
  const ticker = q.source === 'ticker';
  if (finite(q.ts))
    lines.push(`${t(ticker ? 'wlq.quoteTime' : 'wlq.sampledBar')} ${timeIn(q.ts, zone, locale)}`);
  if (finite(q.receivedAt))
    lines.push(
      `${t(q.source === 'cache' ? 'wlq.cacheRead' : 'wlq.received')} ${timeIn(q.receivedAt, zone, locale)}`,
    );
  if (!ticker) lines.push(t('wlq.lastTradeNone'));
  const based = (key: string, b: { price: number; time?: number } | null | undefined) => {
    if (!b || !finite(b.price)) return;
    const when = finite(b.time) ? ` · ${timeIn(b.time, zone, locale)}` : '';
    lines.push(`${t(key)} ${quotePriceText(b.price, symbolId)}${when}`);
  };
  based('wlq.regular', f.regular);
  based('wlq.dayBasis', f.dayBase);
  based('wlq.extendedBasis', f.extendedBase);
  based('wlq.rollingBasis', f.rollingBase);
  if (finite(f.requestMs)) lines.push(t('wlq.requestMs', { ms: Math.round(f.requestMs) }));
  const v = f.volume24h;
  if (v && finite(v.base)) lines.push(`${t('wlq.vol24hBase')} ${abbreviate(v.base)}`);
  if (v && finite(v.quote)) lines.push(`${t('wlq.vol24hQuote')} ${abbreviate(v.quote)}`);
  if (v && finite(v.contracts))
    lines.push(`${t('wlq.vol24hContracts')} ${abbreviate(v.contracts)}`);
  if (f.error) lines.push(f.error);
  return lines;
}

export { percentText };

/**
 * The symbols in sorted order: by the figure, descending or ascending; rows without one last in
 * both directions; ties in their manual order.
 */
export function sortSymbols(
  symbols: readonly string[],
  figure: (symbol: string) => number | null,
  descending: boolean,
): string[] {
  const rows = symbols.map((s, i) => ({ s, i, v: figure(s) }));
  rows.sort((a, b) => {
    const an = a.v === null || !Number.isFinite(a.v);
    const bn = b.v === null || !Number.isFinite(b.v);
    if (an || bn) return an === bn ? a.i - b.i : an ? 1 : -1;
    const d = descending ? b.v! - a.v! : a.v! - b.v!;
    return d !== 0 ? d : a.i - b.i;
  });
  return rows.map((r) => r.s);
}
