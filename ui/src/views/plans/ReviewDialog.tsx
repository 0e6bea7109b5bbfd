// The trade review dialog of one journal entry: its snapshot, the execution ledger (plan against
// actual) whose every change recomputes the entry, the figures, the thesis, tags and notes, and
// saving, deleting, copying for AI and exporting the entry. A failed save keeps the dialog.

import { useState } from 'react';
import { deleteJournalEntry } from '../../core/commands';
import { readPlanAccount } from '../../core/planAccountMirror';
import { upsertJournalEntry } from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { coachPrompt, exportDocument, reviewFileName } from '../../plans/aiExport';
import { fixed, trimmed } from '../../plans/numbers';
import {
  readJournalEntry,
  recomputeEntry,
  type ExecutionLeg,
  type JournalRecord,
  type LegStatus,
} from '../../plans/journal';
import { Modal } from '../common/Modal';
import { NumberField, SelectField } from './fields';
import { TagToggles } from './EditorSettings';
import { usePlans } from './PlanLayer';
import { saveJsonFile, SavedFileNote, type SavedNote } from './savedFile';

const STATUSES: readonly LegStatus[] = ['AUTO_FILLED', 'CONFIRMED', 'ADJUSTED', 'SKIPPED'];
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A ledger change: an edited auto fill that leaves the plan becomes "ADJUSTED"; skipping
 * zeroes the quantity, and leaving a skip restores the planned one. */
export function editLeg(leg: ExecutionLeg, patch: Partial<ExecutionLeg>): ExecutionLeg {
  const next = { ...leg, ...patch };
  if (patch.status === 'SKIPPED') next.actualQty = 0;
  else if (patch.status !== undefined && leg.status === 'SKIPPED' && (next.actualQty ?? 0) === 0)
    next.actualQty = leg.plannedQty ?? 1;
  if (patch.status === undefined && leg.status === 'AUTO_FILLED') {
    const off = (a: number | null, p: number | null) =>
      a !== null && p !== null && Math.abs(a - p) > 1e-6;
    if (off(next.actualPrice, next.plannedPrice) || off(next.actualQty, next.plannedQty))
      next.status = 'ADJUSTED';
  }
  return next;
}

