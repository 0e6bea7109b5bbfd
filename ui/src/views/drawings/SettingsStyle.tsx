// The Style and Inputs tabs of the drawing settings dialog. Style: the stroke (colour, width,
// line style), the fill and its opacity, a Fibonacci tool's options and level editor, and a
// rectangle's middle line and extension. Inputs: read-outs, a position's account and risk, a
// regression's deviations, a bars pattern's direction, a VWAP's source and a profile's rows.

import {
  LEVEL_COLORS,
  kindSpec,
  type FibLevel,
  type MeasurementField,
} from '../../chart/drawingEngine';
import { useLocale } from '../../locale/LocaleProvider';
import type { EditDraft } from './DrawingSettings';
import type { DrawingObject } from './managerPort';
import { Check, Choice, ColorField, NumberField } from './SettingsFields';
import { strokeLabelKey } from './settingsModel';
import { ProfileInputs, VwapInputs } from './SettingsVolume';
import {
  LINE_DASH,
  LINE_STYLE_KEYS,
  fillWithOpacity,
  hexOf,
  lineStyleOf,
  parseColor,
  strokeChange,
  widthChoices,
  type LineStyle,
} from './styleRules';

type TabProps = { draft: DrawingObject; edit: EditDraft };

/** The seventeen further level slots of the level editor, off until enabled. */
export const EXTRA_LEVELS = [
  1.618, 2.618, 3.618, 4.236, 1.272, 1.414, 2.272, 2.414, 2, 3, 3.272, 3.414, 4, 4.272, 4.414,
  4.618, 4.764,
];

/** A level's colour for its picker: its own, else the colour of its place in the cycle. */
function levelColor(l: FibLevel, i: number): string {
  const c = parseColor(l.color);
  return c ? hexOf(c) : LEVEL_COLORS[i % LEVEL_COLORS.length];
}

/** The kind's levels with the further slots after them (those not already present). */
export function editorLevels(d: DrawingObject): FibLevel[] {
  const own = d.style.fib?.levels ?? kindSpec(d.kind).levels ?? [];
  const prefix = d.kind === 'FibExtension' ? 'ext_' : 'fib_';
  const extra = EXTRA_LEVELS.filter((r) => !own.some((l) => l.ratio === r)).map((ratio) => ({
    key: `${prefix}${ratio}`,
    ratio,
    enabled: false,
  }));
  return [...own.map((l) => ({ ...l })), ...extra];
}

