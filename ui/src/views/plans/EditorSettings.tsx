// The editor's settings: the monitoring and alert settings, the thesis and tags, and the account
// chip with its drawer that saves the default account profile.

import { memo, useState } from 'react';
import { savePlanAccountProfile } from '../../core/commands';
import type { PlanAccount } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { sessionLabelKey } from '../../plans/planStatus';
import type { PlanSound, Repeat, TradePlan } from '../../plans/planTypes';
import { equityPill } from '../../plans/planStatus';
import { NumberField, Section, SelectField } from './fields';

/** The preset tags of the thesis and of the journal's review. */
export const PRESET_TAGS = [
  '突破回踩',
  '顺势趋势',
  '分批低吸',
  '多周期共振',
  '假突破',
  '止损纪律',
  '情绪追单',
  '犹豫未加仓',
] as const;

type SoundChoice = 'default' | 'bell' | 'glass' | 'silent' | 'custom';

export function TagToggles({
  tags,
  onChange,
}: {
  tags: readonly string[];
  onChange: (tags: string[]) => void;
}) {
  return (
    <div className="kx-plan-tags" role="group">
      {PRESET_TAGS.map((tag) => {
        const on = tags.includes(tag);
        return (
          <button
            key={tag}
            type="button"
            className={on ? 'kx-chip active' : 'kx-chip'}
            aria-pressed={on}
            onClick={() => onChange(on ? tags.filter((x) => x !== tag) : [...tags, tag])}
          >
            {tag}
          </button>
        );
      })}
    </div>
  );
}

function MonitoringSettingsView({
  plan,
  setPlan,
  sessions,
}: {
  plan: TradePlan;
  setPlan: (fn: (p: TradePlan) => TradePlan) => void;
  /** The session filters `plan_sessions` offers for the scope. */
  sessions: readonly string[];
}) {
  const { t } = useLocale();
  const sound: SoundChoice = typeof plan.sound === 'object' ? 'custom' : plan.sound;
  const filters = [
    'ALL',
    ...sessions.filter((s) => s === 'REGULAR' || s === 'PRE' || s === 'POST'),
  ];
  return (
    <Section title={t('plan.ed.monitoring')} name="monitoring">
      <label className="kx-plan-field">
        <span>{t('plan.ed.sessions')}</span>
        <SelectField
          name="session"
          label={t('plan.ed.sessions')}
          value={plan.scope.session ?? 'ALL'}
          options={filters.map((s) => [s, t(sessionLabelKey(s === 'ALL' ? null : s))] as const)}
          onChange={(s) =>
            setPlan((p) => {
              const scope = { ...p.scope };
              if (s === 'ALL') delete scope.session;
              else scope.session = s;
              return { ...p, scope };
            })
          }
        />
      </label>
      <label className="kx-plan-field">
        <span>{t('plan.ed.evaluate')}</span>
        <SelectField
          name="evaluationMode"
          label={t('plan.ed.evaluate')}
          value={plan.evaluationMode}
          options={[
            ['ON_TICK', t('plan.ed.onTick')],
            ['ON_BAR_CLOSE', t('plan.ed.onClose')],
          ]}
          onChange={(evaluationMode) => setPlan((p) => ({ ...p, evaluationMode }))}
        />
      </label>
      <label className="kx-plan-field">
        <span>{t('plan.ed.exitConfirm')}</span>
        <SelectField
          name="exitMode"
          label={t('plan.ed.exitConfirm')}
          value={plan.exitMode}
          options={[
            ['TOUCH', t('plan.ed.exitTouch')],
            ['SAMPLED_PRICE', t('plan.ed.exitSampled')],
          ]}
          onChange={(exitMode) => setPlan((p) => ({ ...p, exitMode }))}
        />
      </label>
      <label className="kx-plan-field">
        <span>{t('plan.ed.frequency')}</span>
        <SelectField<Repeat>
          name="repeat"
          label={t('plan.ed.frequency')}
          value={plan.triggerPolicy.repeat}
          options={[
            ['ONCE', t('plan.repeat.once')],
            ['ONCE_PER_BAR', t('plan.repeat.oncePerBar')],
            ['COOLDOWN_SECONDS', t('plan.repeat.cooldown')],
          ]}
          onChange={(repeat) =>
            setPlan((p) => ({
              ...p,
              triggerPolicy:
                repeat === 'COOLDOWN_SECONDS' ? { repeat, cooldownSec: 300 } : { repeat },
            }))
          }
        />
        {plan.triggerPolicy.repeat === 'COOLDOWN_SECONDS' && (
          <NumberField
            name="cooldownSec"
            label={t('plan.ed.cooldownSec')}
            value={plan.triggerPolicy.cooldownSec ?? 300}
            onChange={(v) =>
              setPlan((p) => ({ ...p, triggerPolicy: { ...p.triggerPolicy, cooldownSec: v } }))
            }
          />
        )}
      </label>
      <label className="kx-plan-field">
        <span>{t('plan.ed.sound')}</span>
        <SelectField<SoundChoice>
          name="sound"
          label={t('plan.ed.sound')}
          value={sound}
          options={[
            ['default', t('plan.ed.soundDefault')],
            ['bell', t('plan.ed.soundBell')],
            ['glass', t('plan.ed.soundGlass')],
            ['silent', t('plan.ed.soundSilent')],
            ['custom', t('plan.ed.soundCustom')],
          ]}
          onChange={(v) =>
            setPlan((p) => ({ ...p, sound: (v === 'custom' ? { custom: '' } : v) as PlanSound }))
          }
        />
        {typeof plan.sound === 'object' && (
          <input
            className="kx-input"
            aria-label={t('plan.ed.soundName')}
            placeholder={t('plan.ed.soundName')}
            value={plan.sound.custom}
            onChange={(e) => setPlan((p) => ({ ...p, sound: { custom: e.target.value } }))}
          />
        )}
      </label>
      <label className="kx-check-row">
        <input
          type="checkbox"
          data-field="enabled"
          checked={plan.enabled}
          onChange={(e) => setPlan((p) => ({ ...p, enabled: e.target.checked }))}
        />
        <span>{t('plan.ed.enabled')}</span>
      </label>
    </Section>
  );
}