export function ReviewDialog({
  entry: initial,
  onClose,
  onSaved,
  onDeleted,
}: {
  entry: JournalRecord;
  onClose: () => void;
  onSaved: (e: JournalRecord) => void;
  onDeleted: () => void;
}) {
  const { t, locale } = useLocale();
  const layer = usePlans();
  const [entry, setEntry] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [note, setNote] = useState<SavedNote | null>(null);

  const change = (fn: (e: JournalRecord) => JournalRecord) =>
    setEntry((e) => recomputeEntry(fn(e)));
  const setLeg = (i: number, patch: Partial<ExecutionLeg>) =>
    change((e) => ({
      ...e,
      executions: e.executions.map((x, j) => (j === i ? editLeg(x, patch) : x)),
    }));
  const addLeg = (exit: boolean) =>
    change((e) => {
      const now = Date.now();
      const leg: ExecutionLeg = {
        id: `ex-manual-${now.toString(36)}`,
        legId: exit ? 'M_EXIT' : 'M_ADD',
        role: exit ? 'MANUAL_EXIT' : 'MANUAL_ADD',
        status: 'CONFIRMED',
        plannedPrice: null,
        plannedQty: null,
        actualPrice: e.entryPrice,
        actualQty: 1,
        atMs: now,
        note: '',
      };
      return { ...e, executions: [...e.executions, leg] };
    });

  const save = async () => {
    setBusy(true);
    setNote(null);
    try {
      const toSave = entry.executions.length > 0 ? recomputeEntry(entry) : entry;
      const stored = readJournalEntry(
        await upsertJournalEntry({ ...toSave, updatedAtMs: Date.now() }),
      );
      setEntry(stored);
      onSaved(stored);
    } catch (e) {
      setNote({ text: errorText(e), path: null });
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!confirmDelete) {
      setConfirmDelete(true);
      return;
    }
    try {
      await deleteJournalEntry(entry.id);
      onDeleted();
    } catch (e) {
      setNote({ text: errorText(e), path: null });
    }
  };

  const doc = () => {
    const a = readPlanAccount();
    return exportDocument(
      [entry],
      { range: 'SINGLE_TRADE', status: 'ALL', symbol: entry.symbol },
      { currency: a.currency, equity: a.equity, maxRiskPct: a.maxRiskPct },
      Date.now(),
      locale,
    );
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(coachPrompt(doc(), locale));
      setNote({ text: t('jrn.rv.copied'), path: null });
    } catch (e) {
      setNote({ text: errorText(e), path: null });
    }
  };

  const capture = () => {
    const caption = [
      symbolCode(entry.symbol),
      entry.timeframe,
      new Date().toLocaleString(),
      'Nuvor',
    ].join(' · ');
    const url = layer.capture(caption);
    if (url) setEntry((e) => ({ ...e, snapshotDataUrl: url }));
  };

  const base = entry.accountSize;
  return (
    <Modal label={t('jrn.rv.title')} className="kx-review" onClose={onClose}>
      <h2>{t('jrn.rv.title')}</h2>
      <p className="kx-muted">
        {entry.side === 'SHORT' ? 'S' : 'L'} {symbolCode(entry.symbol)} {entry.timeframe} ·{' '}
        {entry.planName}
      </p>
      <div className="kx-review-snapshot">
        {entry.snapshotDataUrl ? (
          <img src={entry.snapshotDataUrl} alt={entry.planName} />
        ) : (
          <p className="kx-muted">{t('jrn.rv.noSnapshot')}</p>
        )}
        <button type="button" className="kx-btn" onClick={capture}>
          {t('jrn.rv.capture')}
        </button>
        <button
          type="button"
          className="kx-btn"
          onClick={() => layer.openChart(entry.symbol, entry.timeframe)}
        >
          {t('jrn.rv.openChart')}
        </button>
      </div>
      <h3>{t('jrn.rv.ledger')}</h3>
      <table className="kx-review-ledger">
        <thead>
          <tr>
            <th>{t('jrn.rv.leg')}</th>
            <th>{t('jrn.rv.planned')}</th>
            <th>{t('jrn.rv.actualPx')}</th>
            <th>{t('jrn.rv.qty')}</th>
            <th>{t('jrn.rv.status')}</th>
            <th>{t('jrn.rv.removeLeg')}</th>
          </tr>
        </thead>
        <tbody>
          {entry.executions.map((leg, i) => (
            <tr key={leg.id} data-leg={leg.id} data-status={leg.status}>
              <td>
                {t(`jrn.role.${leg.role}`)} <span className="kx-muted">{leg.legId}</span>
              </td>
              <td>
                {trimmed(leg.plannedPrice, 4)} × {trimmed(leg.plannedQty, 4)}
              </td>
              <td>
                <NumberField
                  name={`leg${i}-price`}
                  label={t('jrn.rv.actualPx')}
                  value={leg.actualPrice}
                  onChange={(v) => setLeg(i, { actualPrice: Number.isFinite(v) ? v : null })}
                />
              </td>
              <td>
                <NumberField
                  name={`leg${i}-qty`}
                  label={t('jrn.rv.qty')}
                  value={leg.actualQty}
                  onChange={(v) => setLeg(i, { actualQty: Number.isFinite(v) ? v : null })}
                />
              </td>
              <td>
                <SelectField
                  name={`leg${i}-status`}
                  label={t('jrn.rv.status')}
                  value={leg.status}
                  options={STATUSES.map((s) => [s, t(`jrn.status.${s}`)] as const)}
                  onChange={(status) => setLeg(i, { status })}
                />
              </td>
              <td>
                <button
                  type="button"
                  className="kx-icon-btn"
                  aria-label={t('jrn.rv.removeLeg')}
                  title={t('jrn.rv.removeLeg')}
                  onClick={() =>
                    change((e) => ({ ...e, executions: e.executions.filter((_, j) => j !== i) }))
                  }
                >
                  ×
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="kx-review-actions">
        <button
          type="button"
          className="kx-btn"
          data-action="addFill"
          onClick={() => addLeg(false)}
        >
          {t('jrn.rv.addFill')}
        </button>
        <button type="button" className="kx-btn" data-action="addExit" onClick={() => addLeg(true)}>
          {t('jrn.rv.addExit')}
        </button>
      </div>
      <dl className="kx-review-figures">
        <div data-figure="pnl">
          <dt>{t('jrn.rv.realizedPnl')}</dt>
          <dd>
            {fixed(entry.realizedPnl, 2)} (
            {entry.accountReturnPct === null ? '—' : `${fixed(entry.accountReturnPct, 2)}%`})
          </dd>
        </div>
        <div data-figure="r">
          <dt>{t('jrn.rv.realizedR')}</dt>
          <dd>{fixed(entry.rMultiple, 2)}</dd>
        </div>
        <div data-figure="avg">
          <dt>{t('jrn.rv.avgEntryExit')}</dt>
          <dd>
            {trimmed(entry.entryPrice, 4)} / {trimmed(entry.exitPrice, 4)}
          </dd>
        </div>
        <div data-figure="adherence">
          <dt>{t('jrn.rv.execAdherence')}</dt>
          <dd>
            {entry.deviations.length === 0
              ? t('jrn.rv.followedPlan')
              : entry.deviations.map((d) => t(`jrn.dev.${d}`)).join(' · ')}
          </dd>
        </div>
        <div data-figure="outcome">
          <dt>{t('jrn.rv.outcome')}</dt>
          <dd>{t(`jrn.outcome.${entry.outcome}`)}</dd>
        </div>
        <div>
          <dt>{t('jrn.rv.accountBase')}</dt>
          <dd>
            {base === null ? '—' : trimmed(base, 2)} {entry.currency}
          </dd>
        </div>
        <div>
          <dt>{t('jrn.rv.periodHigh')}</dt>
          <dd>{trimmed(entry.holdingHigh, 4)}</dd>
        </div>
        <div>
          <dt>{t('jrn.rv.periodLow')}</dt>
          <dd>{trimmed(entry.holdingLow, 4)}</dd>
        </div>
      </dl>
      <label className="kx-plan-field">
        <span>{t('jrn.rv.thesis')}</span>
        <textarea
          className="kx-input"
          value={entry.thesis}
          onChange={(e) => setEntry((x) => ({ ...x, thesis: e.target.value }))}
        />
      </label>
      <div className="kx-plan-field">
        <span>{t('jrn.rv.tags')}</span>
        <TagToggles tags={entry.tags} onChange={(tags) => setEntry((x) => ({ ...x, tags }))} />
      </div>
      <label className="kx-plan-field">
        <span>{t('jrn.rv.notes')}</span>
        <textarea
          className="kx-input"
          value={entry.notes}
          onChange={(e) => setEntry((x) => ({ ...x, notes: e.target.value }))}
        />
      </label>
      {note && <SavedFileNote note={note} />}
      <footer className="kx-dialog-actions">
        <button
          type="button"
          className="kx-btn danger"
          data-action="delete"
          onClick={() => void remove()}
        >
          {t(confirmDelete ? 'jrn.rv.confirmDelete' : 'jrn.rv.delete')}
        </button>
        <button type="button" className="kx-btn" data-action="copyAi" onClick={() => void copy()}>
          {t('jrn.rv.copyAi')}
        </button>
        <button
          type="button"
          className="kx-btn"
          data-action="exportJson"
          onClick={() =>
            void saveJsonFile(
              reviewFileName(entry),
              JSON.stringify(doc(), null, 2),
              t('jrn.rv.downloaded'),
            ).then(setNote)
          }
        >
          {t('jrn.rv.exportJson')}
        </button>
        <span className="kx-spacer" />
        <button type="button" className="kx-btn" onClick={onClose}>
          {t('jrn.rv.close')}
        </button>
        <button
          type="button"
          className="kx-btn primary"
          data-action="save"
          disabled={busy}
          onClick={() => void save()}
        >
          {t(busy ? 'jrn.rv.saving' : 'jrn.rv.save')}
        </button>
      </footer>
    </Modal>
  );
}
