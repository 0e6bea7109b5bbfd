// A saved plan's run log, collapsed until opened: its triggers with their notification state and
// the newest monitoring coverage, reloaded every 4 s while open. Only the newest answer applies,
// and an unchanged answer changes nothing.

import { memo, useEffect, useRef, useState } from 'react';
import type { PlanRunLog } from '../../core/types';
import { planRunLog } from '../../core/userCommands';
import { DATE_LOCALE, type Locale } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { ErrorLine } from './fields';
import { plainDecimal } from '../../packets/decimal';
import { finite } from '../../plans/numbers';
import { signalKindKey } from '../../plans/planStatus';
import { PLAN_POLL_MS } from './planRecords';

const timeText = (ms: number, locale: Locale) =>
  new Date(ms).toLocaleString(DATE_LOCALE[locale], { hour12: false });

export const RunLog = memo(function RunLog({ planId }: { planId: string }) {
  const { t, locale } = useLocale();
  const [open, setOpen] = useState(false);
  const [log, setLog] = useState<PlanRunLog | null>(null);
  const [error, setError] = useState<string | null>(null);
  const last = useRef('');

  useEffect(() => {
    let seq = 0;
    let alive = true;
    const load = async () => {
      const mine = ++seq;
      try {
        const answer = await planRunLog(planId);
        if (!alive || mine !== seq) return;
        const text = JSON.stringify(answer);
        if (text === last.current) return;
        last.current = text;
        setLog(answer);
        setError(null);
      } catch (e) {
        if (alive && mine === seq) setError(e instanceof Error ? e.message : String(e));
      }
    };
    void load();
    if (!open) return () => void (alive = false);
    const timer = setInterval(() => void load(), PLAN_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [planId, open]);

  const signals = log?.signals ?? [];
  const coverage = (log?.coverage ?? []).slice(0, 12);
  return (
    <details
      className="kx-plan-runlog"
      open={open}
      onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}
    >
      <summary>
        {t('plan.log.title')} · {t('plan.log.summary', { n: signals.length })}
      </summary>
      <ErrorLine error={error} />
      <h4>{t('plan.log.triggers')}</h4>
      {signals.length === 0 && <p className="kx-muted">{t('plan.log.noneYet')}</p>}
      <ul>
        {signals.map((item) => {
          const s = item.signal;
          const at = finite(s.atMs);
          const price = finite(s.price);
          const qty = finite(s.qty);
          const avg = finite(s.avgEntryAfter);
          const n = item.notification;
          const state =
            s.recovered === true || n === undefined
              ? ''
              : n === 'SUBMITTED'
                ? t('plan.log.notified')
                : n.startsWith('FAILED ')
                  ? t('plan.log.failed', { reason: n.slice('FAILED '.length) })
                  : n;
          return (
            <li key={item.id} data-signal={item.id}>
              {at !== null ? timeText(at, locale) : '—'} · {t(signalKindKey(s.kind, s.side))}
              {typeof s.legId === 'string' && s.legId !== '' ? ` (${s.legId})` : ''} ·{' '}
              {price === null ? '—' : plainDecimal(price)} ×{' '}
              {qty === null ? '—' : plainDecimal(qty)}
              {avg !== null ? ` → avg ${plainDecimal(avg)}` : ''}
              {state && <span className="kx-muted"> · {state}</span>}
            </li>
          );
        })}
      </ul>
      <h4>{t('plan.log.coverage')}</h4>
      <ul>
        {coverage.map((c, i) => (
          <li key={`${c.at}-${i}`} data-phase={c.phase}>
            {c.since !== null ? `${timeText(c.since, locale)} — ` : ''}
            {timeText(c.at, locale)} · {t(`plan.phase.${c.phase}`)}
          </li>
        ))}
      </ul>
    </details>
  );
});
