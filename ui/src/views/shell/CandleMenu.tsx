// The candlestick settings menu of the top bar, applied to the active pane: candle style,
// price colours, volume, price-only scaling, overlay labels and the magnet.

import type { CandleStyle, MagnetMode } from '../../chart/engine';
import { useLocale } from '../../locale/LocaleProvider';
import type { Translate } from '../../locale/locale';
import type { PaneConfig } from '../../workspace/workspace';
import { CheckRow } from '../common/CheckRow';
import { Segmented } from '../common/Segmented';

const CANDLE_TEXT: Record<CandleStyle, string> = {
  SOLID: 'settings.candleSolid',
  HOLLOW: 'settings.candleHollow',
  HEIKIN_ASHI: 'shell.candleHeikinAshi',
  LINE: 'shell.candleLine',
  AREA: 'shell.candleArea',
};

export const CANDLE_STYLES = Object.keys(CANDLE_TEXT) as readonly CandleStyle[];

export const candleStyleLabel = (style: CandleStyle, t: Translate): string => t(CANDLE_TEXT[style]);

const MAGNET_TEXT: Record<MagnetMode, string> = {
  OFF: 'settings.magnetOff',
  WEAK: 'settings.magnetWeak',
  STRONG: 'settings.magnetStrong',
};

const CHECKS = [
  ['showVolume', 'settings.showVolume'],
  ['scalePriceOnly', 'shell.scalePriceOnly'],
  ['showOverlayLabels', 'settings.showHud'],
] as const;

export function CandleMenu({
  activePane,
  onChange,
  onMagnet,
}: {
  activePane: PaneConfig;
  onChange: (change: Partial<PaneConfig>) => void;
  onMagnet: (mode: MagnetMode) => void;
}) {
  const { t, priceColors, setPriceColors } = useLocale();
  return (
    <div className="kx-popover kx-candle-menu">
      {CANDLE_STYLES.map((s) => (
        <button
          key={s}
          type="button"
          data-candle-style={s}
          className={activePane.candleStyle === s ? 'kx-btn active' : 'kx-btn'}
          onClick={() => onChange({ candleStyle: s })}
        >
          {candleStyleLabel(s, t)}
        </button>
      ))}
      <Segmented
        name="price colours"
        label={t('settings.priceColors')}
        value={priceColors}
        onChange={setPriceColors}
        options={[
          { value: 'greenUp', label: t('settings.greenUp') },
          { value: 'redUp', label: t('settings.redUp') },
        ]}
      />
      {CHECKS.map(([field, key]) => (
        <CheckRow
          key={field}
          checked={activePane[field]}
          onChange={(on) => onChange({ [field]: on })}
        >
          {t(key)}
        </CheckRow>
      ))}
      <Segmented
        name="magnet"
        label={t('settings.magnet')}
        value={activePane.magnetMode}
        onChange={onMagnet}
        options={(['OFF', 'WEAK', 'STRONG'] as const).map((m) => ({
          value: m,
          label: t(MAGNET_TEXT[m]),
        }))}
      />
    </div>
  );
}
