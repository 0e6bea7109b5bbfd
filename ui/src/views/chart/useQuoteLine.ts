// The pane's quote line: a quote subscription of its own for its one symbol, and until the
// first quote arrives the source's issue, asked every 5 s. A core without the quote commands
// gets neither: no subscription, no polling, nothing shown.

import { useEffect, useState } from 'react';
import { commandMissing, noteIfMissing } from '../../core/availability';
import { backendKind } from '../../core/backend';
import { quoteIssues, setWatchlistViewport, subscribeWatchlistQuotes } from '../../core/commands';
import { noteRejection } from '../../core/rejections';
import { quoteIsNewer, readQuote, type QuoteSnapshot } from '../../market/quote';

export const QUOTE_ISSUE_POLL_MS = 5000;

const uuid = () =>
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;

export function useQuoteLine(windowId: string, symbolId: string) {
  const [quote, setQuote] = useState<QuoteSnapshot | null>(null);
  const [issue, setIssue] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    let shown: QuoteSnapshot | null = null;
    let stop: () => void = () => {};
    let timer: ReturnType<typeof setTimeout> | 0 = 0;
    setQuote(null);
    setIssue(null);
    const watcher = `${windowId}:quote:${uuid()}`;
    const take = (raw: unknown) => {
      const q = readQuote(raw);
      if (!alive || !q || q.symbol !== symbolId || !quoteIsNewer(q, shown)) return;
      shown = q;
      clearTimeout(timer);
      setQuote(q);
    };
    // A command this core lacks is not asked again by any pane.
    if (!commandMissing('subscribe_watchlist_quotes'))
      subscribeWatchlistQuotes(watcher, take)
        .then((off) => {
          if (!alive) return off();
          stop = off;
          return setWatchlistViewport(watcher, [symbolId]).then((list) => list.forEach(take));
        })
        .catch((e) => {
          if (!noteIfMissing('subscribe_watchlist_quotes', e))
            noteRejection('subscribe_watchlist_quotes', e);
        });
    const poll = () => {
      // The preview has no sources whose issues could be asked.
      if (shown || !alive || backendKind() !== 'shell' || commandMissing('quote_issues')) return;
      quoteIssues([symbolId]).then(
        (issues) => {
          if (!alive || shown) return;
          setIssue(issues[symbolId] ?? null);
          timer = setTimeout(poll, QUOTE_ISSUE_POLL_MS);
        },
        (e) => {
          // A core without the command is not asked again.
          if (noteIfMissing('quote_issues', e) || !alive) return;
          noteRejection('quote_issues', e);
          timer = setTimeout(poll, QUOTE_ISSUE_POLL_MS);
        },
      );
    };
    poll();
    return () => {
      alive = false;
      clearTimeout(timer);
      stop();
    };
  }, [symbolId, windowId]);
  return { quote, issue };
}
