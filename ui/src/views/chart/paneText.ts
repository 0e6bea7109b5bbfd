// The texts a pane shows for its feed and for a failed load, in the user's language.

import { ChartLoadFailure } from '../../core/chartLoadFailure';
import type { Translate } from '../../locale/locale';
import { PRESET_SOURCES, venueLabel, type Locale } from '../../market/vocabulary';
import type { FeedSnapshot, FeedStatus } from './paneLogic';

const FEED_KEYS: Partial<Record<FeedStatus, string>> = {
  LOADING: 'topbar.syncing',
  QUIET: 'topbar.quiet',
  STALE: 'topbar.stale',
  ERROR: 'topbar.error',
  SIM: 'topbar.sim',
  LIVE: 'topbar.live',
  POLL: 'pane.poll',
};

/** The short label of a feed status: the pill's and the pane header's. */
export function feedLabel(status: FeedStatus, t: Translate): string {
  const key = FEED_KEYS[status];
  return key ? t(key) : t('topbar.connected');
}

/** The pill's label: as the header's, but a streaming or polling feed reads "Connected". */
export function pillLabel(status: FeedStatus, t: Translate): string {
  return status === 'LIVE' || status === 'POLL' ? t('topbar.connected') : feedLabel(status, t);
}

/** The tooltip of the feed pill. */
export function feedTooltip(feed: FeedSnapshot, t: Translate): string {
  const base =
    feed.status === 'QUIET'
      ? t('topbar.quietTooltip')
      : feed.status === 'STALE'
        ? feed.errorMsg || t('topbar.staleTooltip')
        : feed.status === 'ERROR'
          ? (feed.errorMsg ?? feedLabel('ERROR', t))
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
}

/**
 * The banner of a failed load. A missing, switched-off, limiting or unreachable source is named
 * in the user's language with what to do or what happens next, the core's text following as a
 * detail; other failures show the core's text.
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
  // A source that refuses for now or cannot be reached: the pane retries by itself.
  if (code === 'RATE_LIMITED' || code === 'NETWORK') {
    const source = namedProvider(message) ?? sourceLabel(symbolId, locale);
    const key = code === 'RATE_LIMITED' ? 'pane.rateLimited' : 'pane.networkError';
    return { text: t(key, { source }), detail: message };
  }
  if (message.startsWith('adapter not found')) {
    const source = sourceLabel(symbolId, locale);
    return { text: `${t('pane.sourceMissing', { source })}${sep}${hint}`, detail: message };
  }
  return { text: message, detail: null };
}
