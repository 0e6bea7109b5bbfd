// The trade plan editor: a modal over the window in which one plan is written, its risk and
// reward previewed on every change, and saved to the core with its revision (or rearmed,
// deleted, or opened on a chart). Outside the desktop app it previews but does not save. The
// plan is held in a draft (planDraftStore.ts) that each part of the form reads for itself.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { uuid } from '../../chart/drawingEngine';
import { backendKind } from '../../core/backend';
import { getPlanAccountProfile } from '../../core/commands';
import { readPlanAccount } from '../../core/planAccountMirror';
import type { PlanAccount, PlanView } from '../../core/types';
import { deleteTradePlan, planSessions, saveTradePlan } from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import { operandText } from '../../plans/conditionText';
import { trimmed } from '../../plans/numbers';
import {
  PLAN_TEMPLATES,
  applyTemplate,
  fitsQuickMode,
  newPlan,
  planFromPosition,
  saveError,
  seedIsAdvanced,
  type PlanSeed,
} from '../../plans/planDraft';
import { ruleDigest } from '../../plans/planStatus';
import { readPlan, type TradePlan } from '../../plans/planTypes';
import { indicatorChoices, withDrawings } from '../../plans/references';
import { drawingChoices } from '../../plans/drawingPlans';
import { drawingToolName } from '../../locale/locale';
import { Modal } from '../common/Modal';
import { EditorLegs } from './EditorLegs';
import { AccountChip, MonitoringSettings, ThesisSection } from './EditorSettings';
import { SelectField } from './fields';
import { usePlanPoll, usePlanRecords, usePlans, type EditorRequest } from './PlanLayer';
import { planDraft, useDraft, useDraftPlan, type PlanDraft } from './planDraftStore';
import { RiskPreviewPanel } from './RiskPreviewPanel';
import { RunLog } from './RunLog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The plan as it is sent: optional prices that are not positive numbers are left out. */
export function planForSave(plan: TradePlan): TradePlan {
  const out: TradePlan = structuredClone(plan);
  if (!(typeof out.entryEstimatedPrice === 'number' && out.entryEstimatedPrice > 0))
    delete out.entryEstimatedPrice;
  for (const s of out.scaleIns) {
    if (!(typeof s.estimatedPrice === 'number' && s.estimatedPrice > 0)) delete s.estimatedPrice;
  }
  return out;
}

const FEED_TEXTS: Record<string, string> = {
  STALE: 'plan.ed.feedStale',
  REVIEW_PRICE_BASIS: 'plan.ed.feedReview',
  UNSUPPORTED_REFERENCE: 'plan.ed.feedUnsupported',
};
const QUIET_FEEDS = new Set(['LIVE', 'CONNECTING', 'IDLE', 'CLOSED']);

