// The top bar's timeframe strip: the pinned timeframes of the active pane and the menu of
// every preset and custom timeframe, where each can be pinned.

import { useMemo, useState } from 'react';
import { isTimeframeSupported } from '../../core/capabilities';
import { storageGet, storageSet, type Translate } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { byDuration, readTimeframePrefs, TIMEFRAMES_KEY } from '../../workspace/tabs';
import type { PaneConfig } from '../../workspace/workspace';
import { MenuButton } from '../common/MenuAnchor';

const SECTIONS: Array<[key: string, timeframes: string[]]> = [
  ['tf.secSeconds', ['1s']],
  ['tf.secMinutes', ['1m', '3m', '5m', '15m', '30m']],
  ['tf.secHours', ['1h', '2h', '4h', '6h', '12h']],
  ['tf.secDays', ['1d', '3d', '1w', '1M']],
];

const moreSections = (t: Translate): Array<[string, string[]]> =>
  SECTIONS.map(([key, list]) => [t(key), list]);

/** The timeframe preferences (pinned and custom), read once and written on every change. */
export function useTimeframePrefs() {
  const [prefs, setPrefs] = useState(() => readTimeframePrefs(storageGet(TIMEFRAMES_KEY)));
  const togglePin = (tf: string) =>
    setPrefs((p) => {
      const pinned = p.pinned.includes(tf)
        ? p.pinned.length > 1
          ? p.pinned.filter((x) => x !== tf)
          : p.pinned
        : [...p.pinned, tf].sort(byDuration);
      const next = { ...p, pinned };
      storageSet(TIMEFRAMES_KEY, JSON.stringify(next));
      return next;
    });
  // The pane header's choices: presets and custom timeframes (each pane keeps the supported ones).
  const paneTimeframes = useMemo(
    () => [...new Set([...SECTIONS.flatMap(([, list]) => list), ...prefs.custom])],
    [prefs.custom],
  );
  return { prefs, togglePin, paneTimeframes };
}

export function TimeframeStrip({
  pane,
  prefs,
  togglePin,
  moreOpen,
  onToggleMore,
  onTimeframe,
}: {
  pane: PaneConfig;
  prefs: ReturnType<typeof useTimeframePrefs>['prefs'];
  togglePin: (tf: string) => void;
  moreOpen: boolean;
  onToggleMore: () => void;
  onTimeframe: (tf: string) => void;
}) {
  const { t } = useLocale();
  const pinnedShown = useMemo(() => {
    const list = [...prefs.pinned];
    if (!list.includes(pane.timeframe)) list.push(pane.timeframe);
    return list.filter((tf) => isTimeframeSupported(pane.symbolId, tf)).sort(byDuration);
  }, [prefs, pane.symbolId, pane.timeframe]);
  return (
    <div className="kx-tf-strip" role="group" aria-label={t('topbar.timeframeAria')}>
      {pinnedShown.map((tf) => (
        <button
          key={tf}
          type="button"
          data-tf={tf}
          className={tf === pane.timeframe ? 'kx-btn active' : 'kx-btn'}
          onClick={() => onTimeframe(tf)}
        >
          {tf}
        </button>
      ))}
      <span className="kx-menu-anchor">
        <MenuButton
          open={moreOpen}
          className="kx-btn"
          title={t('tf.moreTooltip')}
          onClick={onToggleMore}
        >
          ▾
        </MenuButton>
        {moreOpen && (
          <div className="kx-popover kx-tf-more">
            {[...moreSections(t), [t('tf.secCustom'), prefs.custom] as [string, string[]]].map(
              ([name, list]) => (
                <div key={name} className="kx-section">
                  <div className="kx-popover-title">{name}</div>
                  {list
                    .filter((tf) => isTimeframeSupported(pane.symbolId, tf))
                    .map((tf) => (
                      <span key={tf} className="kx-tf-item">
                        <button type="button" className="kx-btn" onClick={() => onTimeframe(tf)}>
                          {tf}
                        </button>
                        <button
                          type="button"
                          className="kx-icon-btn"
                          title={t('tf.pinTooltip')}
                          onClick={() => togglePin(tf)}
                        >
                          {prefs.pinned.includes(tf) ? '★' : '☆'}
                        </button>
                      </span>
                    ))}
                </div>
              ),
            )}
          </div>
        )}
      </span>
    </div>
  );
}
