// The plan's legs in the editor: the entry with its quantity, the scale-in tiers, the stop-loss
// and the take-profit tiers, in quick mode as plain prices, in advanced mode as conditions and
// references. A tier's fields render again only when that tier (or the mode) changes: a
// keystroke elsewhere changes only the preview's figures beside them.

import { memo, useCallback } from 'react';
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
import { ConditionEditor, OperandPicker } from './ConditionEditor';
import { NumberField, RemoveButton, Section, SelectField } from './fields';
import {
  useDraftPlan,
  useDraftPreview,
  usePreviewPart,
  usePreviewText,
  type PreviewSource,
  type SetPlan,
} from './planDraftStore';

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

/** A quick-mode level's comparison: one of the quick ones, else "touches". */
function quickType(node: Condition): CompareType {
  return !isGroup(node) && QUICK_COMPARISONS.some(([v]) => v === node.type) ? node.type : 'TOUCH';
}

/** A quick-mode level's price. */
function quickPrice(node: Condition): number | null {
  return isGroup(node) ? null : valueOf(node.right);
}

/**
 * A quick-mode level: a comparison of the last price with a price. Each change is made to the
 * level as the draft holds it then, not as this render showed it: a comparison chosen and a
 * price typed before the editor renders again both stay.
 */
function QuickLevel({
  node,
  onChange,
  name,
}: {
  node: Condition;
  onChange: (change: (current: Condition) => Condition) => void;
  name: string;
}) {
  const { t } = useLocale();
  return (
    <span className="kx-plan-quick" data-quick={name}>
      <SelectField
        name={`${name}-cmp`}
        label={t('plan.ed.comparison')}
        value={quickType(node)}
        options={QUICK_COMPARISONS.map(([v, k]) => [v, t(k)] as const)}
        onChange={(v) => onChange((c) => leaf(v, { ref: LAST_PRICE }, { value: quickPrice(c) }))}
      />
      <NumberField
        name={`${name}-price`}
        label={t('plan.ed.price')}
        value={quickPrice(node)}
        onChange={(v) => onChange((c) => leaf(quickType(c), { ref: LAST_PRICE }, { value: v }))}
      />
    </span>
  );
}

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
    <QuickLevel
      node={node}
      name="entry"
      onChange={(change) => setPlan((p) => ({ ...p, logic: change(p.logic) }))}
    />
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
          onChange={(change) =>
            setPlan((p) => ({
              ...p,
              scaleIns: patchedAt(p.scaleIns, i, { condition: change(p.scaleIns[i].condition) }),
            }))
          }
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

/** The entry's level, its initial quantity and (without a fixed price) its estimated price. */
const EntrySection = memo(function EntrySection({
  logic,
  initialQty,
  estimate,
  showEstimate,
  barClose,
  advanced,
  setPlan,
  choices,
  refLabel,
}: Omit<TierProps, 'i'> & {
  logic: Condition;
  initialQty: number;
  estimate: number | null;
  showEstimate: boolean;
  barClose: boolean;
}) {
  const { t } = useLocale();
  const setQty = useCallback((v: number) => setPlan((p) => ({ ...p, initialQty: v })), [setPlan]);
  const setEstimate = useCallback(
    (v: number) => setPlan((p) => ({ ...p, entryEstimatedPrice: v })),
    [setPlan],
  );
  return (
    <Section title={t('plan.ed.entry')} name="entry">
      <EntryLevel
        node={logic}
        advanced={advanced}
        barClose={barClose}
        setPlan={setPlan}
        choices={choices}
        refLabel={refLabel}
      />
      <label className="kx-plan-field">
        <span>{t('plan.ed.initialQty')}</span>
        <NumberField
          name="initialQty"
          label={t('plan.ed.initialQty')}
          value={initialQty}
          onChange={setQty}
        />
      </label>
      {showEstimate && (
        <label className="kx-plan-field">
          <span>{t('plan.ed.estPrice')}</span>
          <NumberField
            name="entryEstimatedPrice"
            label={t('plan.ed.estPrice')}
            value={estimate}
            onChange={setEstimate}
          />
        </label>
      )}
    </Section>
  );
});

