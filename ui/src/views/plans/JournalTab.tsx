// The Trade Desk's "Journal" tab: the entries the core books from the signals (and the trades
// logged by hand), the four summary figures, the filters, "Log trade", the review dialog and
// the AI export. It loads 200 entries at start and again on "journal-changed"; a failed load
// keeps the last entries with the error line.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { readPlanAccount } from '../../core/planAccountMirror';
import type { JournalEntry } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { Segmented } from '../common/Segmented';
import { ErrorLine } from './fields';
import { symbolCode } from '../../market/vocabulary';
import { fixed, trimmed } from '../../plans/numbers';
import { journalFigures, readJournalEntry, type JournalRecord } from '../../plans/journal';
import { ExportDialog } from './ExportDialog';
import { usePlans } from './PlanLayer';
import { ReviewDialog } from './ReviewDialog';

type JournalFilter = 'ALL' | 'OPEN' | 'WIN' | 'LOSS';

const FILTERS: ReadonlyArray<readonly [JournalFilter, string]> = [
  ['ALL', 'jrn.fAll'],
  ['OPEN', 'jrn.fOpen'],
  ['WIN', 'jrn.fWin'],
  ['LOSS', 'jrn.fLoss'],
];

export const JOURNAL_LIMIT = 200;

/** A new entry for a trade logged by hand on the active pane. */
export function manualEntry(
  symbol: string,
  timeframe: string,
  nowMs: number,
  name: string,
  snapshot: string | null,
): JournalRecord {
  const account = readPlanAccount();
  return readJournalEntry({
    id: `jrn-manual-${nowMs.toString(36)}`,
    planId: 'manual',
    symbol,
    timeframe,
    side: 'LONG',
    planName: `${symbolCode(symbol)} · ${name}`,
    accountSize: account.equity,
    currency: account.currency,
    thesis: '',
    planSnapshot: null,
    executions: [],
    outcome: 'OPEN',
    deviations: [],
    tags: [],
    notes: '',
    snapshotDataUrl: snapshot,
    openedAtMs: nowMs,
    closedAtMs: null,
    updatedAtMs: nowMs,
  });
}

export function JournalTab({ load }: { load: (limit: number) => Promise<JournalEntry[]> }) {
  const { t } = useLocale();
  const layer = usePlans();
  const listenEvent = layer.listen;
  const [entries, setEntries] = useState<JournalRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<JournalFilter>('ALL');
  const [review, setReview] = useState<JournalRecord | null>(null);
  const [exporting, setExporting] = useState(false);
  const seq = useRef(0);

  const reload = useCallback(() => {
    const mine = ++seq.current;
    load(JOURNAL_LIMIT).then(
      (list) => {
        if (mine !== seq.current) return;
        setEntries(list.map(readJournalEntry));
        setError(null);
      },
      (e: unknown) => mine === seq.current && setError(e instanceof Error ? e.message : String(e)),
    );
  }, [load]);

  useEffect(() => {
    reload();
    let off: (() => void) | null = null;
    let alive = true;
    listenEvent('journal-changed', reload).then(
      (u) => (alive ? (off = u) : u()),
      () => {},
    );
    return () => {
      alive = false;
      off?.();
    };
  }, [reload, listenEvent]);

  const figures = useMemo(() => journalFigures(entries), [entries]);
  const shown = entries.filter((e) => filter === 'ALL' || e.outcome === filter);

  const logTrade = () => {
    const pane = layer.activePane();
    const now = Date.now();
    const caption = [
      symbolCode(pane.symbolId),
      pane.timeframe,
      new Date(now).toLocaleString(),
      'Nuvor',
    ].join(' · ');
    setReview(
      manualEntry(
        pane.symbolId,
        pane.timeframe,
        now,
        t('jrn.manualReview'),
        layer.capture(caption),
      ),
    );
  };

  return (
    <div className="kx-plan-tab" data-tab="journal">
      <dl className="kx-journal-figures">
        <div data-figure="winRate">
          <dt>{t('jrn.winRate')}</dt>
          <dd>
            {trimmed(figures.winRatePct, 1)}%{' '}
            <span className="kx-muted">
              {t('jrn.winLoss', { w: figures.wins, l: figures.losses })}
            </span>
          </dd>
        </div>
        <div data-figure="netPnl">
          <dt>{t('jrn.netPnl')}</dt>
          <dd>
            {fixed(figures.netPnl, 2)}{' '}
            <span className="kx-muted">{t('jrn.closedCount', { n: figures.closed })}</span>
          </dd>
        </div>
        <div data-figure="r">
          <dt>{t('jrn.totalAvgR')}</dt>
          <dd>
            {fixed(figures.totalR, 2)} / {fixed(figures.avgR, 2)}
          </dd>
        </div>
        <div data-figure="adherence">
          <dt>{t('jrn.adherence')}</dt>
          <dd>
            {fixed(figures.adherencePct, 1)}%{' '}
            <span className="kx-muted">
              {t('jrn.openTotal', { open: figures.open, total: figures.total })}
            </span>
          </dd>
        </div>
      </dl>
      <div className="kx-journal-actions">
        <button type="button" className="kx-btn" data-action="logTrade" onClick={logTrade}>
          {t('jrn.logTrade')}
        </button>
        <button
          type="button"
          className="kx-btn"
          data-action="aiJson"
          onClick={() => setExporting(true)}
        >
          {t('jrn.aiJson')}
        </button>
      </div>
      <Segmented
        name="journalFilter"
        value={filter}
        onChange={setFilter}
        options={FILTERS.map(([value, key]) => ({ value, label: t(key) }))}
      />
      <ErrorLine error={error} />
      {entries.length === 0 && !error && <p className="kx-plan-empty">{t('jrn.empty')}</p>}
      <ul className="kx-journal-list">
        {shown.map((e) => (
          <li key={e.id} data-entry={e.id} data-outcome={e.outcome}>
            <button type="button" className="kx-journal-row" onClick={() => setReview(e)}>
              <span className="kx-plan-side">{e.side === 'SHORT' ? 'S' : 'L'}</span>{' '}
              <b>{symbolCode(e.symbol)}</b> {e.timeframe} · {e.planName} ·{' '}
              {t(`jrn.outcome.${e.outcome}`)} · {t('jrn.legs', { n: e.executions.length })}
              {e.deviations.length === 0 && (
                <span className="kx-plan-ok"> {t('jrn.followed')}</span>
              )}
              {e.snapshotDataUrl && <span className="kx-muted"> {t('jrn.snapshot')}</span>}
              <span className="kx-journal-review"> {t('jrn.review')}</span>
            </button>
          </li>
        ))}
      </ul>
      {review && (
        <ReviewDialog
          entry={review}
          onClose={() => setReview(null)}
          onSaved={(saved) => {
            setReview(saved);
            reload();
          }}
          onDeleted={() => {
            setReview(null);
            reload();
          }}
        />
      )}
      {exporting && <ExportDialog entries={entries} onClose={() => setExporting(false)} />}
    </div>
  );
}
