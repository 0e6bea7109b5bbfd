// The volume inputs of the drawing settings dialog: an anchored VWAP's source, band mode, three
// bands and labels; a volume profile's rows, volume split, value area, source bars, width,
// placement, colours and labels.

import type { ProfileStyle, VwapBand, VwapStyle } from '../../chart/drawingEngine';
import { useLocale } from '../../locale/LocaleProvider';
import type { EditDraft } from './DrawingSettings';
import type { DrawingObject } from './managerPort';
import { Check, Choice, ColorField, NumberField } from './SettingsFields';

type TabProps = { draft: DrawingObject; edit: EditDraft };

const SOURCES = ['open', 'high', 'low', 'close', 'volume', 'hl2', 'hlc3', 'ohlc4', 'hlcc4'];

/** The three bands, off until enabled, at multipliers 1, 2 and 3. */
export const DEFAULT_BANDS: VwapBand[] = ['#66ab63', '#ab9c49', '#319887'].map((color, i) => ({
  enabled: false,
  multiplier: i + 1,
  upper: true,
  lower: true,
  fill: false,
  color,
}));

export function VwapInputs({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const v = draft.style.vwap ?? {};
  const bands = DEFAULT_BANDS.map((b, i) => ({ ...b, ...v.bands?.[i] }));
  const set = (patch: Partial<VwapStyle>) =>
    edit((d) => void (d.style.vwap = { ...d.style.vwap, ...patch }));
  const setBand = (i: number, patch: Partial<VwapBand>) =>
    set({ bands: bands.map((b, k) => (k === i ? { ...b, ...patch } : b)) });
  return (
    <fieldset>
      <legend>{t('drawDlg.vwap')}</legend>
      <Choice
        label={t('drawDlg.vwSource')}
        field="vwap.source"
        value={v.source ?? 'hlc3'}
        options={SOURCES.map((s) => ({ value: s, label: t(`drawDlg.src_${s}`) }))}
        onChange={(source) => set({ source })}
      />
      <Choice
        label={t('drawDlg.vwBandMode')}
        field="vwap.mode"
        value={v.mode ?? 'stdev'}
        options={[
          { value: 'stdev', label: t('drawDlg.vwStdev') },
          { value: 'percent', label: t('drawDlg.vwPercent') },
        ]}
        onChange={(mode) => set({ mode })}
      />
      {bands.map((b, i) => (
        <div key={i} className="kx-draw-range" data-band={i}>
          <Check
            label={t('drawDlg.vwBand', { n: i + 1 })}
            field={`vwap.band.${i}`}
            checked={b.enabled}
            onChange={(enabled) => setBand(i, { enabled })}
          />
          <NumberField
            label={t('drawDlg.vwMultiplier')}
            field={`vwap.band.${i}.multiplier`}
            min={0}
            value={b.multiplier}
            onChange={(multiplier) => setBand(i, { multiplier })}
          />
          <ColorField
            label={t('draw.modalColor')}
            value={b.color}
            onChange={(color) => setBand(i, { color })}
          />
        </div>
      ))}
      <Check
        label={t('drawDlg.mPriceBadge')}
        field="vwap.label"
        checked={v.label !== false}
        onChange={(label) => set({ label })}
      />
      <Check
        label={t('drawDlg.vwNameLabel')}
        field="vwap.nameLabel"
        checked={v.nameLabel !== false}
        onChange={(nameLabel) => set({ nameLabel })}
      />
    </fieldset>
  );
}

type ProfileColor = 'upColor' | 'downColor' | 'valueUpColor' | 'valueDownColor';
const PROFILE_COLORS: readonly [ProfileColor, string, (p: ProfileStyle) => string][] = [
  ['upColor', 'drawDlg.vpUpColor', () => '#26a69a'],
  ['downColor', 'drawDlg.vpDownColor', () => '#ef5350'],
  ['valueUpColor', 'drawDlg.vpValueUpColor', (p) => p.upColor ?? '#26a69a'],
  ['valueDownColor', 'drawDlg.vpValueDownColor', (p) => p.downColor ?? '#ef5350'],
];
const PROFILE_CHECKS: readonly [
  'extendRight' | 'pocLabel' | 'values',
  string,
  (p: ProfileStyle) => boolean,
][] = [
  ['extendRight', 'drawDlg.vpExtend', (p) => p.extendRight === true],
  ['pocLabel', 'drawDlg.vpPocLabel', (p) => p.pocLabel !== false],
  ['values', 'drawDlg.vpValues', (p) => p.values === true],
];

export function ProfileInputs({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const p = draft.style.profile ?? {};
  const set = (patch: Partial<ProfileStyle>) =>
    edit((d) => void (d.style.profile = { ...d.style.profile, ...patch }));
  return (
    <fieldset>
      <Choice
        label={t('drawDlg.vpLayout')}
        field="profile.layout"
        value={p.layout ?? 'rows'}
        options={[
          { value: 'rows', label: t('drawDlg.vpLayoutRows') },
          { value: 'ticks', label: t('drawDlg.vpLayoutTicks') },
        ]}
        onChange={(layout) => set({ layout })}
      />
      <NumberField
        label={t('drawDlg.vpRows')}
        field="profile.size"
        min={1}
        max={10000}
        step={1}
        value={p.size ?? 36}
        onChange={(size) => set({ size: Math.round(size) })}
      />
      <Choice
        label={t('drawDlg.mVolume')}
        field="profile.volume"
        value={p.volume ?? 'updown'}
        options={[
          { value: 'updown', label: t('drawDlg.vpUpDown') },
          { value: 'total', label: t('drawDlg.vpTotal') },
          { value: 'delta', label: t('drawDlg.vpDelta') },
        ]}
        onChange={(volume) => set({ volume })}
      />
      <NumberField
        label={t('drawDlg.vpValueArea')}
        field="profile.valueArea"
        min={1}
        max={100}
        value={p.valueArea ?? 70}
        onChange={(valueArea) => set({ valueArea })}
      />
      <Choice
        label={t('drawDlg.vpSource')}
        field="profile.source"
        value={p.source ?? 'chart'}
        options={[
          { value: 'chart', label: t('drawDlg.vpSourceChart') },
          { value: 'minute', label: t('drawDlg.vpSourceMinute') },
        ]}
        onChange={(source) => set({ source })}
      />
      <NumberField
        label={t('drawDlg.vpWidth')}
        field="profile.width"
        min={1}
        max={100}
        value={p.width ?? 30}
        onChange={(width) => set({ width })}
      />
      <Check
        label={t('drawDlg.vpPlaceRight')}
        field="profile.placement"
        checked={p.placement === 'right'}
        onChange={(on) => set({ placement: on ? 'right' : 'left' })}
      />
      {PROFILE_COLORS.map(([key, label, fallback]) => (
        <ColorField
          key={key}
          label={t(label)}
          value={p[key] ?? fallback(p)}
          onChange={(c) => set({ [key]: c })}
        />
      ))}
      {PROFILE_CHECKS.map(([key, label, on]) => (
        <Check
          key={key}
          label={t(label)}
          field={`profile.${key}`}
          checked={on(p)}
          onChange={(v) => set({ [key]: v })}
        />
      ))}
      <Check
        label={t('drawDlg.vpBackground')}
        field="profile.background"
        checked={!!p.backgroundColor}
        onChange={(on) => set({ backgroundColor: on ? draft.style.color : undefined })}
      />
      <small className="kx-muted">{t('drawDlg.vpNote')}</small>
    </fieldset>
  );
}
