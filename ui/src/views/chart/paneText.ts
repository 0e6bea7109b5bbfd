// The texts a pane shows for its feed and for a failed load, in the user's language.

import { ChartLoadFailure } from '../../core/chartLoadFailure';
import type { Translate } from '../../locale/locale';
import { explainFailure, isNetworkTrouble } from '../common/failureReason';
import { PRESET_SOURCES, venueLabel, type Locale } from '../../market/vocabulary';
import type { FeedSnapshot, FeedStatus } from '../../pane/paneLogic';

const FEED_KEYS: Partial<Record<FeedStatus, string>> = {
  LOADING: 'topbar.syncing',
  QUIET: 'topbar.quiet',
  STALE: 'topbar.stale',
  ERROR: 'topbar.error',
  SIM: 'topbar.sim',
  LIVE: 'topbar.live',
  POLL: 'pane.poll',
};

/** The user's words for each failed part of a feed. */
const PART_KEYS = {
  load: 'failure.chartLoad',
  live: 'failure.live',
  indicators: 'failure.indicators',
} as const;

/** The short label of a feed status: the pill's and the pane header's. */
export function feedLabel(status: FeedStatus, t: Translate): string {
  const key = FEED_KEYS[status];
  return key ? t(key) : t('topbar.connected');
}

/** The pill's label: as the header's, but a streaming or polling feed reads "Connected". */
export function pillLabel(status: FeedStatus, t: Translate): string {
  return status === 'LIVE' || status === 'POLL' ? t('topbar.connected') : feedLabel(status, t);
}

/** The tooltip of the feed pill: a failure is said in the user's words before the core's text. */
export function feedTooltip(feed: FeedSnapshot, t: Translate): string {
  const failed = feed.failure ? t(PART_KEYS[feed.failure.part]) : null;
  const error =
    feed.errorMsg && failed
      ? t('failure.withDetail', { what: failed, err: feed.errorMsg })
      : feed.errorMsg;
  const base =
    feed.status === 'QUIET'
      ? t('topbar.quietTooltip')
      : feed.status === 'STALE'
        ? error || t('topbar.staleTooltip')
        : feed.status === 'ERROR'
          ? (error ?? feedLabel('ERROR', t))
          : pillLabel(feed.status, t);
  return feed.latencyMs !== null
    ? `${base} · ${t('topbar.snapshotTime', { ms: feed.latencyMs.toFixed(1) })}`
    : base;
}

const MARKET_NAMES: Record<string, [zh: string, en: string]> = {
  US: ['美股', 'US equities'],
  CN: ['A 股', 'China A-shares'],
};

/** The data source a symbol is served by, as the user knows it: the venue or the market. */
export function sourceLabel(symbolId: string, locale: Locale): string {
  const [market, exchange] = symbolId.split(':');
  if (market === 'CRYPTO') return venueLabel(exchange ?? '', locale);
  const names = MARKET_NAMES[market];
  return names ? names[locale === 'zh' ? 0 : 1] : market;
}

/** The source named by a "provider '…'" text, when it is one of the presets. */
function namedProvider(message: string): string | null {
  const m = /provider '([^']+)'/.exec(message);
  return m ? (PRESET_SOURCES.find((s) => s.id === m[1])?.name ?? null) : null;
}

export interface LoadFailureView {
  /** What happened and what to do, in the user's language. */
  text: string;
  /** The core's own text, shown below it; null when the text above is the core's. */
  detail: string | null;
  /** The market whose data sources the banner offers to open (a switched-off source). */
  connectMarket?: string;
  /** The data sources are offered for network trouble (not to switch a source on). */
  network?: boolean;
}

/**
 * The banner of a failed load. A missing, switched-off, limiting or unreachable source is named
 * in the user's language with what to do or what happens next, the core's text following as a
 * detail; other failures say that the chart could not be loaded (and why, where the core's text
 * shows network trouble), the core's text following.
 */
export function loadFailureView(
  error: unknown,
  symbolId: string,
  locale: Locale,
  t: Translate,
  searchKeys: string,
): LoadFailureView {
  const code = error instanceof ChartLoadFailure ? error.code : null;
  const message = error instanceof Error ? error.message : String(error);
  const hint = t('pane.sourceHint', { keys: searchKeys });
  // Chinese sentences follow each other without a space.
  const sep = locale === 'zh' ? '' : ' ';
  if (code === 'SOURCE_DISABLED') {
    const source = namedProvider(message) ?? sourceLabel(symbolId, locale);
    return {
      text: `${t('pane.sourceOff', { source })}${sep}${hint}`,
      detail: message,
      connectMarket: symbolId.split(':')[0] ?? 'ALL',
    };
  }
  if (code === 'DESKTOP_MARKET_API_REQUIRED' || message === 'DESKTOP_MARKET_API_REQUIRED')
    return { text: t('pane.desktopRequired'), detail: null };
  // A source that refuses for now or cannot be reached: the pane retries by itself. Network
  // trouble the core's text shows is named, with what to try.
  if (code === 'RATE_LIMITED' || code === 'NETWORK') {
    const source = namedProvider(message) ?? sourceLabel(symbolId, locale);
    if (code === 'NETWORK') {
      const v = explained('failure.chartLoad', error, symbolId, locale, t);
      if (v.network) return { ...v, text: `${v.text}${sep}${t('failure.chartRetries')}` };
    }
    const key = code === 'RATE_LIMITED' ? 'pane.rateLimited' : 'pane.networkError';
    return { text: t(key, { source }), detail: message };
  }
  if (message.startsWith('adapter not found')) {
    const source = sourceLabel(symbolId, locale);
    return { text: `${t('pane.sourceMissing', { source })}${sep}${hint}`, detail: message };
  }
  // Anything else: what failed in the user's words, the core's text below.
  return explained('failure.chartLoad', error, symbolId, locale, t);
}

/**
 * `error` said after what failed (the text of `whatKey`), with the data sources of the symbol's
 * market offered where network trouble is the reason.
 */
function explained(
  whatKey: string,
  error: unknown,
  symbolId: string,
  locale: Locale,
  t: Translate,
): LoadFailureView {
  const message = error instanceof Error ? error.message : String(error);
  const source = namedProvider(message) ?? sourceLabel(symbolId, locale);
  const v = explainFailure(t(whatKey), error, { source, locale, t });
  return isNetworkTrouble(v.trouble)
    ? { text: v.text, detail: v.detail, connectMarket: symbolId.split(':')[0], network: true }
    : { text: v.text, detail: v.detail };
}

/**
 * What the feed pill says when opened: the pane's failure in the user's language (a failed load
 * as its banner says it) with the core's text as the detail; otherwise the tooltip's text.
 */
export function feedReason(
  feed: FeedSnapshot,
  symbolId: string,
  locale: Locale,
  t: Translate,
  searchKeys: string,
): LoadFailureView {
  const f = feed.failure;
  if (!f) return { text: feedTooltip(feed, t), detail: null };
  if (f.part === 'load') return loadFailureView(f.error, symbolId, locale, t, searchKeys);
  return explained(PART_KEYS[f.part], f.error, symbolId, locale, t);
}
