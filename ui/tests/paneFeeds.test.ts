// The window's pane feeds: the top bar's pill reads them, and only a changed snapshot tells it.

import { describe, expect, it } from 'vitest';
import type { FeedSnapshot } from '../src/pane/paneLogic';
import { PaneFeeds } from '../src/views/shell/paneFeeds';

const live: FeedSnapshot = { status: 'LIVE', latencyMs: 12, errorMsg: null };
const failure = { part: 'live' as const, error: 'closed' };

describe('the pane feeds', () => {
  it('give a pane that has told nothing as loading, and each pane its own', () => {
    const feeds = new PaneFeeds();
    expect(feeds.get('p1')).toEqual({ status: 'LOADING', latencyMs: null, errorMsg: null });
    feeds.set('p1', live);
    expect(feeds.get('p1')).toBe(live);
    expect(feeds.get('p2').status).toBe('LOADING');
  });

  it.each<[string, FeedSnapshot, boolean]>([
    ['an equal copy', { ...live }, false],
    ['another status', { ...live, status: 'STALE' }, true],
    ['another latency', { ...live, latencyMs: 13 }, true],
    ['an error text', { ...live, errorMsg: 'gone' }, true],
    ['a failure', { ...live, failure }, true],
    ['no failure where null was', { ...live, failure: null }, false],
  ])('after a snapshot, %s tells the listeners: %s', (_, next, told) => {
    const feeds = new PaneFeeds();
    feeds.set('p1', live);
    let calls = 0;
    const off = feeds.subscribe(() => (calls += 1));
    feeds.set('p1', next);
    expect(calls).toBe(told ? 1 : 0);
    expect(feeds.get('p1')).toBe(told ? next : live);
    off();
    feeds.set('p1', { ...next, latencyMs: 99 });
    expect(calls).toBe(told ? 1 : 0);
  });
});
