// The watchlist panel of the side dock: header and group tabs, flag filter, sortable columns,
// the rows of the active group with live quotes, the footer, and the import dialog. Quotes and
// their timers live in one board that exists while the panel is open.

import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import {
  fetchQuoteRound,
  quoteIssues,
  setWatchlistViewport,
  subscribeWatchlistQuotes,
} from '../../core/commands';
import { noteIfMissing } from '../../core/availability';
import { noteRejection } from '../../core/rejections';
import type { PlanView } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { sortSymbols, type Measure } from '../../market/quoteFigures';
import { WatchlistQuotes } from '../../pane/watchlistQuotes';
import { usePlansOptional } from '../plans/PlanLayer';
import { useServices } from '../services/ShellServices';
import { keyLabel } from '../shell/keys';
import { useWatchlistShell } from './context';
import { GroupTabs, InlineForm } from './GroupTabs';
import { availableMeasures, moveSymbol, nextSort, type Sort } from './groups';
import { ImportDialog } from './ImportDialog';
import { activePlanCounts } from './planCounts';
import {
  FLAG_COLORS,
  FLAGS,
  localStore,
  nextFlag,
  readFlags,
  readSections,
  withFlag,
  withSection,
  writeFlags,
  writeSections,
  type Flag,
} from './marks';
import { RowMenu, WatchlistRows, type RowItem } from './WatchlistRows';

const NO_RECORDS: readonly PlanView[] = [];
const noSubscription = () => () => {};

/**
 * The active plans by symbol, from the window's plan records as the plan events reload them;
 * the panel adds no poll of its own. Without a plan layer there are none.
 */
function useActivePlanCounts(): ReadonlyMap<string, number> {
  const store = usePlansOptional()?.store ?? null;
  const records = useSyncExternalStore(store ? store.subscribe : noSubscription, () =>
    store ? store.snapshot().records : NO_RECORDS,
  );
  return useMemo(() => activePlanCounts(records), [records]);
}

