// The advanced condition editor: a leaf compares two operands (a fixed value, a price or bar
// field, or a chart reference), a group joins conditions as all, any or in sequence. Every
// change hands a new tree up; nothing is kept here.

import { useLocale } from '../../locale/LocaleProvider';
import { leaf } from '../../plans/planDraft';
import { conditionText } from '../../plans/conditionText';
import {
  BAR_CLOSE,
  LAST_PRICE,
  isGroup,
  refOf,
  valueOf,
  type CompareType,
  type Condition,
  type Group,
  type GroupOp,
  type Leaf,
  type Operand,
} from '../../plans/planTypes';
import type { RefChoice } from '../../plans/references';
import { NumberField, SelectField } from './fields';

const FIELD_REFS: ReadonlyArray<readonly [string, string]> = [
  [LAST_PRICE, 'plan.ed.lastPrice'],
  [BAR_CLOSE, 'plan.ed.barClose'],
  ['bar:open', 'plan.ed.barOpen'],
  ['bar:high', 'plan.ed.barHigh'],
  ['bar:low', 'plan.ed.barLow'],
  ['bar:volume', 'plan.ed.barVolume'],
];

const COMPARISONS: ReadonlyArray<readonly [CompareType, string]> = [
  ['CROSS_UP', 'plan.ed.crossesAbove'],
  ['CROSS_DOWN', 'plan.ed.crossesBelow'],
  ['TOUCH', 'plan.ed.touches'],
  ['GT', 'plan.ed.above'],
  ['LT', 'plan.ed.below'],
  ['BETWEEN', 'plan.ed.between'],
];

const GROUP_OPS: ReadonlyArray<readonly [GroupOp, string]> = [
  ['AND', 'plan.ed.groupAnd'],
  ['OR', 'plan.ed.groupOr'],
  ['SEQUENCE', 'plan.ed.groupSeq'],
];

const FIXED = '__value__';

/** The last price counts as the close when two sides are compared. */
const sameSide = (a: Operand | undefined, b: Operand | undefined) => {
  const norm = (o: Operand | undefined) => {
    const r = refOf(o);
    return r === LAST_PRICE ? BAR_CLOSE : r;
  };
  const x = norm(a);
  return x !== null && x === norm(b);
};

export function OperandPicker({
  operand,
  other,
  onChange,
  label,
  choices,
  refLabel,
  name,
}: {
  operand: Operand | undefined;
  other?: Operand;
  onChange: (o: Operand) => void;
  label: string;
  choices: readonly RefChoice[];
  refLabel: (ref: string) => string;
  name: string;
}) {
  const { t } = useLocale();
  const ref = refOf(operand);
  const offered =
    ref === null || FIELD_REFS.some(([r]) => r === ref) || choices.some((c) => c.ref === ref);
  return (
    <span className="kx-plan-operand" data-operand={name}>
      <select
        className="kx-input"
        aria-label={label}
        title={label}
        value={ref ?? FIXED}
        onChange={(e) =>
          onChange(e.target.value === FIXED ? { value: valueOf(operand) } : { ref: e.target.value })
        }
      >
        <option value={FIXED}>{t('plan.ed.fixedValue')}</option>
        {FIELD_REFS.map(([r, key]) => (
          <option key={r} value={r}>
            {t(key)}
          </option>
        ))}
        {choices.length > 0 && (
          <optgroup label={t('plan.ed.chartRefs')}>
            {choices.map((c) => (
              <option key={c.ref} value={c.ref}>
                {c.label}
              </option>
            ))}
          </optgroup>
        )}
        {!offered && ref !== null && <option value={ref}>{refLabel(ref)}</option>}
      </select>
      {ref === null && (
        <NumberField
          label={`${label} · ${t('plan.ed.fixedValue')}`}
          name={`${name}-value`}
          value={valueOf(operand)}
          onChange={(v) => onChange({ value: v })}
        />
      )}
      {!offered && ref !== null && (
        <span className="kx-plan-note warn">{t('plan.ed.refGone')}</span>
      )}
      {other && sameSide(operand, other) && (
        <span className="kx-plan-note warn">{t('plan.ed.sameRef')}</span>
      )}
    </span>
  );
}

