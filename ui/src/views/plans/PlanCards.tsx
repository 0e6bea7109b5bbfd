// The Trade Desk's "Plans" tab: the plan cards with their live status, levels and figures, the
// filters, and pause / resume. A card opens the editor on a click, Enter or Space.

import { memo, useState } from 'react';
import type { PlanView } from '../../core/types';
import { saveTradePlan } from '../../core/userCommands';
import { DATE_LOCALE } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { Segmented } from '../common/Segmented';
import { ErrorLine } from './fields';
import { symbolCode } from '../../market/vocabulary';
import { finite, trimmed } from '../../plans/numbers';
import { cardStatus } from '../../plans/planStatus';
import { readPlan, valueOf } from '../../plans/planTypes';
import { conditionPrice, riskPreview } from '../../plans/riskPreview';

export type PlanFilter = 'ALL' | 'ACTIVE' | 'OPEN' | 'DONE';

const isActive = (v: PlanView) => v.plan.enabled && v.state.stage !== 'COMPLETED';

export function planMatches(v: PlanView, f: PlanFilter): boolean {
  switch (f) {
    case 'ACTIVE':
      return isActive(v);
    case 'OPEN':
      return v.state.stage === 'MANAGING';
    case 'DONE':
      return v.state.stage === 'COMPLETED';
    default:
      return true;
  }
}

/** Enabled plans that have not completed: the tab's badge. */
export const activeCount = (records: readonly PlanView[]) => records.filter(isActive).length;

const FILTERS: ReadonlyArray<readonly [PlanFilter, string]> = [
  ['ALL', 'plan.desk.fAll'],
  ['ACTIVE', 'plan.desk.fActive'],
  ['OPEN', 'plan.desk.fOpen'],
  ['DONE', 'plan.desk.fDone'],
];

const num = (x: number | null) => trimmed(x, 2);

export const PlanCard = memo(function PlanCard({
  view,
  onOpen,
  onToggle,
  busy,
}: {
  view: PlanView;
  onOpen: (v: PlanView) => void;
  onToggle: (v: PlanView) => void;
  busy: boolean;
}) {
  const { t, locale } = useLocale();
  const plan = readPlan(view.plan);
  const status = cardStatus(view);
  const preview = riskPreview(plan, { lastPrice: null });
  const entry = conditionPrice(plan.logic, plan.entryEstimatedPrice, { lastPrice: null }).price;
  const scalePrice = plan.scaleIns.length === 1 ? (preview.tiers[0]?.price ?? null) : null;
  const tpPrice = plan.takeProfits.length === 1 ? valueOf(plan.takeProfits[0].level) : null;
  const managing = view.state.stage === 'MANAGING';
  const openQty = finite(view.state.openQty) ?? 0;
  const avg = finite(view.state.avgEntryPrice);
  const pnl = finite(view.state.realizedPnl);
  const risk = preview.maxLossPct;
  const alertPct = plan.account?.maxRiskPct ?? 2;
  const activate = () => onOpen(view);
  return (
    <li
      className="kx-plan-card"
      data-plan={plan.id}
      data-tone={status.tone}
      tabIndex={0}
      role="button"
      aria-label={plan.name}
      onClick={activate}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          activate();
        }
      }}
    >
      <div className="kx-plan-card-head">
        <b>{symbolCode(plan.scope.symbol)}</b> <span>{plan.scope.timeframe}</span>{' '}
        <span className="kx-plan-side">{plan.side === 'SHORT' ? 'S' : 'L'}</span>
        <span className={`kx-plan-status ${status.tone}`} data-status={status.key}>
          {t(status.key, { qty: status.qty })}
        </span>
        {view.state.stage !== 'COMPLETED' && (
          <button
            type="button"
            className="kx-btn kx-plan-toggle"
            disabled={busy}
            onClick={(e) => {
              e.stopPropagation();
              onToggle(view);
            }}
            onKeyDown={(e) => e.stopPropagation()}
          >
            {t(plan.enabled ? 'plan.desk.pause' : 'plan.desk.resume')}
          </button>
        )}
      </div>
      <div className="kx-plan-card-name">{plan.name}</div>
      {managing && (
        <div className="kx-plan-card-pos">
          {t('plan.desk.pos')} {trimmed(openQty, 4)}/{trimmed(preview.b.qty, 4)} ·{' '}
          {t('plan.desk.avg')} {num(avg)}
          {pnl !== null && Math.abs(pnl) > 0.005 && (
            <span>
              {' '}
              · {pnl > 0 ? '+' : ''}
              {pnl.toFixed(1)}
            </span>
          )}
        </div>
      )}
      <div className="kx-plan-card-levels">
        <span>
          E {num(entry)}×{trimmed(plan.initialQty, 4)}
        </span>
        {plan.scaleIns.length > 0 && (
          <span> + {scalePrice !== null ? num(scalePrice) : `${plan.scaleIns.length}x`}</span>
        )}
        {plan.stopLoss && <span> SL {num(valueOf(plan.stopLoss))}</span>}
        {plan.takeProfits.length > 0 && (
          <span> TP {tpPrice !== null ? num(tpPrice) : `${plan.takeProfits.length}x`}</span>
        )}
      </div>
      <div className="kx-plan-card-figures">
        <span>R:R {preview.b.rr === null ? '—' : preview.b.rr.toFixed(2)}</span>
        {risk !== null && risk < 0 && (
          <span className={-risk > alertPct ? 'kx-plan-risk over' : 'kx-plan-risk'}>
            {' '}
            -{num(-risk)}%
          </span>
        )}
        {view.evaluatedMs !== null && (
          <span className="kx-muted">
            {' '}
            {t('plan.desk.evaluated', {
              time: new Date(view.evaluatedMs).toLocaleTimeString(DATE_LOCALE[locale], {
                hour12: false,
              }),
            })}
          </span>
        )}
      </div>
    </li>
  );
});

export function PlansTab({
  records,
  onOpen,
  onNew,
  onChanged,
  canSave,
}: {
  records: readonly PlanView[];
  onOpen: (v: PlanView) => void;
  onNew: () => void;
  /** A pause or resume was saved: the records reload. */
  onChanged: () => void;
  canSave: boolean;
}) {
  const { t } = useLocale();
  const [filter, setFilter] = useState<PlanFilter>('ALL');
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shown = records.filter((v) => planMatches(v, filter));

  const toggle = async (v: PlanView) => {
    setBusy(v.plan.id);
    setError(null);
    try {
      await saveTradePlan({ ...v.plan, enabled: !v.plan.enabled }, v.revision, false);
      onChanged();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="kx-plan-tab" data-tab="plans">
      <Segmented
        name="planFilter"
        value={filter}
        onChange={setFilter}
        options={FILTERS.map(([value, key]) => ({ value, label: t(key) }))}
      />
      <ErrorLine error={error} />
      {records.length === 0 ? (
        <div className="kx-plan-empty">
          <p>{t('plan.desk.empty')}</p>
          <button type="button" className="kx-btn" onClick={onNew}>
            {t('plan.desk.emptyButton')}
          </button>
        </div>
      ) : shown.length === 0 ? (
        <p className="kx-plan-empty">{t('plan.desk.noMatch')}</p>
      ) : (
        <ul className="kx-plan-cards">
          {shown.map((v) => (
            <PlanCard
              key={v.plan.id}
              view={v}
              onOpen={onOpen}
              onToggle={(x) => void toggle(x)}
              busy={busy === v.plan.id || !canSave}
            />
          ))}
        </ul>
      )}
    </div>
  );
}
