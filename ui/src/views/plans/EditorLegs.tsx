// The plan's legs in the editor: the entry with its quantity, the scale-in tiers, the stop-loss
// and the take-profit tiers, in quick mode as plain prices, in advanced mode as conditions and
// references. A tier's fields render again only when that tier (or the mode) changes: a
// keystroke elsewhere changes only the preview's figures beside them.

import { memo } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { addScaleIn, addTakeProfit, defaultStop, leaf } from '../../plans/planDraft';
import { trimmed } from '../../plans/numbers';
import {
  LAST_PRICE,
  isGroup,
  valueOf,
  type CompareType,
  type Condition,
  type SizeMode,
  type TradePlan,
} from '../../plans/planTypes';
import type { RefChoice } from '../../plans/references';
import type { RiskPreview } from '../../plans/riskPreview';
import { ConditionEditor, OperandPicker } from './ConditionEditor';
import { NumberField, RemoveButton, Section, SelectField } from './fields';

const QUICK_COMPARISONS: ReadonlyArray<readonly [CompareType, string]> = [
  ['TOUCH', 'plan.ed.cmpTouch'],
  ['LT', 'plan.ed.cmpBelow'],
  ['GT', 'plan.ed.cmpAbove'],
  ['CROSS_UP', 'plan.ed.cmpCrossUp'],
  ['CROSS_DOWN', 'plan.ed.cmpCrossDown'],
];

const SIZE_MODES: ReadonlyArray<readonly [SizeMode, string]> = [
  ['REMAINING', 'plan.ed.sizeRemaining'],
  ['PERCENT', 'plan.ed.sizePercent'],
  ['SHARES', 'plan.ed.sizeShares'],
];

/** A quick-mode level: a comparison of the last price with a price. */
function QuickLevel({
  node,
  onChange,
  name,
}: {
  node: Condition;
  onChange: (c: Condition) => void;
  name: string;
}) {
  const { t } = useLocale();
  const l = isGroup(node) ? null : node;
  const type = l && QUICK_COMPARISONS.some(([v]) => v === l.type) ? l.type : 'TOUCH';
  const price = l ? valueOf(l.right) : null;
  return (
    <span className="kx-plan-quick" data-quick={name}>
      <SelectField
        name={`${name}-cmp`}
        label={t('plan.ed.comparison')}
        value={type}
        options={QUICK_COMPARISONS.map(([v, k]) => [v, t(k)] as const)}
        onChange={(v) => onChange(leaf(v, { ref: LAST_PRICE }, { value: price }))}
      />
      <NumberField
        name={`${name}-price`}
        label={t('plan.ed.price')}
        value={price}
        onChange={(v) => onChange(leaf(type, { ref: LAST_PRICE }, { value: v }))}
      />
    </span>
  );
}

type SetPlan = (fn: (p: TradePlan) => TradePlan) => void;

/** The tiers with the one at `i` changed by `patch`. */
const patchedAt = <T,>(tiers: readonly T[], i: number, patch: Partial<T>): T[] =>
  tiers.map((x, j) => (j === i ? { ...x, ...patch } : x));

interface TierProps {
  i: number;
  advanced: boolean;
  setPlan: SetPlan;
  choices: readonly RefChoice[];
  refLabel: (ref: string) => string;
}

/** The entry's level. */
const EntryLevel = memo(function EntryLevel({
  node,
  advanced,
  barClose,
  setPlan,
  choices,
  refLabel,
}: Omit<TierProps, 'i'> & { node: Condition; barClose: boolean }) {
  return advanced ? (
    <ConditionEditor
      node={node}
      onChange={(logic) => setPlan((p) => ({ ...p, logic }))}
      choices={choices}
      refLabel={refLabel}
      barClose={barClose}
    />
  ) : (
    <QuickLevel node={node} name="entry" onChange={(logic) => setPlan((p) => ({ ...p, logic }))} />
  );
});

