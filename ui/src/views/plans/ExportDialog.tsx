// "Export AI Review JSON": the journal entries chosen by date range, status and symbol, their
// figures, and the export copied (with the coach prompt unless switched off) or saved as a file.

import { useMemo, useState } from 'react';
import { readPlanAccount } from '../../core/planAccountMirror';
import { useLocale } from '../../locale/LocaleProvider';
import {
  coachPrompt,
  exportDocument,
  exportFileName,
  filterEntries,
  type ExportFilter,
  type ExportRange,
  type ExportStatus,
} from '../../plans/aiExport';
import { journalFigures, type JournalRecord } from '../../plans/journal';
import { fixed, trimmed } from '../../plans/numbers';
import { Modal } from '../common/Modal';
import { SelectField } from './fields';
import { saveJsonFile, SavedFileNote, type SavedNote } from './savedFile';

export function ExportDialog({
  entries,
  onClose,
}: {
  entries: readonly JournalRecord[];
  onClose: () => void;
}) {
  const { t, locale } = useLocale();
  const [filter, setFilter] = useState<ExportFilter>({
    range: 'LAST_30_DAYS',
    status: 'ALL',
    symbol: 'ALL',
  });
  const [withPrompt, setWithPrompt] = useState(true);
  const [note, setNote] = useState<SavedNote | null>(null);
  const [now] = useState(() => Date.now());
  const selected = useMemo(() => filterEntries(entries, filter, now), [entries, filter, now]);
  const figures = useMemo(() => journalFigures(selected), [selected]);
  const symbols = useMemo(() => [...new Set(entries.map((e) => e.symbol))].sort(), [entries]);

  const doc = () => {
    const a = readPlanAccount();
    return exportDocument(
      selected,
      filter,
      { currency: a.currency, equity: a.equity, maxRiskPct: a.maxRiskPct },
      Date.now(),
      locale,
    );
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(coachPrompt(doc(), locale, withPrompt));
      setNote({ text: t('jrn.rv.copied'), path: null });
    } catch (e) {
      setNote({ text: e instanceof Error ? e.message : String(e), path: null });
    }
  };

  return (
    <Modal label={t('jrn.ex.title')} className="kx-export" onClose={onClose}>
      <h2>{t('jrn.ex.title')}</h2>
      <div className="kx-plan-row">
        <label className="kx-plan-field">
          <span>{t('jrn.ex.range')}</span>
          <SelectField<ExportRange>
            name="range"
            label={t('jrn.ex.range')}
            value={filter.range}
            options={[
              ['LAST_7_DAYS', t('jrn.ex.last7')],
              ['LAST_30_DAYS', t('jrn.ex.last30')],
              ['LAST_90_DAYS', t('jrn.ex.last90')],
              ['ALL_TIME', t('jrn.ex.allTime')],
            ]}
            onChange={(range) => setFilter((f) => ({ ...f, range }))}
          />
        </label>
        <label className="kx-plan-field">
          <span>{t('jrn.ex.status')}</span>
          <SelectField<ExportStatus>
            name="status"
            label={t('jrn.ex.status')}
            value={filter.status}
            options={[
              ['ALL', t('jrn.ex.statusAll')],
              ['CLOSED', t('jrn.ex.closedOnly')],
              ['OPEN', t('jrn.ex.openOnly')],
            ]}
            onChange={(status) => setFilter((f) => ({ ...f, status }))}
          />
        </label>
        <label className="kx-plan-field">
          <span>{t('jrn.ex.symbol')}</span>
          <SelectField
            name="symbol"
            label={t('jrn.ex.symbol')}
            value={filter.symbol}
            options={[['ALL', t('jrn.ex.symbolAll')], ...symbols.map((s) => [s, s] as const)]}
            onChange={(symbol) => setFilter((f) => ({ ...f, symbol }))}
          />
        </label>
      </div>
      <p data-selected={selected.length}>
        {t('jrn.ex.selected', {
          n: selected.length,
          win: trimmed(figures.winRatePct, 1),
          net: fixed(figures.netPnl, 2),
          adh: trimmed(figures.adherencePct, 1),
        })}
      </p>
      <label className="kx-check-row">
        <input
          type="checkbox"
          checked={withPrompt}
          onChange={(e) => setWithPrompt(e.target.checked)}
        />
        <span>{t('jrn.ex.includePrompt')}</span>
      </label>
      {note && <SavedFileNote note={note} />}
      <footer className="kx-dialog-actions">
        <button type="button" className="kx-btn" data-action="copyAi" onClick={() => void copy()}>
          {t('jrn.ex.copy')}
        </button>
        <button
          type="button"
          className="kx-btn"
          data-action="saveJson"
          onClick={() =>
            void saveJsonFile(
              exportFileName(Date.now()),
              JSON.stringify(doc(), null, 2),
              t('jrn.ex.exported'),
            ).then((n) => setNote(n.saved ? { ...n, saved: false, text: t('jrn.ex.exported') } : n))
          }
        >
          {t('jrn.ex.save')}
        </button>
        <span className="kx-spacer" />
        <button type="button" className="kx-btn" onClick={onClose}>
          {t('jrn.rv.close')}
        </button>
      </footer>
    </Modal>
  );
}