export function PlanEditor({ request, onClose }: { request: EditorRequest; onClose: () => void }) {
  const { t, locale } = useLocale();
  const layer = usePlans();
  usePlanPoll();
  const { records, error: loadError } = usePlanRecords();
  const pane = useMemo(() => layer.activePane(), [layer]);
  const seedScope = useMemo(
    () => ({
      symbol: pane.symbolId,
      timeframe: pane.timeframe,
      adjustment: pane.adjustment,
      ...(pane.regularHours && pane.symbolId.startsWith('US:') ? { session: 'REGULAR' } : {}),
    }),
    [pane],
  );
  const lastPrice = useMemo(() => layer.lastPrice(), [layer]);
  const fromPosition = !request.record && !!request.position;
  const isNew = !request.record;

  const [draft] = useState<PlanDraft>(() => {
    if (request.record) return planDraft(readPlan(request.record.plan));
    const seed: PlanSeed = {
      scope: seedScope,
      reference: request.reference,
      price: request.price,
      lastPrice,
      profile: readPlanAccount(),
    };
    const id = uuid();
    return planDraft(
      request.position ? planFromPosition(seed, request.position, id) : newPlan(seed, id),
    );
  });
  // The members the editor's frame reads; the form's parts read the rest themselves.
  const planId = useDraft(draft, (p) => p.id);
  const symbol = useDraft(draft, (p) => p.scope.symbol);
  const timeframe = useDraft(draft, (p) => p.scope.timeframe);
  const planAccount = useDraft(draft, (p) => p.account);
  const previewSource = useMemo(() => ({ draft, lastPrice }), [draft, lastPrice]);
  const [advanced, setAdvanced] = useState(() =>
    request.record
      ? !fitsQuickMode(readPlan(request.record.plan))
      : !request.position && seedIsAdvanced({ scope: seedScope, reference: request.reference }),
  );
  const [revision, setRevision] = useState<number | null>(request.record?.revision ?? null);
  const [busy, setBusy] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [sessions, setSessions] = useState<string[]>([]);
  const inShell = backendKind() === 'shell';
  const setPlan = draft.update;
  const setAccount = useCallback(
    (a: PlanAccount) => setPlan((p) => ({ ...p, account: a })),
    [setPlan],
  );

  // A new plan takes the saved account profile once the core answers it.
  useEffect(() => {
    if (!isNew) return;
    let alive = true;
    getPlanAccountProfile().then(
      (profile: PlanAccount) => alive && setPlan((p) => ({ ...p, account: { ...profile } })),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [isNew, setPlan]);

  useEffect(() => {
    let alive = true;
    planSessions(symbol, timeframe).then(
      (list) => alive && setSessions(list),
      () => alive && setSessions([]),
    );
    return () => {
      alive = false;
    };
  }, [symbol, timeframe]);

  const record: PlanView | undefined = records.find((r) => r.plan.id === planId) ?? request.record;
  const sameScope = symbol === seedScope.symbol && timeframe === seedScope.timeframe;
  const drawingRefs = useMemo(
    () =>
      sameScope
        ? drawingChoices(
            layer.paneDrawings(),
            symbol,
            timeframe,
            (k) => drawingToolName(k, locale),
            t,
          )
        : [],
    [layer, sameScope, symbol, timeframe, locale, t],
  );
  const entryChoices = useMemo(
    () => (sameScope ? withDrawings(indicatorChoices(pane.indicators, false), drawingRefs) : []),
    [pane, sameScope, drawingRefs],
  );
  const exitChoices = useMemo(
    () => (sameScope ? withDrawings(indicatorChoices(pane.indicators, true), drawingRefs) : []),
    [pane, sameScope, drawingRefs],
  );
  const refLabel = useCallback(
    (ref: string) => {
      const label = drawingRefs.find((c) => c.ref === ref)?.label;
      return label ?? operandText({ ref }, locale);
    },
    [drawingRefs, locale],
  );

  const stage = record?.state.stage ?? 'WAITING';
  const feed = record?.feedStatus ?? null;
  const openQty = typeof record?.state.openQty === 'number' ? record.state.openQty : 0;
  const avgEntry =
    typeof record?.state.avgEntryPrice === 'number' ? record.state.avgEntryPrice : null;

  // The footer's actions read the plan as it is when pressed, so that a keystroke leaves the
  // footer as it is.
  const latest = useRef({ onClose });
  useEffect(() => {
    latest.current = { onClose };
  });

  const save = useCallback(
    async (restart: boolean) => {
      const current = draft.get();
      const refusal = saveError(current, fromPosition);
      if (refusal) {
        setAlert(t(refusal));
        return;
      }
      setBusy(true);
      setAlert(null);
      try {
        const next = await saveTradePlan(planForSave(current), revision, restart);
        setRevision(next);
        void layer.store.load();
        setAlert(t('plan.ed.saved'));
      } catch (e) {
        setAlert(errorText(e));
      } finally {
        setBusy(false);
      }
    },
    [draft, fromPosition, revision, layer, t],
  );

  const remove = useCallback(async () => {
    if (!confirmDelete) {
      setConfirmDelete(true);
      return;
    }
    if (revision === null) return;
    setBusy(true);
    try {
      await deleteTradePlan(draft.get().id, revision);
      void layer.store.load();
      latest.current.onClose();
    } catch (e) {
      setAlert(errorText(e));
      setBusy(false);
    }
  }, [draft, confirmDelete, revision, layer]);

  const close = useCallback(() => latest.current.onClose(), []);
  const viewChart = useMemo(
    () => (record ? () => layer.openPlanChart(record) : null),
    [layer, record],
  );
  const account = useMemo(() => planAccount ?? readPlanAccount(), [planAccount]);
  const feedText =
    feed !== null && !QUIET_FEEDS.has(feed) ? t(FEED_TEXTS[feed] ?? 'plan.ed.feedOther') : null;
  const saveLabel = busy
    ? t('plan.ed.working')
    : feed === 'REVIEW_PRICE_BASIS'
      ? t('plan.ed.confirmSave')
      : t('plan.ed.save');

  return (
    <Modal
      label={t(isNew ? 'plan.ed.titleNew' : 'plan.ed.titleEdit')}
      className="kx-plan-editor"
      onClose={onClose}
    >
      <header className="kx-plan-head">
        <h2>{t(isNew && revision === null ? 'plan.ed.titleNew' : 'plan.ed.titleEdit')}</h2>
        <AccountChip account={account} onChange={setAccount} />
        {isNew && !fromPosition && <TemplateMenu setPlan={setPlan} setAdvanced={setAdvanced} />}
      </header>
      {fromPosition && <p className="kx-plan-note">{t('plan.ed.fromPosition')}</p>}
      {stage !== 'WAITING' && record && openQty > 0 && (
        <p className="kx-plan-holding" role="status">
          {t('plan.ed.holding', { qty: trimmed(openQty, 4), avg: trimmed(avgEntry, 4) })}
        </p>
      )}
      {feedText && (
        <p className="kx-plan-note warn" data-feed={feed}>
          {feedText}
        </p>
      )}
      {record && record.missingDrawings.length > 0 && (
        <p className="kx-plan-note warn">
          {t('plan.ed.missingDrawing', { n: record.missingDrawings.length })}
        </p>
      )}
      <div className="kx-plan-body">
        <div className="kx-plan-form">
          <DraftNameRow draft={draft} advanced={advanced} setAdvanced={setAdvanced} />
          <EditorLegs
            source={previewSource}
            advanced={advanced}
            entryChoices={entryChoices}
            exitChoices={exitChoices}
            refLabel={refLabel}
          />
          <DraftMonitoring draft={draft} sessions={sessions} />
          <PlanDigest draft={draft} drawingRefs={drawingRefs} />
          {revision !== null && <RunLog planId={planId} />}
          <DraftThesis draft={draft} />
        </div>
        <RiskPreviewPanel source={previewSource} />
      </div>
      {(alert || loadError) && (
        <p className="kx-plan-alert" role="alert">
          {alert ?? loadError}
        </p>
      )}
      <EditorFooter
        inShell={inShell}
        saved={revision !== null}
        viewChart={revision !== null ? viewChart : null}
        busy={busy}
        confirmDelete={confirmDelete}
        rearm={revision !== null && stage !== 'WAITING'}
        saveLabel={saveLabel}
        save={save}
        remove={remove}
        close={close}
      />
    </Modal>
  );
}

/** The name row over the draft's name, scope, side and whether quick mode can show it. */
function DraftNameRow({
  draft,
  advanced,
  setAdvanced,
}: {
  draft: PlanDraft;
  advanced: boolean;
  setAdvanced: (on: boolean) => void;
}) {
  const name = useDraft(draft, (p) => p.name);
  const scope = useDraft(draft, (p) => p.scope);
  const side = useDraft(draft, (p) => p.side);
  const fits = useDraft(draft, fitsQuickMode);
  return (
    <NameRow
      name={name}
      scope={scope}
      side={side}
      advanced={advanced}
      quickAllowed={!advanced || fits}
      setPlan={draft.update}
      setAdvanced={setAdvanced}
    />
  );
}

function DraftMonitoring({ draft, sessions }: { draft: PlanDraft; sessions: string[] }) {
  const plan = useDraftPlan(draft);
  return <MonitoringSettings plan={plan} setPlan={draft.update} sessions={sessions} />;
}

function DraftThesis({ draft }: { draft: PlanDraft }) {
  const plan = useDraftPlan(draft);
  return <ThesisSection plan={plan} setPlan={draft.update} />;
}

/** The plan's rules in one line, the drawings named as the menus name them. */
function PlanDigest({
  draft,
  drawingRefs,
}: {
  draft: PlanDraft;
  drawingRefs: ReturnType<typeof drawingChoices>;
}) {
  const { t, locale } = useLocale();
  const plan = useDraftPlan(draft);
  return (
    <p className="kx-plan-digest" data-digest="1">
      {ruleDigest(plan, locale, t, {
        drawingLabel: (id, part) =>
          drawingRefs.find((c) => c.ref === `drawing:${id}:${part}`)?.label ?? null,
      })}
    </p>
  );
}

/** The templates' menu of a new plan. */
const TemplateMenu = memo(function TemplateMenu({
  setPlan,
  setAdvanced,
}: {
  setPlan: (fn: (p: TradePlan) => TradePlan) => void;
  setAdvanced: (on: boolean) => void;
}) {
  const { t } = useLocale();
  return (
    <SelectField
      name="template"
      label={t('plan.tpl.menu')}
      value=""
      options={[
        ['', t('plan.tpl.menu')],
        ...PLAN_TEMPLATES.map((tpl) => [tpl.id, t(tpl.nameKey)] as const),
      ]}
      onChange={(id) => {
        const tpl = PLAN_TEMPLATES.find((x) => x.id === id);
        if (!tpl) return;
        setPlan((p) => applyTemplate(p, tpl, t(tpl.nameKey)));
        setAdvanced(true);
      }}
    />
  );
});

/** The editor's buttons: chart, delete, cancel, rearm and save. */
const EditorFooter = memo(function EditorFooter({
  inShell,
  saved,
  viewChart,
  busy,
  confirmDelete,
  rearm,
  saveLabel,
  save,
  remove,
  close,
}: {
  inShell: boolean;
  /** The plan has a revision: it can be deleted (and rearmed once past waiting). */
  saved: boolean;
  viewChart: (() => void) | null;
  busy: boolean;
  confirmDelete: boolean;
  rearm: boolean;
  saveLabel: string;
  save: (restart: boolean) => Promise<void>;
  remove: () => Promise<void>;
  close: () => void;
}) {
  const { t } = useLocale();
  return (
    <footer className="kx-dialog-actions">
      {!inShell && <span className="kx-plan-note">{t('plan.err.desktopOnly')}</span>}
      {viewChart && (
        <button type="button" className="kx-btn" data-action="viewChart" onClick={viewChart}>
          {t('plan.ed.viewChart')}
        </button>
      )}
      {saved && (
        <button
          type="button"
          className="kx-btn danger"
          data-action="delete"
          disabled={busy || !inShell}
          onClick={() => void remove()}
        >
          {t(confirmDelete ? 'plan.ed.confirmDelete' : 'plan.ed.delete')}
        </button>
      )}
      <span className="kx-spacer" />
      <button type="button" className="kx-btn" onClick={close}>
        {t('plan.ed.cancel')}
      </button>
      {rearm && (
        <button
          type="button"
          className="kx-btn"
          data-action="rearm"
          disabled={busy || !inShell}
          onClick={() => void save(true)}
        >
          {t('plan.ed.rearm')}
        </button>
      )}
      <button
        type="button"
        className="kx-btn primary"
        data-action="save"
        disabled={busy || !inShell}
        title={inShell ? undefined : t('plan.err.desktopOnly')}
        onClick={() => void save(false)}
      >
        {saveLabel}
      </button>
    </footer>
  );
});

/** The name, scope, adjustment, side and mode of the plan: left alone by a keystroke elsewhere. */
const NameRow = memo(function NameRow({
  name,
  scope,
  side,
  advanced,
  quickAllowed,
  setPlan,
  setAdvanced,
}: {
  name: string;
  scope: TradePlan['scope'];
  side: TradePlan['side'];
  advanced: boolean;
  quickAllowed: boolean;
  setPlan: (fn: (p: TradePlan) => TradePlan) => void;
  setAdvanced: (on: boolean) => void;
}) {
  const { t } = useLocale();
  return (
    <div className="kx-plan-row">
      <label className="kx-plan-field">
        <span>{t('plan.ed.name')}</span>
        <input
          className="kx-input"
          data-field="name"
          aria-label={t('plan.ed.name')}
          value={name}
          onChange={(e) => setPlan((p) => ({ ...p, name: e.target.value }))}
        />
      </label>
      <span className="kx-plan-scope">
        {scope.symbol} · {scope.timeframe}
      </span>
      <SelectField
        name="adjustment"
        label={t('plan.ed.adjustment')}
        value={scope.adjustment}
        options={[
          ['NONE', t('plan.ed.adjNone')],
          ['QFQ', t('plan.ed.adjQfq')],
          ['HFQ', t('plan.ed.adjHfq')],
        ]}
        onChange={(adjustment) => setPlan((p) => ({ ...p, scope: { ...p.scope, adjustment } }))}
      />
      <SelectField
        name="side"
        label={t('plan.ed.side')}
        value={side}
        options={[
          ['LONG', t('plan.ed.long')],
          ['SHORT', t('plan.ed.short')],
        ]}
        onChange={(side) => setPlan((p) => ({ ...p, side }))}
      />
      <span className="kx-segmented" role="group">
        <button
          type="button"
          className={advanced ? 'kx-btn' : 'kx-btn active'}
          aria-pressed={!advanced}
          disabled={!quickAllowed}
          onClick={() => setAdvanced(false)}
        >
          {t('plan.ed.quick')}
        </button>
        <button
          type="button"
          className={advanced ? 'kx-btn active' : 'kx-btn'}
          aria-pressed={advanced}
          onClick={() => setAdvanced(true)}
        >
          {t('plan.ed.advanced')}
        </button>
      </span>
    </div>
  );
});