/** A scale-in tier's level, quantity and (advanced) estimated price. */
const ScaleInFields = memo(function ScaleInFields({
  tier: s,
  i,
  advanced,
  setPlan,
  choices,
  refLabel,
}: TierProps & { tier: TradePlan['scaleIns'][number] }) {
  const { t } = useLocale();
  const set = (patch: Partial<typeof s>) =>
    setPlan((p) => ({ ...p, scaleIns: patchedAt(p.scaleIns, i, patch) }));
  return (
    <>
      {advanced ? (
        <ConditionEditor
          node={s.condition}
          onChange={(condition) => set({ condition })}
          choices={choices}
          refLabel={refLabel}
          path={`s${i}`}
        />
      ) : (
        <QuickLevel
          node={s.condition}
          name={`scaleIn${i}`}
          onChange={(condition) => set({ condition })}
        />
      )}
      <NumberField
        name={`scaleIn${i}-qty`}
        label={t('plan.ed.qty')}
        value={s.qty}
        onChange={(qty) => set({ qty })}
      />
      {advanced && (
        <NumberField
          name={`scaleIn${i}-est`}
          label={t('plan.ed.estPrice')}
          value={s.estimatedPrice ?? null}
          onChange={(estimatedPrice) => set({ estimatedPrice })}
        />
      )}
    </>
  );
});

/** A take-profit tier: its level, its sizing and its remove button. */
const TakeProfitRow = memo(function TakeProfitRow({
  tier: tp,
  i,
  advanced,
  setPlan,
  choices,
  refLabel,
}: TierProps & { tier: TradePlan['takeProfits'][number] }) {
  const { t } = useLocale();
  const set = (patch: Partial<typeof tp>) =>
    setPlan((p) => ({ ...p, takeProfits: patchedAt(p.takeProfits, i, patch) }));
  return (
    <div className="kx-plan-tier" data-tier={tp.id}>
      <span className="kx-plan-tier-label">{tp.label || tp.id}</span>
      {advanced ? (
        <OperandPicker
          name={`tp${i}`}
          label={t('plan.ed.price')}
          operand={tp.level}
          choices={choices}
          refLabel={refLabel}
          onChange={(level) => set({ level })}
        />
      ) : (
        <NumberField
          name={`tp${i}-price`}
          label={t('plan.ed.price')}
          value={valueOf(tp.level)}
          onChange={(v) => set({ level: { value: v } })}
        />
      )}
      <SelectField
        name={`tp${i}-mode`}
        label={t('plan.ed.sizeRemaining')}
        value={tp.sizeMode}
        options={SIZE_MODES.map(([v, k]) => [v, t(k)] as const)}
        onChange={(sizeMode) =>
          set({
            sizeMode,
            sizeValue: sizeMode === 'PERCENT' ? 50 : sizeMode === 'SHARES' ? 1 : 0,
          })
        }
      />
      {tp.sizeMode !== 'REMAINING' && (
        <NumberField
          name={`tp${i}-size`}
          label={t(tp.sizeMode === 'PERCENT' ? 'plan.ed.sizePercent' : 'plan.ed.sizeShares')}
          value={tp.sizeValue}
          onChange={(sizeValue) => set({ sizeValue })}
        />
      )}
      <RemoveButton
        label={t('plan.ed.remove')}
        onClick={() =>
          setPlan((p) => ({ ...p, takeProfits: p.takeProfits.filter((_, j) => j !== i) }))
        }
      />
    </div>
  );
});

export interface LegsProps {
  plan: TradePlan;
  setPlan: SetPlan;
  advanced: boolean;
  preview: RiskPreview;
  entryChoices: readonly RefChoice[];
  exitChoices: readonly RefChoice[];
  refLabel: (ref: string) => string;
}

