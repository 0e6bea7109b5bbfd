// The Trade Desk's "Alerts" tab: the triggered signals, newest first, a page of 100 at a time.
// The first page loads when the tab opens and again whenever the history revision changes;
// "Load earlier alerts" asks for the page before the last item while the last page was full.

import { useEffect, useRef, useState } from 'react';
import type { PlanSignalItem } from '../../core/types';
import { listPlanSignals } from '../../core/userCommands';
import { DATE_LOCALE } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { Segmented } from '../common/Segmented';
import { ErrorLine } from './fields';
import { symbolCode } from '../../market/vocabulary';
import { plainDecimal } from '../../packets/decimal';
import { finite, fixed } from '../../plans/numbers';
import { signalKindKey } from '../../plans/planStatus';

export const SIGNAL_PAGE = 100;

type AlertFilter = 'ALL' | 'ENTRIES' | 'EXITS';
const ENTRY_KINDS = new Set(['ENTRY', 'SCALE_IN']);

function matches(item: PlanSignalItem, f: AlertFilter): boolean {
  if (f === 'ALL') return true;
  return ENTRY_KINDS.has(String(item.signal.kind)) === (f === 'ENTRIES');
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function AlertsTab({
  historyRevision,
  onOpen,
}: {
  historyRevision: number;
  onOpen: (item: PlanSignalItem) => void;
}) {
  const { t, locale } = useLocale();
  const [items, setItems] = useState<PlanSignalItem[] | null>(null);
  const [more, setMore] = useState(false);
  const [filter, setFilter] = useState<AlertFilter>('ALL');
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    listPlanSignals(null).then(
      (page) => {
        if (mine !== seq.current) return;
        setItems(page);
        setMore(page.length >= SIGNAL_PAGE);
        setError(null);
      },
      (e: unknown) => mine === seq.current && setError(errorText(e)),
    );
  }, [historyRevision]);

  const loadEarlier = () => {
    const list = items ?? [];
    const before = list.length > 0 ? list[list.length - 1].id : null;
    const mine = ++seq.current;
    listPlanSignals(before).then(
      (page) => {
        if (mine !== seq.current) return;
        setItems((cur) => {
          const have = new Set((cur ?? []).map((x) => x.id));
          return [...(cur ?? []), ...page.filter((x) => !have.has(x.id))];
        });
        setMore(page.length >= SIGNAL_PAGE);
      },
      (e: unknown) => mine === seq.current && setError(errorText(e)),
    );
  };

  const tag = DATE_LOCALE[locale];
  const shown = (items ?? []).filter((x) => matches(x, filter));
  return (
    <div className="kx-plan-tab" data-tab="alerts">
      <Segmented
        name="alertFilter"
        value={filter}
        onChange={setFilter}
        options={(
          [
            ['ALL', 'plan.desk.fAll'],
            ['ENTRIES', 'plan.desk.fEntries'],
            ['EXITS', 'plan.desk.fExits'],
          ] as const
        ).map(([value, key]) => ({ value, label: t(key) }))}
      />
      <ErrorLine error={error} />
      {items === null && !error && <p className="kx-muted">{t('plan.desk.loading')}</p>}
      {items !== null && shown.length === 0 && (
        <p className="kx-plan-empty">{t('plan.desk.noAlerts')}</p>
      )}
      <ul className="kx-plan-alerts">
        {shown.map((item) => {
          const s = item.signal;
          const at = finite(s.atMs);
          const level = finite(s.exitThreshold) ?? finite(s.price);
          const pnl = finite(s.realizedPnlDelta);
          const scope = (s.scope ?? {}) as { symbol?: string; timeframe?: string };
          return (
            <li key={item.id} data-signal={item.id} data-kind={String(s.kind)}>
              <button type="button" className="kx-plan-alert" onClick={() => onOpen(item)}>
                <span className="kx-plan-alert-kind">
                  {t(signalKindKey(s.kind, s.side))}
                  {typeof s.legId === 'string' && s.legId !== '' ? ` · ${s.legId}` : ''}
                </span>{' '}
                <span>
                  {at === null
                    ? ''
                    : new Date(at).toLocaleTimeString(tag, {
                        hour: '2-digit',
                        minute: '2-digit',
                        hour12: false,
                      })}
                </span>
                <span>
                  {' '}
                  {symbolCode(scope.symbol ?? '')} {scope.timeframe ?? ''} @
                  {level === null ? '—' : plainDecimal(level)} ×
                  {finite(s.qty) === null ? '—' : plainDecimal(finite(s.qty) as number)}
                </span>
                <span>
                  {' '}
                  {t('plan.desk.pos')} {plainDecimal(finite(s.positionQtyAfter) ?? 0)} ·{' '}
                  {t('plan.desk.avg')}{' '}
                  {finite(s.avgEntryAfter) === null
                    ? '—'
                    : plainDecimal(finite(s.avgEntryAfter) as number)}
                  {pnl !== null && pnl !== 0 ? ` · ${pnl > 0 ? '+' : ''}${fixed(pnl, 2)}` : ''}
                </span>
                <span className="kx-plan-alert-name"> {String(s.name ?? '')}</span>
                <span className="kx-muted">
                  {' '}
                  {at === null ? '' : new Date(at).toLocaleDateString(tag)}
                  {s.recovered === true ? t('plan.desk.recovered') : ''}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {more && (
        <button type="button" className="kx-btn" data-action="loadEarlier" onClick={loadEarlier}>
          {t('plan.desk.loadEarlier')}
        </button>
      )}
    </div>
  );
}