function LeafEditor({
  node,
  onChange,
  choices,
  refLabel,
  path,
}: {
  node: Leaf;
  onChange: (c: Condition) => void;
  choices: readonly RefChoice[];
  refLabel: (ref: string) => string;
  path: string;
}) {
  const { t } = useLocale();
  return (
    <div className="kx-plan-leaf" data-path={path}>
      <OperandPicker
        name={`${path}-left`}
        label={t('plan.ed.compare')}
        operand={node.left}
        other={node.right}
        choices={choices}
        refLabel={refLabel}
        onChange={(left) => onChange({ ...node, left })}
      />
      <SelectField
        name={`${path}-type`}
        label={t('plan.ed.comparison')}
        value={node.type}
        options={COMPARISONS.map(([v, k]) => [v, t(k)] as const)}
        onChange={(type) => {
          const next: Leaf = { ...node, type };
          if (type === 'BETWEEN') next.upper = node.upper ?? { value: null };
          else delete next.upper;
          onChange(next);
        }}
      />
      <OperandPicker
        name={`${path}-right`}
        label={t('plan.ed.target')}
        operand={node.right}
        other={node.left}
        choices={choices}
        refLabel={refLabel}
        onChange={(right) => onChange({ ...node, right })}
      />
      {node.type === 'BETWEEN' && (
        <OperandPicker
          name={`${path}-upper`}
          label={t('plan.ed.rangeEnd')}
          operand={node.upper}
          choices={choices}
          refLabel={refLabel}
          onChange={(upper) => onChange({ ...node, upper })}
        />
      )}
      {node.type === 'TOUCH' && (
        <span className="kx-plan-tolerance">
          <NumberField
            name={`${path}-tolAbs`}
            label={t('plan.ed.tolAbs')}
            value={node.toleranceAbs}
            onChange={(v) => onChange({ ...node, toleranceAbs: v })}
          />
          <NumberField
            name={`${path}-tolPct`}
            label={t('plan.ed.tolPct')}
            value={
              Number.isFinite(node.tolerancePct) ? Math.round(node.tolerancePct * 1e8) / 1e6 : null
            }
            onChange={(v) => onChange({ ...node, tolerancePct: v / 100 })}
          />
        </span>
      )}
    </div>
  );
}

export function ConditionEditor({
  node,
  onChange,
  choices,
  refLabel,
  path = 'c',
  barClose,
}: {
  node: Condition;
  onChange: (c: Condition) => void;
  choices: readonly RefChoice[];
  refLabel: (ref: string) => string;
  path?: string;
  /** Evaluated at bar close: touches of the last price include the wicks. */
  barClose?: boolean;
}) {
  const { t, locale } = useLocale();
  if (!isGroup(node)) {
    return (
      <div className="kx-plan-cond">
        <LeafEditor
          node={node}
          onChange={onChange}
          choices={choices}
          refLabel={refLabel}
          path={path}
        />
        <div className="kx-plan-cond-actions">
          <button
            type="button"
            className="kx-btn"
            onClick={() => onChange({ op: 'AND', conditions: [node, newLeaf()] })}
          >
            {t('plan.ed.addCondition')}
          </button>
        </div>
        {barClose && <p className="kx-plan-hint">{t('plan.ed.wickHint')}</p>}
      </div>
    );
  }
  const group: Group = node;
  const setChild = (i: number, c: Condition) =>
    onChange({ ...group, conditions: group.conditions.map((x, j) => (j === i ? c : x)) });
  const remove = (i: number) => {
    const rest = group.conditions.filter((_, j) => j !== i);
    onChange(rest.length === 1 && path === 'c' ? rest[0] : { ...group, conditions: rest });
  };
  const moveUp = (i: number) => {
    if (i === 0) return;
    const next = [...group.conditions];
    [next[i - 1], next[i]] = [next[i], next[i - 1]];
    onChange({ ...group, conditions: next });
  };
  return (
    <div className="kx-plan-group" data-path={path} title={conditionText(group, locale)}>
      <SelectField
        name={`${path}-op`}
        label={t('plan.ed.groupAnd')}
        value={group.op}
        options={GROUP_OPS.map(([v, k]) => [v, t(k)] as const)}
        onChange={(op) => onChange({ ...group, op })}
      />
      <ol className="kx-plan-group-list">
        {group.conditions.map((c, i) => (
          <li key={i}>
            {isGroup(c) ? (
              <ConditionEditor
                node={c}
                onChange={(x) => setChild(i, x)}
                choices={choices}
                refLabel={refLabel}
                path={`${path}.${i}`}
              />
            ) : (
              <LeafEditor
                node={c}
                onChange={(x) => setChild(i, x)}
                choices={choices}
                refLabel={refLabel}
                path={`${path}.${i}`}
              />
            )}
            <span className="kx-plan-cond-actions">
              <button
                type="button"
                className="kx-icon-btn"
                aria-label={t('plan.ed.moveUp')}
                title={t('plan.ed.moveUp')}
                disabled={i === 0}
                onClick={() => moveUp(i)}
              >
                ↑
              </button>
              <button
                type="button"
                className="kx-icon-btn"
                aria-label={t('plan.ed.remove')}
                title={t('plan.ed.remove')}
                onClick={() => remove(i)}
              >
                ×
              </button>
            </span>
          </li>
        ))}
      </ol>
      <div className="kx-plan-cond-actions">
        <button
          type="button"
          className="kx-btn"
          onClick={() => onChange({ ...group, conditions: [...group.conditions, newLeaf()] })}
        >
          {t('plan.ed.addCondition')}
        </button>
        <button
          type="button"
          className="kx-btn"
          onClick={() =>
            onChange({
              ...group,
              conditions: [...group.conditions, { op: 'AND', conditions: [newLeaf()] }],
            })
          }
        >
          {t('plan.ed.addGroup')}
        </button>
      </div>
      {barClose && <p className="kx-plan-hint">{t('plan.ed.wickHint')}</p>}
    </div>
  );
}

const newLeaf = (): Leaf => leaf('CROSS_UP', { ref: LAST_PRICE }, { value: null });