export function StyleTab({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const caps = kindSpec(draft.kind).caps;
  const s = draft.style;
  const fill = parseColor(s.fillColor);
  return (
    <div className="kx-draw-form">
      {caps.stroke && (
        <fieldset>
          <legend>{t(strokeLabelKey(draft.kind))}</legend>
          <ColorField
            label={t('draw.modalColor')}
            field="color"
            value={s.color}
            onChange={(c) =>
              edit((d) => Object.assign(d.style, strokeChange(d.style, c, caps.fill)))
            }
          />
          <Choice
            label={t('draw.modalWidth')}
            field="width"
            value={String(s.lineWidth)}
            options={widthChoices(s.lineWidth).map((w) => ({ value: String(w), label: `${w}px` }))}
            onChange={(w) => edit((d) => void (d.style.lineWidth = Number(w)))}
          />
          <Choice
            label={t('draw.modalDash')}
            field="dash"
            value={lineStyleOf(s.lineDash)}
            options={(Object.keys(LINE_DASH) as LineStyle[]).map((x) => ({
              value: x,
              label: t(LINE_STYLE_KEYS[x]),
            }))}
            onChange={(x) =>
              edit((d) => {
                const dash = LINE_DASH[x];
                if (dash) d.style.lineDash = [...dash];
                else delete d.style.lineDash;
              })
            }
          />
        </fieldset>
      )}
      {caps.fill && (
        <fieldset>
          <legend>{t('draw.modalFill')}</legend>
          <ColorField
            label={t('draw.modalColor')}
            field="fill"
            value={s.fillColor}
            onChange={(c) =>
              edit((d) => {
                const next = fillWithOpacity(c, Math.round((fill?.a ?? 0.14) * 100));
                if (next) d.style.fillColor = next;
              })
            }
          />
          <NumberField
            label={t('drawDlg.opacity')}
            field="opacity"
            min={0}
            max={100}
            step={1}
            value={Math.round((fill?.a ?? 1) * 100)}
            onChange={(p) =>
              edit((d) => {
                const next = fillWithOpacity(d.style.fillColor ?? d.style.color, p);
                if (next) d.style.fillColor = next;
              })
            }
          />
        </fieldset>
      )}
      {caps.levelEditor && <FibOptions draft={draft} edit={edit} />}
      {draft.kind === 'Rect' && <RectOptions draft={draft} edit={edit} />}
    </div>
  );
}

function FibOptions({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const fib = draft.style.fib ?? {};
  const set = (patch: Partial<NonNullable<DrawingObject['style']['fib']>>) =>
    edit((d) => void (d.style.fib = { ...d.style.fib, ...patch }));
  const levels = editorLevels(draft);
  const setLevel = (i: number, patch: Partial<FibLevel>) =>
    edit((d) => {
      const all = editorLevels(d);
      all[i] = { ...all[i], ...patch };
      // Stored: the kind's own levels and every further slot that was ever switched on.
      const own = (d.style.fib?.levels ?? kindSpec(d.kind).levels ?? []).length;
      d.style.fib = { ...d.style.fib, levels: all.filter((l, k) => k < own || l.enabled) };
    });
  const checks: [keyof typeof fib, string, boolean][] = [
    ['baseline', 'drawDlg.fBaseline', fib.baseline !== false],
    ['reverse', 'drawDlg.fReverse', fib.reverse === true],
    ['log', 'drawDlg.fLog', fib.log === true],
    ['background', 'drawDlg.fBackground', fib.background !== false],
    ['prices', 'drawDlg.fPrices', fib.prices !== false],
    ['levelLabels', 'drawDlg.fLevelLabels', fib.levelLabels !== false],
    ['percentages', 'drawDlg.fPercentages', fib.percentages === true],
  ];
  return (
    <fieldset className="kx-draw-fib">
      <legend>{t('draw.groupFib')}</legend>
      {checks.map(([key, label, on]) => (
        <Check
          key={key}
          label={t(label)}
          field={`fib.${key}`}
          checked={on}
          onChange={(v) => set({ [key]: v })}
        />
      ))}
      <Choice
        label={t('drawDlg.fExtend')}
        field="fib.extend"
        value={fib.extend ?? 'none'}
        options={EXTEND_OPTIONS.map((o) => ({ value: o.value, label: t(o.key) }))}
        onChange={(v) => set({ extend: v })}
      />
      <Check
        label={t('drawDlg.fOneColor')}
        field="fib.oneColor"
        checked={!!fib.oneColor}
        onChange={(v) => set({ oneColor: v ? draft.style.color : undefined })}
      />
      {fib.oneColor && (
        <ColorField
          label={t('drawDlg.fOneColor')}
          value={fib.oneColor}
          onChange={(c) => set({ oneColor: c })}
        />
      )}
      <table className="kx-draw-levels">
        <thead>
          <tr>
            <th>{t('drawDlg.levelEnabled')}</th>
            <th>{t('drawDlg.levelRatio')}</th>
            <th>{t('drawDlg.levelColor')}</th>
            <th>{t('drawDlg.levelText')}</th>
          </tr>
        </thead>
        <tbody>
          {levels.map((l, i) => (
            <tr key={l.key} data-level={l.key}>
              <td>
                <input
                  type="checkbox"
                  aria-label={`${t('drawDlg.levelEnabled')} ${l.ratio}`}
                  checked={l.enabled}
                  onChange={(e) => setLevel(i, { enabled: e.target.checked })}
                />
              </td>
              <td>
                <input
                  type="number"
                  step="any"
                  aria-label={t('drawDlg.levelRatio')}
                  defaultValue={l.ratio}
                  onChange={(e) => {
                    const r = Number(e.target.value);
                    if (e.target.value.trim() !== '' && Number.isFinite(r))
                      setLevel(i, { ratio: r });
                  }}
                />
              </td>
              <td>
                <input
                  type="color"
                  className="kx-draw-color"
                  aria-label={t('drawDlg.levelColor')}
                  value={levelColor(l, i)}
                  onChange={(e) => setLevel(i, { color: e.target.value })}
                />
              </td>
              <td>
                <input
                  type="text"
                  aria-label={t('drawDlg.levelText')}
                  value={l.text ?? ''}
                  maxLength={40}
                  onChange={(e) => setLevel(i, { text: e.target.value || undefined })}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </fieldset>
  );
}

const EXTEND_OPTIONS = [
  { value: 'none', key: 'drawDlg.extendNone' },
  { value: 'left', key: 'drawDlg.extendLeft' },
  { value: 'right', key: 'drawDlg.extendRight' },
  { value: 'both', key: 'drawDlg.extendBoth' },
] as const;

function RectOptions({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const r = draft.style.rectangle ?? {};
  const set = (patch: Partial<NonNullable<DrawingObject['style']['rectangle']>>) =>
    edit((d) => void (d.style.rectangle = { ...d.style.rectangle, ...patch }));
  return (
    <fieldset>
      <legend>{t('drawDlg.rMiddle')}</legend>
      <Check
        label={t('drawDlg.rMiddle')}
        field="rect.middleLine"
        checked={r.middleLine === true}
        onChange={(v) => set({ middleLine: v })}
      />
      <Choice
        label={t('drawDlg.rMiddleStyle')}
        field="rect.middleDash"
        value={(r.middleDash as LineStyle | undefined) ?? 'dashed'}
        options={(Object.keys(LINE_DASH) as LineStyle[]).map((x) => ({
          value: x,
          label: t(LINE_STYLE_KEYS[x]),
        }))}
        onChange={(v) => set({ middleDash: v })}
      />
      <Choice
        label={t('drawDlg.fExtend')}
        field="rect.extend"
        value={r.extend ?? 'none'}
        options={EXTEND_OPTIONS.map((o) => ({ value: o.value, label: t(o.key) }))}
        onChange={(v) => set({ extend: v })}
      />
    </fieldset>
  );
}

const MEASURE_KEYS: Record<MeasurementField, string> = {
  price: 'drawDlg.mPrice',
  percent: 'drawDlg.mPercent',
  ticks: 'drawDlg.mTicks',
  bars: 'drawDlg.mBars',
  duration: 'drawDlg.mDuration',
  volume: 'drawDlg.mVolume',
  angle: 'drawDlg.mAngle',
  dateBadge: 'drawDlg.mDateBadge',
  priceBadge: 'drawDlg.mPriceBadge',
};

export function InputsTab({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const spec = kindSpec(draft.kind);
  const m = draft.style.measurement ?? {};
  const study = draft.style.study ?? { upper: null, lower: null, flip: null, mirror: null };
  const setStudy = (patch: Partial<typeof study>) =>
    edit((d) => void (d.style.study = { ...study, ...d.style.study, ...patch }));
  return (
    <div className="kx-draw-form">
      {spec.caps.measurement.length > 0 && (
        <fieldset>
          {spec.caps.measurement.map((f) => (
            <Check
              key={f}
              label={t(MEASURE_KEYS[f])}
              field={`measurement.${f}`}
              checked={m[f] !== false}
              onChange={(v) =>
                edit((d) => void (d.style.measurement = { ...d.style.measurement, [f]: v }))
              }
            />
          ))}
        </fieldset>
      )}
      {spec.family === 'positions' && <PositionInputs draft={draft} edit={edit} />}
      {draft.kind === 'AnchoredVWAP' && <VwapInputs draft={draft} edit={edit} />}
      {spec.caps.volumeStyle && draft.kind !== 'AnchoredVWAP' && (
        <ProfileInputs draft={draft} edit={edit} />
      )}
      {draft.kind === 'Regression' && (
        <fieldset>
          <NumberField
            label={t('drawDlg.sUpper')}
            field="study.upper"
            min={0}
            value={study.upper ?? 2}
            onChange={(v) => setStudy({ upper: v })}
          />
          <NumberField
            label={t('drawDlg.sLower')}
            field="study.lower"
            min={0}
            value={study.lower ?? 2}
            onChange={(v) => setStudy({ lower: v })}
          />
        </fieldset>
      )}
      {draft.kind === 'BarsPattern' && (
        <fieldset>
          <Check
            label={t('drawDlg.sFlip')}
            field="study.flip"
            checked={study.flip === true}
            onChange={(v) => setStudy({ flip: v })}
          />
          <Check
            label={t('drawDlg.sMirror')}
            field="study.mirror"
            checked={study.mirror === true}
            onChange={(v) => setStudy({ mirror: v })}
          />
        </fieldset>
      )}
    </div>
  );
}

function PositionInputs({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const p = draft.style.position ?? {};
  const set = (patch: Partial<NonNullable<DrawingObject['style']['position']>>) =>
    edit((d) => void (d.style.position = { ...d.style.position, ...patch }));
  const percent = p.percent !== false;
  return (
    <fieldset>
      <NumberField
        label={t('drawDlg.pAccount')}
        field="position.account"
        min={0}
        value={p.account ?? 10000}
        onChange={(v) => set({ account: v })}
      />
      <label className="kx-draw-field">
        <span className="kx-draw-field-label">{t('drawDlg.pCurrency')}</span>
        <input
          type="text"
          data-field="position.currency"
          maxLength={8}
          value={p.currency ?? ''}
          onChange={(e) => set({ currency: e.target.value || undefined })}
        />
      </label>
      <NumberField
        label={t('drawDlg.pFx')}
        field="position.fx"
        min={0}
        value={p.fx ?? 1}
        onChange={(v) => set({ fx: v })}
      />
      <Check
        label={t('drawDlg.pPercent')}
        field="position.percent"
        checked={percent}
        onChange={(v) => set({ percent: v })}
      />
      <NumberField
        label={t(percent ? 'drawDlg.pRiskPercent' : 'drawDlg.pRiskAmount')}
        field="position.risk"
        min={0}
        value={p.risk ?? 1}
        onChange={(v) => set({ risk: v })}
      />
      <NumberField
        label={t('drawDlg.pLot')}
        field="position.lot"
        min={0}
        value={p.lot ?? 1}
        onChange={(v) => set({ lot: v })}
      />
      <NumberField
        label={t('drawDlg.pPointValue')}
        field="position.pointValue"
        min={0}
        value={p.pointValue ?? 1}
        onChange={(v) => set({ pointValue: v })}
      />
      <NumberField
        label={t('drawDlg.pLeverage')}
        field="position.leverage"
        min={0}
        value={p.leverage ?? 1}
        onChange={(v) => set({ leverage: v })}
      />
      <NumberField
        label={t('drawDlg.pPrecision')}
        field="position.precision"
        min={0}
        max={8}
        step={1}
        value={p.precision ?? 2}
        onChange={(v) => set({ precision: Math.round(v) })}
      />
    </fieldset>
  );
}
