// The rows of the watchlist: only those in view and six on each side are in the page, each 42 px
// with its section header above it; quotes are written into them by the quote board, not by a
// render. Rows open their symbol on a click or Enter, take a flag from their dot, move by drag
// in manual order and offer their menu on a right-click or the context-menu key.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode, venueLabel } from '../../market/vocabulary';
import type { WatchlistQuotes } from '../../pane/watchlistQuotes';
import { quoteDetails } from '../../market/quoteFigures';
import { FLAG_COLORS, FLAGS, type Flag } from './marks';

export const ROW_HEIGHT = 42;
export const HEADER_HEIGHT = 22;
/** Rows kept in the page above and below those in view. */
export const OVERSCAN = 6;
/** Rows on each side of the view whose quotes stream too. */
export const STREAM_MARGIN = 2;

export interface RowItem {
  symbol: string;
  /** Its place in the group's manual order. */
  index: number;
  header: string | null;
}

/** Where each row starts, with the headers above them, and the list's height. */
export function layoutRows(items: readonly RowItem[]): { tops: number[]; height: number } {
  const tops: number[] = [];
  let y = 0;
  for (const it of items) {
    if (it.header) y += HEADER_HEIGHT;
    tops.push(y);
    y += ROW_HEIGHT;
  }
  return { tops, height: y };
}

/** The first and last row (inclusive) that overlap [top, top + height). */
export function rowsInView(tops: readonly number[], top: number, height: number): [number, number] {
  let first = 0;
  while (first < tops.length && tops[first] + ROW_HEIGHT <= top) first += 1;
  let last = first;
  while (last + 1 < tops.length && tops[last + 1] < top + height) last += 1;
  return [first, Math.min(last, tops.length - 1)];
}

export interface RowActions {
  open: (symbol: string) => void;
  cycleFlag: (symbol: string) => void;
  remove: (symbol: string) => void;
  menu: (symbol: string, x: number, y: number) => void;
  /** Manual order only: the row dropped at another place. */
  move: ((from: number, to: number) => void) | null;
}

