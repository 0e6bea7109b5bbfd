// The feed snapshot of each pane of a window, kept outside the shell's state: a pane's feed
// changes with every load and with its live state, and only the top bar's pill shows it, so a
// change renders the pill alone instead of the whole window (whose chart would otherwise wait for
// that render before its first frame with bars).

import { useCallback, useSyncExternalStore } from 'react';
import type { FeedSnapshot } from '../../pane/paneLogic';

const LOADING: FeedSnapshot = { status: 'LOADING', latencyMs: null, errorMsg: null };

const sameFeed = (a: FeedSnapshot, b: FeedSnapshot) =>
  a.status === b.status &&
  a.latencyMs === b.latencyMs &&
  a.errorMsg === b.errorMsg &&
  (a.failure ?? null) === (b.failure ?? null);

export class PaneFeeds {
  private readonly feeds = new Map<string, FeedSnapshot>();
  private readonly listeners = new Set<() => void>();

  /** Takes a pane's newest snapshot; one equal to the last tells nobody. */
  set(paneId: string, feed: FeedSnapshot): void {
    const last = this.feeds.get(paneId);
    if (last && sameFeed(last, feed)) return;
    this.feeds.set(paneId, feed);
    for (const listener of this.listeners) listener();
  }

  /** The pane's last snapshot; loading until it has told one. */
  get(paneId: string): FeedSnapshot {
    return this.feeds.get(paneId) ?? LOADING;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

/** The pane's feed, rendering its caller again when it changes. */
export function usePaneFeed(feeds: PaneFeeds, paneId: string): FeedSnapshot {
  const read = useCallback(() => feeds.get(paneId), [feeds, paneId]);
  return useSyncExternalStore(feeds.subscribe, read);
}