export function WatchlistPanel() {
  const { t } = useLocale();
  const { windowId, toast } = useServices();
  const shell = useWatchlistShell();
  const { groups } = shell;
  const group = groups.active;
  const [editing, setEditing] = useState(false);
  const [adding, setAdding] = useState(false);
  const [sort, setSort] = useState<Sort>(null);
  const [measure, setMeasure] = useState<Measure>('day');
  const [flagFilter, setFlagFilter] = useState<Flag | null>(null);
  const [flags, setFlags] = useState(() => readFlags(localStore()));
  const [sections, setSections] = useState(() => readSections(localStore()));
  const [menu, setMenu] = useState<{ symbol: string; x: number; y: number } | null>(null);
  const [sectionFor, setSectionFor] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [, setOrderTick] = useState(0);
  const planCounts = useActivePlanCounts();

  const board = useMemo(
    () =>
      new WatchlistQuotes(
        windowId,
        {
          subscribe: (watcher, onQuote) =>
            subscribeWatchlistQuotes(watcher, onQuote).catch((e: unknown) => {
              if (!noteIfMissing('subscribe_watchlist_quotes', e))
                noteRejection('subscribe_watchlist_quotes', e);
              throw e;
            }),
          setViewport: setWatchlistViewport,
          issues: quoteIssues,
          round: fetchQuoteRound,
        },
        t,
      ),
    // The board lives as long as the panel; its texts follow below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [windowId],
  );
  useEffect(() => {
    board.onOrderChange = () => setOrderTick((n) => n + 1);
    board.start();
    return () => board.stop();
  }, [board]);
  useEffect(() => board.setText(t), [board, t]);

  const symbols = useMemo(() => group?.symbols ?? [], [group]);
  const groupId = group?.id ?? null;
  useEffect(() => board.setSymbols(symbols, false), [board, symbols]);
  useEffect(() => {
    board.setSymbols(symbols, true);
    setFlagFilter(null);
    // Only a change of group clears the shown values.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [board, groupId]);

  const measures = availableMeasures(symbols);
  const changeMeasure: Measure = measures.includes(measure) && measure !== 'last' ? measure : 'day';
  useEffect(() => board.setMeasure(changeMeasure), [board, changeMeasure]);
  const sortKey = sort && measures.includes(sort.key) ? sort : null;
  useEffect(() => board.setSorting(sortKey?.key ?? null), [board, sortKey?.key]);

  const manual = !sortKey;
  const filtered = flagFilter ? symbols.filter((s) => flags[s] === flagFilter) : symbols;
  const ordered = sortKey
    ? sortSymbols(filtered, (s) => board.figure(s, sortKey.key), sortKey.desc)
    : filtered;
  const headers = manual && !flagFilter && groupId ? (sections[groupId] ?? {}) : {};
  const items: RowItem[] = ordered.map((s) => ({
    symbol: s,
    index: symbols.indexOf(s),
    header: headers[s] ?? null,
  }));

  const saveFlags = (next: typeof flags) => {
    setFlags(next);
    writeFlags(localStore(), next);
  };
  const saveSections = (next: typeof sections) => {
    setSections(next);
    writeSections(localStore(), next);
  };
  const setSymbols = (next: string[]) => group && groups.setSymbols(group.id, next);
  const removeSymbol = (s: string) => setSymbols(symbols.filter((x) => x !== s));

  const header = (key: Measure, label: string) => (
    <button
      type="button"
      className={sortKey?.key === key ? 'kx-wl-colbtn active' : 'kx-wl-colbtn'}
      aria-sort={sortKey?.key === key ? (sortKey.desc ? 'descending' : 'ascending') : 'none'}
      data-sort={key}
      onClick={() => setSort(nextSort(sortKey, key))}
    >
      {label}
      {sortKey?.key === key ? (sortKey.desc ? ' ↓' : ' ↑') : ''}
    </button>
  );

  const iconButton = (action: string, label: string, glyph: string, run: () => void) => (
    <button
      type="button"
      className="kx-icon-btn"
      data-action={action}
      title={label}
      aria-label={label}
      onClick={run}
    >
      {glyph}
    </button>
  );

  const menuSymbol = menu?.symbol ?? null;
  return (
    <div className="kx-wl" data-group={groupId ?? ''}>
      <div className="kx-wl-head">
        <b>{t('wl.title')}</b>
        <span
          className="kx-count"
          title={t('wl.countTooltip', { vis: board.visibleCount(), total: symbols.length })}
        >
          {symbols.length}
        </span>
        <span className="kx-spacer" />
        {iconButton('add-symbol', t('wl.addSymbol'), '+', shell.addSymbol)}
        {iconButton('new-group', t('wl.newGroup'), '⊞', () => setAdding(true))}
        {iconButton('import', t('wlx.importTitle'), '⇪', () => setImporting(true))}
        <button
          type="button"
          className={editing ? 'kx-btn kx-btn-small active' : 'kx-btn kx-btn-small'}
          data-action="edit"
          aria-pressed={editing}
          onClick={() => setEditing(!editing)}
        >
          {t(editing ? 'wl.doneEdit' : 'wl.editMode')}
        </button>
        {iconButton('collapse', t('wl.collapse', { keys: keyLabel('⌘B') }), '»', shell.collapse)}
      </div>
      {adding && (
        <InlineForm
          initial=""
          placeholder={t('wl.newGroupPlaceholder')}
          onDone={(name) => {
            setAdding(false);
            if (name) groups.create(name);
          }}
        />
      )}
      <GroupTabs
        groups={groups.groups}
        activeId={groupId}
        editing={editing}
        onSelect={groups.select}
        onRename={groups.rename}
        onClear={(id) => groups.setSymbols(id, [])}
        onDelete={groups.remove}
      />
      <div className="kx-wl-flags" role="radiogroup">
        <button
          type="button"
          role="radio"
          aria-checked={flagFilter === null}
          className={flagFilter === null ? 'kx-wl-pill active' : 'kx-wl-pill'}
          onClick={() => setFlagFilter(null)}
        >
          {t('wlx.all', { n: symbols.length })}
        </button>
        {FLAGS.map((f) => (
          <button
            key={f}
            type="button"
            role="radio"
            aria-checked={flagFilter === f}
            className={flagFilter === f ? 'kx-wl-pill active' : 'kx-wl-pill'}
            title={t(`wlx.flag${f}`)}
            aria-label={t(`wlx.flag${f}`)}
            data-flag={f}
            onClick={() => setFlagFilter(flagFilter === f ? null : f)}
          >
            <i className="kx-swatch" style={{ background: FLAG_COLORS[f] }} />
            {symbols.filter((s) => flags[s] === f).length}
          </button>
        ))}
      </div>
      <div className="kx-wl-cols">
        <span className="kx-wl-colsym">{t('wl.colSymbol')}</span>
        {header('last', t('wl.colPrice'))}
        <span className="kx-wl-colchg">
          {header(changeMeasure, t(`wlx.m_${changeMeasure}`))}
          <select
            className="kx-wl-measure"
            aria-label={t('wlx.measure')}
            title={t('wlx.measure')}
            value={changeMeasure}
            onChange={(e) => {
              const m = e.target.value as Measure;
              setMeasure(m);
              if (sortKey && sortKey.key !== 'last') setSort({ key: m, desc: true });
            }}
          >
            {measures
              .filter((m) => m !== 'last')
              .map((m) => (
                <option key={m} value={m}>
                  {t(`wlx.m_${m}`)}
                </option>
              ))}
          </select>
        </span>
      </div>
      {sectionFor && groupId && (
        <InlineForm
          initial={sections[groupId]?.[sectionFor] ?? ''}
          placeholder={t('wlx.sectionPlaceholder')}
          onDone={(text) => {
            saveSections(withSection(sections, groupId, sectionFor, text ?? ''));
            setSectionFor(null);
          }}
        />
      )}
      {items.length === 0 ? (
        <div className="kx-empty">{t('wl.empty')}</div>
      ) : (
        <WatchlistRows
          items={items}
          board={board}
          flags={flags}
          planCounts={planCounts}
          editing={editing}
          activeSymbol={shell.activeSymbol}
          act={{
            open: shell.openSymbol,
            cycleFlag: (s) => saveFlags(withFlag(flags, s, nextFlag(flags[s]))),
            remove: removeSymbol,
            menu: (symbol, x, y) => setMenu({ symbol, x, y }),
            move:
              manual && !flagFilter
                ? (from, to) => setSymbols(moveSymbol(symbols, from, to))
                : null,
          }}
        />
      )}
      <div className="kx-wl-footer kx-muted">{t('wl.footer', { keys: keyLabel('⌘B') })}</div>
      {menu && menuSymbol && (
        <RowMenu
          at={menu}
          flag={flags[menuSymbol]}
          manual={manual && !flagFilter}
          hasHeader={!!(groupId && sections[groupId]?.[menuSymbol])}
          onFlag={(f) => saveFlags(withFlag(flags, menuSymbol, f))}
          onSection={() => setSectionFor(menuSymbol)}
          onTop={() => setSymbols([menuSymbol, ...symbols.filter((s) => s !== menuSymbol)])}
          onRemove={() => removeSymbol(menuSymbol)}
          onClose={() => setMenu(null)}
        />
      )}
      {importing && (
        <ImportDialog
          currentGroup={group}
          onClose={() => setImporting(false)}
          onImport={(target, name, list) => {
            let id: string | null = null;
            if (target === 'new') {
              id = groups.create(name, list.symbols).id;
              toast(t('wlx.importedNew', { n: list.symbols.length, group: name }));
            } else if (group) {
              const added = list.symbols.filter((s) => !symbols.includes(s));
              groups.setSymbols(group.id, [...symbols, ...added]);
              id = group.id;
              toast(t('wlx.importedAdded', { n: added.length, group: group.name }));
            }
            if (id && Object.keys(list.sections).length > 0)
              saveSections({ ...sections, [id]: { ...(sections[id] ?? {}), ...list.sections } });
            setImporting(false);
          }}
        />
      )}
    </div>
  );
}