/**
 * Where a scale-in tier stands in the preview: pullback or breakout, and the average and
 * quantity once it has filled. Renders again only when the tier gets or loses a price or turns
 * from pullback to breakout; its text, which most keystrokes change, is written by the draft's
 * change (usePreviewText).
 */
function TierNote({ source, i }: { source: PreviewSource; i: number }) {
  const priced = usePreviewPart(source, (p) => (p.tiers[i]?.price ?? null) !== null);
  const pullback = usePreviewPart(source, (p) => p.tiers[i]?.pullback === true);
  return priced ? <TierNoteText source={source} i={i} pullback={pullback} /> : null;
}

function TierNoteText({
  source,
  i,
  pullback,
}: {
  source: PreviewSource;
  i: number;
  pullback: boolean;
}) {
  const { t } = useLocale();
  const [text, span] = usePreviewText<HTMLSpanElement>(source, (p) => {
    const row = p.tiers[i];
    if (!row) return '';
    const avg = trimmed(row.avgAfter, 4);
    const qty = trimmed(row.qtyAfter, 4);
    return `${t(row.pullback ? 'plan.ed.pullback' : 'plan.ed.breakout')} · ${t('plan.ed.afterTier', { avg, qty })}`;
  });
  return (
    <span className="kx-plan-note" data-pullback={pullback ? '1' : '0'} ref={span}>
      {text}
    </span>
  );
}

/**
 * A scale-in tier's row: its fields, where it stands and its remove button. Renders again only
 * when the tier changes; a keystroke elsewhere renders again only its note.
 */
const ScaleInRow = memo(function ScaleInRow({
  tier,
  i,
  advanced,
  setPlan,
  choices,
  refLabel,
  source,
}: TierProps & {
  tier: TradePlan['scaleIns'][number];
  source: PreviewSource;
}) {
  const { t } = useLocale();
  const remove = useCallback(
    () => setPlan((p) => ({ ...p, scaleIns: p.scaleIns.filter((_, j) => j !== i) })),
    [setPlan, i],
  );
  return (
    <div className="kx-plan-tier" data-tier={tier.id}>
      <span className="kx-plan-tier-label">{tier.label || tier.id}</span>
      <ScaleInFields
        tier={tier}
        i={i}
        advanced={advanced}
        setPlan={setPlan}
        choices={choices}
        refLabel={refLabel}
      />
      <TierNote source={source} i={i} />
      <RemoveButton label={t('plan.ed.remove')} onClick={remove} />
    </div>
  );
});

/** The scale-in tiers with the preview's row of each, and the button that adds one. */
const ScaleInSection = memo(function ScaleInSection({
  tiers,
  source,
  entry,
  advanced,
  setPlan,
  choices,
  refLabel,
}: Omit<TierProps, 'i'> & {
  tiers: TradePlan['scaleIns'];
  source: PreviewSource;
  entry: number | null;
}) {
  const { t } = useLocale();
  return (
    <Section title={t('plan.ed.scaleIns')} name="scaleIns">
      {tiers.map((s, i) => (
        <ScaleInRow
          key={s.id || i}
          tier={s}
          i={i}
          advanced={advanced}
          setPlan={setPlan}
          choices={choices}
          refLabel={refLabel}
          source={source}
        />
      ))}
      <button
        type="button"
        className="kx-btn"
        data-action="addScaleIn"
        onClick={() => setPlan((p) => ({ ...p, scaleIns: [...p.scaleIns, addScaleIn(p, entry)] }))}
      >
        {t('plan.ed.addScaleIn')}
      </button>
    </Section>
  );
});

/**
 * The stop-loss: its switch (on at `defaultAt()`, the average once every tier has filled, read
 * when it is switched on) and its level.
 */
