// The Trade Desk side panel: the default account, "+" for a new plan, and the tabs Plans,
// Alerts and Journal. While it is open the plan records reload every 4 s. Its footer opens the
// push channels and, in the desktop app, sends a test notification.

import { useEffect, useState } from 'react';
import { backendKind } from '../../core/backend';
import { getPlanAccountProfile, listJournalEntries } from '../../core/commands';
import { readPlanAccount } from '../../core/planAccountMirror';
import type { PlanAccount } from '../../core/types';
import { testPlanNotification } from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import { ErrorLine } from './fields';
import { equityPill } from '../../plans/planStatus';
import { AlertsTab } from './AlertsTab';
import { JournalTab } from './JournalTab';
import { activeCount, PlansTab } from './PlanCards';
import { usePlanPoll, usePlanRecords, usePlans } from './PlanLayer';

type DeskTab = 'plans' | 'alerts' | 'journal';

const TABS: ReadonlyArray<readonly [DeskTab, string]> = [
  ['plans', 'plan.desk.tabPlans'],
  ['alerts', 'plan.desk.tabAlerts'],
  ['journal', 'plan.desk.tabJournal'],
];

export function TradeDesk() {
  const { t } = useLocale();
  const layer = usePlans();
  usePlanPoll();
  const { records, error, historyRevision } = usePlanRecords();
  const [tab, setTab] = useState<DeskTab>('plans');
  const [account, setAccount] = useState<PlanAccount>(() => readPlanAccount());
  const [footer, setFooter] = useState<string | null>(null);
  const inShell = backendKind() === 'shell';

  useEffect(() => {
    let alive = true;
    getPlanAccountProfile().then(
      (a) => alive && setAccount(a),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const badge = activeCount(records);
  return (
    <section className="kx-trade-desk" aria-label={t('plan.desk.title')}>
      <header className="kx-trade-desk-head">
        <h2>{t('plan.desk.title')}</h2>
        <span className="kx-pill" data-account="1">
          {equityPill(account.equity, account.currency)}
        </span>
        <span className="kx-spacer" />
        <button
          type="button"
          className="kx-icon-btn"
          data-action="newPlan"
          aria-label={t('plan.desk.newPlan')}
          title={t('plan.desk.newPlan')}
          onClick={() => layer.openEditor()}
        >
          +
        </button>
      </header>
      <div className="kx-desk-tabs" role="tablist">
        {TABS.map(([id, key]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={tab === id ? 'kx-btn kx-desk-tab active' : 'kx-btn kx-desk-tab'}
            data-tab={id}
            onClick={() => setTab(id)}
          >
            {t(key)}
            {id === 'plans' && badge > 0 && <span className="kx-count">{badge}</span>}
          </button>
        ))}
      </div>
      <ErrorLine error={error} />
      {tab === 'plans' && (
        <PlansTab
          records={records}
          onOpen={(record) => layer.openEditor({ record })}
          onNew={() => layer.openEditor()}
          onChanged={() => void layer.store.load()}
          canSave={inShell}
        />
      )}
      {tab === 'alerts' && (
        <AlertsTab historyRevision={historyRevision} onOpen={layer.openSignal} />
      )}
      {tab === 'journal' && <JournalTab load={listJournalEntries} />}
      {(inShell || layer.openPush) && (
        <footer className="kx-trade-desk-foot">
          {layer.openPush && (
            <button type="button" className="kx-btn" data-action="push" onClick={layer.openPush}>
              {t('plan.desk.push')}
            </button>
          )}
          {inShell && (
            <button
              type="button"
              className="kx-btn"
              onClick={() =>
                testPlanNotification().then(
                  () => setFooter(t('plan.desk.testSent')),
                  (e: unknown) => setFooter(e instanceof Error ? e.message : String(e)),
                )
              }
            >
              {t('plan.desk.testAlert')}
            </button>
          )}
          {footer && <span className="kx-plan-note">{footer}</span>}
        </footer>
      )}
    </section>
  );
}
