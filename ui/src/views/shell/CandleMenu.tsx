// The candlestick settings menu of the top bar, applied to the active pane: candle style,
// price colours, volume, price-only scaling, overlay labels and the magnet.

import type { CandleStyle, MagnetMode } from '../../chart/engine';
import { useLocale } from '../../locale/LocaleProvider';
import type { Locale, Translate } from '../../locale/locale';
import type { PaneConfig } from '../../workspace/workspace';

export const CANDLE_STYLES: readonly CandleStyle[] = [
  'SOLID',
  'HOLLOW',
  'HEIKIN_ASHI',
  'LINE',
  'AREA',
];

// Styles without a dictionary text carry their two texts here.
const CANDLE_TEXT: Record<CandleStyle, string | [zh: string, en: string]> = {
  SOLID: 'settings.candleSolid',
  HOLLOW: 'settings.candleHollow',
  HEIKIN_ASHI: ['平均 K 线', 'Heikin Ashi'],
  LINE: ['折线图', 'Line'],
  AREA: ['面积图', 'Area'],
};

export function candleStyleLabel(style: CandleStyle, locale: Locale, t: Translate): string {
  const text = CANDLE_TEXT[style];
  return typeof text === 'string' ? t(text) : text[locale === 'zh' ? 0 : 1];
}

const MAGNET_KEYS: Record<MagnetMode, string> = {
  OFF: 'settings.magnetOff',
  WEAK: 'settings.magnetWeak',
  STRONG: 'settings.magnetStrong',
};

export function CandleMenu({
  activePane,
  onChange,
  onMagnet,
}: {
  activePane: PaneConfig;
  onChange: (change: Partial<PaneConfig>) => void;
  onMagnet: (mode: MagnetMode) => void;
}) {
  const { t, locale, priceColors, setPriceColors } = useLocale();
  const zh = locale === 'zh';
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
          {candleStyleLabel(s, locale, t)}
        </button>
      ))}
      <div className="kx-segmented" aria-label="price colours">
        {(['greenUp', 'redUp'] as const).map((c) => (
          <button
            key={c}
            type="button"
            data-value={c}
            className={priceColors === c ? 'kx-btn active' : 'kx-btn'}
            onClick={() => setPriceColors(c)}
          >
            {c === 'greenUp' ? t('settings.greenUp') : t('settings.redUp')}
          </button>
        ))}
      </div>
      {(
        [
          ['showVolume', t('settings.showVolume')],
          ['scalePriceOnly', zh ? '仅按价格缩放图表' : 'Scale price chart only'],
          ['showOverlayLabels', zh ? '显示图表叠加标签' : 'Show chart overlay labels'],
        ] as const
      ).map(([field, label]) => (
        <label key={field} className="kx-check">
          <input
            type="checkbox"
            checked={activePane[field]}
            onChange={(e) => onChange({ [field]: e.target.checked })}
          />
          {label}
        </label>
      ))}
      <div className="kx-segmented" aria-label="magnet">
        {(['OFF', 'WEAK', 'STRONG'] as const).map((m) => (
          <button
            key={t(MAGNET_KEYS[m])}
            type="button"
            className={activePane.magnetMode === m ? 'kx-btn active' : 'kx-btn'}
            onClick={() => onMagnet(m)}
          >
            {m}
          </button>
        ))}
      </div>
    </div>
  );
}