function ThesisSectionView({
  plan,
  setPlan,
}: {
  plan: TradePlan;
  setPlan: (fn: (p: TradePlan) => TradePlan) => void;
}) {
  const { t } = useLocale();
  return (
    <Section title={t('plan.ed.thesisTags')} name="thesis">
      <textarea
        className="kx-input kx-plan-thesis"
        aria-label={t('plan.ed.thesis')}
        placeholder={t('plan.ed.thesis')}
        value={plan.thesis ?? ''}
        onChange={(e) => setPlan((p) => ({ ...p, thesis: e.target.value }))}
      />
      <TagToggles tags={plan.tags ?? []} onChange={(tags) => setPlan((p) => ({ ...p, tags }))} />
    </Section>
  );
}

/** "Acct" with equity and currency; the drawer edits the plan's account and saves the default. */
function AccountChipView({
  account,
  onChange,
}: {
  account: PlanAccount;
  onChange: (a: PlanAccount) => void;
}) {
  const { t } = useLocale();
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  return (
    <span className="kx-plan-acct">
      <button
        type="button"
        className="kx-chip"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {t('plan.ed.acct')} {equityPill(account.equity, account.currency)}
      </button>
      {open && (
        <div className="kx-plan-drawer" role="group" aria-label={t('plan.ed.acct')}>
          <label className="kx-plan-field">
            <span>{t('plan.ed.equity')}</span>
            <NumberField
              name="equity"
              label={t('plan.ed.equity')}
              value={account.equity}
              onChange={(equity) => onChange({ ...account, equity })}
            />
          </label>
          <label className="kx-plan-field">
            <span>{t('plan.ed.currency')}</span>
            <SelectField
              name="currency"
              label={t('plan.ed.currency')}
              value={['USD', 'CNY', 'HKD'].includes(account.currency) ? account.currency : 'USD'}
              options={[
                ['USD', 'USD'],
                ['CNY', 'CNY'],
                ['HKD', 'HKD'],
              ]}
              onChange={(currency) => onChange({ ...account, currency })}
            />
          </label>
          <label className="kx-plan-field">
            <span>{t('plan.ed.riskAlert')}</span>
            <NumberField
              name="maxRiskPct"
              label={t('plan.ed.riskAlert')}
              step={0.5}
              min={0.1}
              value={account.maxRiskPct}
              onChange={(maxRiskPct) => onChange({ ...account, maxRiskPct })}
            />
          </label>
          <button
            type="button"
            className="kx-btn"
            onClick={() => {
              savePlanAccountProfile(account).then(
                () => setNote(t('plan.ed.savedDefault')),
                (e: unknown) => setNote(e instanceof Error ? e.message : String(e)),
              );
            }}
          >
            {t('plan.ed.saveDefault')}
          </button>
          {note && <span className="kx-plan-note">{note}</span>}
        </div>
      )}
    </span>
  );
}

// A keystroke elsewhere in the plan leaves these sections as they are.
const sameMonitoring = (a: TradePlan, b: TradePlan) =>
  a.scope.session === b.scope.session &&
  a.scope.symbol === b.scope.symbol &&
  a.evaluationMode === b.evaluationMode &&
  a.exitMode === b.exitMode &&
  a.triggerPolicy === b.triggerPolicy &&
  a.sound === b.sound &&
  a.enabled === b.enabled;

export const MonitoringSettings = memo(
  MonitoringSettingsView,
  (a, b) => a.sessions === b.sessions && a.setPlan === b.setPlan && sameMonitoring(a.plan, b.plan),
);
export const ThesisSection = memo(
  ThesisSectionView,
  (a, b) =>
    a.setPlan === b.setPlan && a.plan.thesis === b.plan.thesis && a.plan.tags === b.plan.tags,
);
export const AccountChip = memo(AccountChipView);