export function EditorLegs({
  plan,
  setPlan,
  advanced,
  preview,
  entryChoices,
  exitChoices,
  refLabel,
}: LegsProps) {
  const { t } = useLocale();
  const entry = preview.entry.price;
  const barClose = plan.evaluationMode === 'ON_BAR_CLOSE';
  const showEntryEstimate = preview.entry.source !== 'fixed';
  return (
    <>
      <Section title={t('plan.ed.entry')} name="entry">
        <EntryLevel
          node={plan.logic}
          advanced={advanced}
          barClose={barClose}
          setPlan={setPlan}
          choices={entryChoices}
          refLabel={refLabel}
        />
        <label className="kx-plan-field">
          <span>{t('plan.ed.initialQty')}</span>
          <NumberField
            name="initialQty"
            label={t('plan.ed.initialQty')}
            value={plan.initialQty}
            onChange={(v) => setPlan((p) => ({ ...p, initialQty: v }))}
          />
        </label>
        {showEntryEstimate && (
          <label className="kx-plan-field">
            <span>{t('plan.ed.estPrice')}</span>
            <NumberField
              name="entryEstimatedPrice"
              label={t('plan.ed.estPrice')}
              value={plan.entryEstimatedPrice ?? null}
              onChange={(v) => setPlan((p) => ({ ...p, entryEstimatedPrice: v }))}
            />
          </label>
        )}
      </Section>

      <Section title={t('plan.ed.scaleIns')} name="scaleIns">
        {plan.scaleIns.map((s, i) => {
          const row = preview.tiers[i];
          return (
            <div key={s.id || i} className="kx-plan-tier" data-tier={s.id}>
              <span className="kx-plan-tier-label">{s.label || s.id}</span>
              <ScaleInFields
                tier={s}
                i={i}
                advanced={advanced}
                setPlan={setPlan}
                choices={entryChoices}
                refLabel={refLabel}
              />
              {row && row.price !== null && (
                <span className="kx-plan-note" data-pullback={row.pullback ? '1' : '0'}>
                  {t(row.pullback ? 'plan.ed.pullback' : 'plan.ed.breakout')} ·{' '}
                  {t('plan.ed.afterTier', {
                    avg: trimmed(row.avgAfter, 4),
                    qty: trimmed(row.qtyAfter, 4),
                  })}
                </span>
              )}
              <RemoveButton
                label={t('plan.ed.remove')}
                onClick={() =>
                  setPlan((p) => ({ ...p, scaleIns: p.scaleIns.filter((_, j) => j !== i) }))
                }
              />
            </div>
          );
        })}
        <button
          type="button"
          className="kx-btn"
          data-action="addScaleIn"
          onClick={() =>
            setPlan((p) => ({ ...p, scaleIns: [...p.scaleIns, addScaleIn(p, entry)] }))
          }
        >
          {t('plan.ed.addScaleIn')}
        </button>
      </Section>

      <Section title={t('plan.ed.stopLoss')} name="stopLoss">
        <label className="kx-check-row">
          <input
            type="checkbox"
            data-field="stopOn"
            checked={plan.stopLoss !== null}
            onChange={(e) =>
              setPlan((p) => ({
                ...p,
                stopLoss: e.target.checked ? defaultStop(p.side, preview.b.avg ?? entry) : null,
              }))
            }
          />
          <span>{t('plan.ed.stopLoss')}</span>
        </label>
        {plan.stopLoss !== null &&
          (advanced ? (
            <OperandPicker
              name="stop"
              label={t('plan.ed.stopLoss')}
              operand={plan.stopLoss}
              choices={exitChoices}
              refLabel={refLabel}
              onChange={(stopLoss) => setPlan((p) => ({ ...p, stopLoss }))}
            />
          ) : (
            <NumberField
              name="stop-price"
              label={t('plan.ed.price')}
              value={valueOf(plan.stopLoss)}
              onChange={(v) => setPlan((p) => ({ ...p, stopLoss: { value: v } }))}
            />
          ))}
      </Section>

      <Section title={t('plan.ed.takeProfits')} name="takeProfits">
        {plan.takeProfits.map((tp, i) => (
          <TakeProfitRow
            key={tp.id || i}
            tier={tp}
            i={i}
            advanced={advanced}
            setPlan={setPlan}
            choices={exitChoices}
            refLabel={refLabel}
          />
        ))}
        <button
          type="button"
          className="kx-btn"
          data-action="addTp"
          onClick={() => setPlan((p) => ({ ...p, takeProfits: addTakeProfit(p, entry) }))}
        >
          {t('plan.ed.addTp')}
        </button>
      </Section>
    </>
  );
}
