// The symbol search dialog: market tabs, local and provider results, keyboard picking.

import { useEffect, useRef, useState } from 'react';
import { listSymbols, searchLocalSymbols } from '../../core/commands';
import type { SymbolInfo, WatchlistGroup } from '../../core/types';
import { marketLabel, symbolCode, venueLabel } from '../../market/vocabulary';
import { useLocale } from '../../locale/LocaleProvider';
import { COMPARE_COLORS } from '../../chart/engine';
import { MAX_COMPARE } from '../../workspace/workspace';
import { Segmented } from '../common/Segmented';

// The market filters; "ALL" filters nothing.
const MARKETS: Array<[market: string, textKey: string]> = [
  ['ALL', 'search.all'],
  ['CRYPTO', 'search.crypto'],
  ['US', 'search.us'],
  ['CN', 'search.cn'],
];

export function SymbolSearch({
  initialQuery,
  mode = 'SWITCH_PANE',
  mainSymbol = '',
  compared = [],
  watchGroup = null,
  onToggleWatch,
  onPick,
  onClose,
}: {
  initialQuery: string;
  mode?: 'SWITCH_PANE' | 'ADD_COMPARE' | 'ADD_WATCHLIST';
  /** Compare mode: the pane's own symbol (marked "Main", not pickable) and its compared ones. */
  mainSymbol?: string;
  compared?: readonly string[];
  /** The watchlist group the row stars add to and remove from. */
  watchGroup?: WatchlistGroup | null;
  onToggleWatch?: (symbol: SymbolInfo) => void;
  onPick: (symbol: SymbolInfo) => void;
  onClose: () => void;
}) {
  const comparing = mode === 'ADD_COMPARE';
  const disabled = (id: string) =>
    comparing && (id === mainSymbol || (!compared.includes(id) && compared.length >= MAX_COMPARE));
  const { t, locale } = useLocale();
  const [query, setQuery] = useState(initialQuery);
  const [market, setMarket] = useState('ALL');
  const [results, setResults] = useState<SymbolInfo[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const [retry, setRetry] = useState(0);
  const listRef = useRef<HTMLUListElement>(null);

  useEffect(() => {
    let alive = true;
    const m = market === 'ALL' ? null : market;
    const run = async () => {
      const settled = await Promise.allSettled([
        searchLocalSymbols(query, m),
        listSymbols(query, m),
      ]);
      if (!alive) return;
      const seen = new Set<string>();
      const out: SymbolInfo[] = [];
      for (const s of settled)
        if (s.status === 'fulfilled')
          for (const sym of s.value)
            if (!seen.has(sym.id)) {
              seen.add(sym.id);
              out.push(sym);
            }
      setFailed(out.length === 0 && settled.some((s) => s.status === 'rejected'));
      setResults(out);
      setHighlight(0);
    };
    const timer = setTimeout(run, query ? 150 : 0);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [query, market, retry]);

  useEffect(() => {
    listRef.current?.children[highlight]?.scrollIntoView?.({ block: 'nearest' });
  }, [highlight]);

  const list = results ?? [];
  return (
    <div
      className="kx-backdrop"
      onPointerDown={(e) => e.target === e.currentTarget && onClose()}
      onKeyDown={(e) => e.key === 'Escape' && !e.nativeEvent.isComposing && onClose()}
    >
      <div className="kx-dialog kx-symbol-search" role="dialog">
        <input
          autoFocus
          className="kx-input"
          value={query}
          placeholder={t(
            mode === 'ADD_WATCHLIST' ? 'search.placeholderWl' : 'search.placeholderPane',
          )}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === 'ArrowDown') setHighlight((h) => Math.min(list.length - 1, h + 1));
            else if (e.key === 'ArrowUp') setHighlight((h) => Math.max(0, h - 1));
            else if (e.key === 'Enter' && list[highlight] && !disabled(list[highlight].id))
              onPick(list[highlight]);
            else if (e.key === 'Escape') onClose();
            else return;
            e.preventDefault();
          }}
        />
        <Segmented
          value={market}
          onChange={setMarket}
          options={MARKETS.map(([value, key]) => ({ value, label: t(key) }))}
        />
        {comparing && (
          <div className="kx-compare-header">
            <span>{t('shell.compared', { n: compared.length, max: MAX_COMPARE })}</span>
            {compared.map((id, i) => (
              <span
                key={id}
                className="kx-chip"
                style={{ color: COMPARE_COLORS[i % COMPARE_COLORS.length] }}
              >
                {symbolCode(id)}
              </span>
            ))}
          </div>
        )}
        {results === null ? (
          <div className="kx-empty">{t('search.searching')}</div>
        ) : failed ? (
          <div className="kx-empty">
            {t('search.unavailable')}{' '}
            <button type="button" className="kx-btn" onClick={() => setRetry((r) => r + 1)}>
              {t('search.retry')}
            </button>
          </div>
        ) : list.length === 0 ? (
          <div className="kx-empty">
            {query ? t('search.noMatch', { query }) : t('search.empty')} {t('search.tryCode')}
          </div>
        ) : (
          <ul className="kx-search-results" ref={listRef}>
            {list.map((s, i) => {
              const exchange = s.id.split(':')[1] ?? '';
              const watched = !!watchGroup?.symbols.includes(s.id);
              const starTitle = watchGroup
                ? t(watched ? 'search.removeWatchlistGroup' : 'search.addWatchlistGroup', {
                    group: watchGroup.name,
                  })
                : t(watched ? 'search.removeWatchlist' : 'search.addWatchlist');
              return (
                <li key={s.id} className="kx-search-item">
                  <button
                    type="button"
                    className={i === highlight ? 'kx-search-row active' : 'kx-search-row'}
                    data-symbol={s.id}
                    disabled={disabled(s.id)}
                    onClick={() => onPick(s)}
                  >
                    <b translate="no">{symbolCode(s.id)}</b>
                    <span translate="no">{s.displayName}</span>
                    <span className="kx-tag">{marketLabel(s.market, t)}</span>
                    {exchange !== 'BRIDGE' && (
                      <span className="kx-muted" translate="no">
                        {s.market === 'CRYPTO' ? venueLabel(exchange, locale) : exchange}
                      </span>
                    )}
                    {s.supportsAdjustment && <span className="kx-tag">{t('search.adjTag')}</span>}
                    {comparing && s.id === mainSymbol && (
                      <span className="kx-tag">{t('shell.compareMain')}</span>
                    )}
                    {comparing && compared.includes(s.id) && (
                      <span className="kx-tag">{t('shell.compareRemoveTag')}</span>
                    )}
                  </button>
                  {onToggleWatch && (
                    <button
                      type="button"
                      className={watched ? 'kx-search-star on' : 'kx-search-star'}
                      title={starTitle}
                      aria-label={starTitle}
                      aria-pressed={watched}
                      data-star={s.id}
                      onClick={() => onToggleWatch(s)}
                    >
                      {watched ? '★' : '☆'}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}