export function WatchlistRows({
  items,
  board,
  flags,
  planCounts,
  editing,
  activeSymbol,
  act,
}: {
  items: readonly RowItem[];
  board: WatchlistQuotes;
  flags: Readonly<Record<string, Flag>>;
  /** Active trade plans by symbol ("⚡" and the count). */
  planCounts: ReadonlyMap<string, number>;
  editing: boolean;
  activeSymbol: string;
  act: RowActions;
}) {
  const { t, locale } = useLocale();
  const scroller = useRef<HTMLDivElement>(null);
  // The list's scroll and height, null until the list has been laid out: the resize observer
  // reads them after the page's own layout, where reading them at mount would make the page lay
  // itself out there and then, before its first frame. Until then the page holds the rows of a
  // window's height, a bound that needs no layout, and no viewport is sent.
  const [view, setView] = useState<{ top: number; height: number } | null>(null);
  const { tops, height } = useMemo(() => layoutRows(items), [items]);
  const shown = view ?? { top: 0, height: window.innerHeight || 400 };
  const [first, last] = rowsInView(tops, shown.top, shown.height);
  const dragFrom = useRef<number | null>(null);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = new ResizeObserver(() =>
      setView({ top: el.scrollTop, height: el.clientHeight || 400 }),
    );
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The rows whose quotes stream: those in view and two on each side.
  const streamed =
    view &&
    items
      .slice(Math.max(0, first - STREAM_MARGIN), last + STREAM_MARGIN + 1)
      .map((it) => it.symbol)
      .join('\n');
  useEffect(() => {
    if (streamed === null) return;
    board.setViewport(streamed ? streamed.split('\n') : []);
  }, [board, streamed]);

  const from = Math.max(0, first - OVERSCAN);
  const to = Math.min(items.length - 1, last + OVERSCAN);
  const rows: ReactNode[] = [];
  for (let i = from; i <= to; i += 1) {
    const it = items[i];
    const [market, exchange = ''] = it.symbol.split(':');
    const flag = flags[it.symbol];
    const flagName = flag ? t(`wlx.flag${flag}`) : null;
    const plans = planCounts.get(it.symbol) ?? 0;
    if (it.header)
      rows.push(
        <div
          key={`h:${it.symbol}`}
          className="kx-wl-section"
          translate="no"
          style={{ top: tops[i] - HEADER_HEIGHT, height: HEADER_HEIGHT }}
        >
          {it.header}
        </div>,
      );
    rows.push(
      <div
        key={it.symbol}
        ref={(el) => board.attach(it.symbol, el)}
        role="listitem"
        tabIndex={0}
        aria-current={it.symbol === activeSymbol ? 'true' : undefined}
        className={it.symbol === activeSymbol ? 'kx-wl-row active' : 'kx-wl-row'}
        data-symbol={it.symbol}
        data-index={i}
        style={{ top: tops[i], height: ROW_HEIGHT }}
        draggable={act.move !== null}
        onDragStart={(e) => {
          dragFrom.current = it.index;
          e.dataTransfer.effectAllowed = 'move';
          e.dataTransfer.setData('text/plain', it.symbol);
        }}
        onDragOver={(e) => {
          if (act.move && dragFrom.current !== null) e.preventDefault();
        }}
        onDrop={(e) => {
          e.preventDefault();
          if (act.move && dragFrom.current !== null) act.move(dragFrom.current, it.index);
          dragFrom.current = null;
        }}
        onPointerEnter={(e) => {
          const q = board.quote(it.symbol);
          if (q) e.currentTarget.title = quoteDetails(q, it.symbol, t, locale).join('\n');
        }}
        onClick={() => act.open(it.symbol)}
        onContextMenu={(e) => {
          e.preventDefault();
          act.menu(it.symbol, e.clientX, e.clientY);
        }}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget) return;
          if (e.key === 'Enter') act.open(it.symbol);
          else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
            const r = e.currentTarget.getBoundingClientRect();
            act.menu(it.symbol, r.left + 24, r.bottom);
          } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            const next = scroller.current?.querySelector<HTMLElement>(
              `.kx-wl-row[data-index="${i + (e.key === 'ArrowDown' ? 1 : -1)}"]`,
            );
            next?.focus();
            next?.scrollIntoView?.({ block: 'nearest' });
          } else return;
          e.preventDefault();
          e.stopPropagation();
        }}
      >
        <button
          type="button"
          className="kx-wl-flag"
          style={flag ? { background: FLAG_COLORS[flag] } : undefined}
          title={flagName ? t('wlx.flagCycle', { flag: flagName }) : t('wlx.clickToFlag')}
          aria-label={flagName ? t('wlx.flagCycle', { flag: flagName }) : t('wlx.clickToFlag')}
          onClick={(e) => {
            e.stopPropagation();
            act.cycleFlag(it.symbol);
          }}
        />
        <span className="kx-wl-id">
          <span className="kx-wl-line">
            <span className="kx-wl-market" translate="no">
              {market === 'CRYPTO' ? 'C' : market}
            </span>
            <b className="kx-wl-code" translate="no">
              {symbolCode(it.symbol)}
            </b>
            {plans > 0 && (
              <span className="kx-wl-plans" translate="no">
                ⚡{plans}
              </span>
            )}
          </span>
          <span className="kx-wl-line kx-muted">
            <span translate="no">
              {market === 'CRYPTO' ? venueLabel(exchange, locale) : exchange}
            </span>
            <span className="kx-wl-vol" data-q="volume" />
          </span>
        </span>
        <span className="kx-wl-num">
          <span className="kx-wl-price" data-q="price" />
          <span className="kx-wl-sub" data-q="close" />
        </span>
        <span className="kx-wl-num">
          <span className="kx-wl-chg" data-q="primary" />
          <span className="kx-wl-sub" data-q="secondary" />
        </span>
        <button
          type="button"
          className={editing ? 'kx-wl-remove shown' : 'kx-wl-remove'}
          title={t('wl.removeSymbol')}
          aria-label={t('wl.removeSymbol')}
          onClick={(e) => {
            e.stopPropagation();
            act.remove(it.symbol);
          }}
        >
          ×
        </button>
      </div>,
    );
  }

  return (
    <div
      ref={scroller}
      className="kx-wl-scroll"
      role="list"
      aria-label={t('wl.title')}
      onScroll={(e) =>
        setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight || 400 })
      }
    >
      <div className="kx-wl-spacer" style={{ height }}>
        {rows}
      </div>
    </div>
  );
}

/** The row menu: the flags, the section header and Move to Top (manual order), remove. */
export function RowMenu({
  at,
  flag,
  manual,
  hasHeader,
  onFlag,
  onSection,
  onTop,
  onRemove,
  onClose,
}: {
  at: { x: number; y: number };
  flag: Flag | undefined;
  manual: boolean;
  hasHeader: boolean;
  onFlag: (flag: Flag | undefined) => void;
  onSection: () => void;
  onTop: () => void;
  onRemove: () => void;
  onClose: () => void;
}) {
  const { t } = useLocale();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('button')?.focus();
    const press = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      onClose();
    };
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('keydown', key, true);
    return () => {
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('keydown', key, true);
    };
  }, [onClose]);
  const item = (label: string, run: () => void, extra?: ReactNode) => (
    <button
      key={label}
      type="button"
      role="menuitem"
      className="kx-menu-item"
      onClick={() => {
        run();
        onClose();
      }}
    >
      {extra}
      {label}
    </button>
  );
  return (
    <div
      ref={ref}
      className="kx-popover kx-context-menu kx-wl-menu"
      role="menu"
      style={{
        position: 'fixed',
        left: Math.max(0, Math.min(at.x, window.innerWidth - 220)),
        top: Math.max(0, Math.min(at.y, window.innerHeight - 190)),
        right: 'auto',
      }}
    >
      {FLAGS.map((f) =>
        item(
          t(`wlx.flag${f}`),
          () => onFlag(f),
          <i className="kx-swatch" style={{ background: FLAG_COLORS[f] }} data-on={f === flag} />,
        ),
      )}
      {item(t('wlx.flagClear'), () => onFlag(undefined))}
      <hr />
      {manual && item(t(hasHeader ? 'wlx.editSection' : 'wlx.addSection'), onSection)}
      {manual && item(t('wl.pinTop'), onTop)}
      {item(t('wl.removeSymbol'), onRemove)}
    </div>
  );
}
