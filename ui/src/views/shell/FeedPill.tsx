// The feed-status pill of the top bar: the active pane's feed, in the user's language.

import { useLocale } from '../../locale/LocaleProvider';
import type { FeedSnapshot } from '../chart/paneLogic';
import { feedTooltip, pillLabel } from '../chart/paneText';

export function FeedPill({ feed }: { feed: FeedSnapshot }) {
  const { t } = useLocale();
  const mark = feed.status === 'ERROR' ? ' error' : feed.status === 'STALE' ? ' warning' : '';
  return (
    <span className={`kx-feed-pill${mark}`} data-status={feed.status} title={feedTooltip(feed, t)}>
      <span className={`kx-dot ${feed.status.toLowerCase()}`} />
      {pillLabel(feed.status, t)}
    </span>
  );
}