const StopSection = memo(function StopSection({
  stop,
  defaultAt,
  advanced,
  setPlan,
  choices,
  refLabel,
}: Omit<TierProps, 'i'> & { stop: TradePlan['stopLoss']; defaultAt: () => number | null }) {
  const { t } = useLocale();
  const setPrice = useCallback(
    (v: number) => setPlan((p) => ({ ...p, stopLoss: { value: v } })),
    [setPlan],
  );
  return (
    <Section title={t('plan.ed.stopLoss')} name="stopLoss">
      <label className="kx-check-row">
        <input
          type="checkbox"
          data-field="stopOn"
          checked={stop !== null}
          onChange={(e) => {
            const on = e.target.checked;
            const at = defaultAt();
            setPlan((p) => ({ ...p, stopLoss: on ? defaultStop(p.side, at) : null }));
          }}
        />
        <span>{t('plan.ed.stopLoss')}</span>
      </label>
      {stop !== null &&
        (advanced ? (
          <OperandPicker
            name="stop"
            label={t('plan.ed.stopLoss')}
            operand={stop}
            choices={choices}
            refLabel={refLabel}
            onChange={(stopLoss) => setPlan((p) => ({ ...p, stopLoss }))}
          />
        ) : (
          <NumberField
            name="stop-price"
            label={t('plan.ed.price')}
            value={valueOf(stop)}
            onChange={setPrice}
          />
        ))}
    </Section>
  );
});

/** The take-profit tiers and the button that adds one. */
const TakeProfitSection = memo(function TakeProfitSection({
  tiers,
  entry,
  advanced,
  setPlan,
  choices,
  refLabel,
}: Omit<TierProps, 'i'> & { tiers: TradePlan['takeProfits']; entry: number | null }) {
  const { t } = useLocale();
  return (
    <Section title={t('plan.ed.takeProfits')} name="takeProfits">
      {tiers.map((tp, i) => (
        <TakeProfitRow
          key={tp.id || i}
          tier={tp}
          i={i}
          advanced={advanced}
          setPlan={setPlan}
          choices={choices}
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
  );
});

export interface LegsProps {
  source: PreviewSource;
  advanced: boolean;
  entryChoices: readonly RefChoice[];
  exitChoices: readonly RefChoice[];
  refLabel: (ref: string) => string;
}

/**
 * The four sections of legs. Each is memoised on the parts of the plan and of the preview it
 * shows, so a keystroke renders only the section (and the tier) it changes.
 */
export function EditorLegs({ source, advanced, entryChoices, exitChoices, refLabel }: LegsProps) {
  const { draft, lastPrice } = source;
  const plan = useDraftPlan(draft);
  const preview = useDraftPreview(draft, lastPrice);
  const setPlan = draft.update;
  const entry = preview.entry.price;
  // Read when the stop is switched on, from the preview of the plan as it is then.
  const stopDefault = useCallback(() => {
    const p = draft.preview(lastPrice);
    return p.b.avg ?? p.entry.price;
  }, [draft, lastPrice]);
  const forEntry = { advanced, setPlan, refLabel, choices: entryChoices };
  const forExit = { advanced, setPlan, refLabel, choices: exitChoices };
  return (
    <>
      <EntrySection
        {...forEntry}
        logic={plan.logic}
        initialQty={plan.initialQty}
        estimate={plan.entryEstimatedPrice ?? null}
        showEstimate={preview.entry.source !== 'fixed'}
        barClose={plan.evaluationMode === 'ON_BAR_CLOSE'}
      />
      <ScaleInSection {...forEntry} tiers={plan.scaleIns} source={source} entry={entry} />
      <StopSection {...forExit} stop={plan.stopLoss} defaultAt={stopDefault} />
      <TakeProfitSection {...forExit} tiers={plan.takeProfits} entry={entry} />
    </>
  );
}
