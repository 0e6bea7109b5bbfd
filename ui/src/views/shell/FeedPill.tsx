// The feed-status pill of the top bar: the active pane's feed, in the user's language. Pressed,
// it opens the reason: what failed and what to try, the core's text below it, and the data
// sources where they may help.

import { useLocale } from '../../locale/LocaleProvider';
import { MenuAnchor } from '../common/MenuAnchor';
import { feedReason, feedTooltip, pillLabel } from '../chart/paneText';
import { keyLabel } from './keys';
import { usePaneFeed, type PaneFeeds } from './paneFeeds';

export function FeedPill({
  feeds,
  paneId,
  symbolId,
  open,
  onToggle,
  onDataSources,
}: {
  /** The window's pane feeds, of which the pill shows `paneId`'s. */
  feeds: PaneFeeds;
  paneId: string;
  symbolId: string;
  open: boolean;
  onToggle: () => void;
  /** Opens the data sources manager on a market. */
  onDataSources: (market: string) => void;
}) {
  const { t, locale } = useLocale();
  const feed = usePaneFeed(feeds, paneId);
  const mark = feed.status === 'ERROR' ? ' error' : feed.status === 'STALE' ? ' warning' : '';
  const reason = open ? feedReason(feed, symbolId, locale, t, keyLabel('⌘K')) : null;
  return (
    <MenuAnchor
      open={open}
      button={
        <button
          type="button"
          className={`kx-feed-pill${mark}`}
          data-status={feed.status}
          aria-expanded={open}
          title={feedTooltip(feed, t)}
          onClick={onToggle}
        >
          <span className={`kx-dot ${feed.status.toLowerCase()}`} />
          {pillLabel(feed.status, t)}
        </button>
      }
    >
      {reason && (
        <div
          className="kx-popover kx-feed-reason"
          role="dialog"
          aria-label={t('failure.feedTitle')}
        >
          <div className="kx-popover-title">{t('failure.feedTitle')}</div>
          <p data-reason>{reason.text}</p>
          {reason.detail && (
            <small className="kx-muted" data-detail>
              {reason.detail}
            </small>
          )}
          {reason.connectMarket && (
            <button
              type="button"
              className="kx-btn"
              data-action="feed-sources"
              onClick={() => onDataSources(reason.connectMarket ?? 'ALL')}
            >
              {reason.network ? t('failure.openSources') : t('pane.connectSource')}
            </button>
          )}
        </div>
      )}
    </MenuAnchor>
  );
}
