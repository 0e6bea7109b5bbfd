// The pane's quote line: a quote subscription of its own for its one symbol, and until the
// first quote arrives the source's issue, asked every 5 s and at once when the sources change
// (a source switched on no longer reads as off for up to 5 s). A core without the quote
// commands gets neither: no subscription, no polling, nothing shown.

import { useRef, useState } from 'react';
import { usePaintedEffect } from './paintedEffect';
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

/**
 * The quote and, until one comes, the source's issue for `symbolId`. `sourcesRevision` rises
 * when the sources change: the issue is then asked again at once.
 */
export function useQuoteLine(windowId: string, symbolId: string, sourcesRevision = 0) {
  const [quote, setQuote] = useState<QuoteSnapshot | null>(null);
  const [issue, setIssue] = useState<string | null>(null);
  // Asks the issue now (nothing once a quote has come); set by the subscription's effect.
  const askNow = useRef<() => void>(() => {});
  usePaintedEffect(() => {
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
    // Each ask's answer is taken only while it is the newest: an answer to an ask from before
    // the sources changed must not replace what was asked since.
    let asked = 0;
    const poll = () => {
      // The preview has no sources whose issues could be asked.
      if (shown || !alive || backendKind() !== 'shell' || commandMissing('quote_issues')) return;
      clearTimeout(timer);
      timer = 0;
      const ask = ++asked;
      quoteIssues([symbolId]).then(
        (issues) => {
          if (!alive || shown || ask !== asked) return;
          setIssue(issues[symbolId] ?? null);
          timer = setTimeout(poll, QUOTE_ISSUE_POLL_MS);
        },
        (e) => {
          // A core without the command is not asked again.
          if (noteIfMissing('quote_issues', e) || !alive || ask !== asked) return;
          noteRejection('quote_issues', e);
          timer = setTimeout(poll, QUOTE_ISSUE_POLL_MS);
        },
      );
    };
    askNow.current = poll;
    poll();
    return () => {
      alive = false;
      askNow.current = () => {};
      clearTimeout(timer);
      stop();
    };
  }, [symbolId, windowId]);
  // The first ask is the subscription's own; later revisions ask again.
  const seenRevision = useRef(sourcesRevision);
  usePaintedEffect(() => {
    if (seenRevision.current === sourcesRevision) return;
    seenRevision.current = sourcesRevision;
    askNow.current();
  }, [sourcesRevision]);
  return { quote, issue };
}
