// The corner controls at the bottom right of a pane's plot: the trading-session menu, the
// LOG and % toggles, the main auto scale and the view reset.

import { useState } from 'react';
import type { ChartEngine } from '../../chart/engine';
import { useLocale } from '../../locale/LocaleProvider';
import type { PaneConfig } from '../../workspace/workspace';
import { MenuButton } from '../common/MenuAnchor';
import type { PaneAction } from './paneActions';

export function CornerControls({
  pane,
  engine,
  extendedHours,
  autoScale,
  act,
}: {
  pane: PaneConfig;
  engine: () => ChartEngine | null;
  /** Whether the source has extended hours (the RTH / ETH menu). */
  extendedHours: boolean;
  autoScale: boolean;
  act: (a: PaneAction) => void;
}) {
  const { t } = useLocale();
  const [sessionMenu, setSessionMenu] = useState(false);
  return (
    <div className="kx-corner">
      {extendedHours && (
        <span className="kx-menu-anchor">
          <MenuButton
            open={sessionMenu}
            className="kx-corner-btn"
            title={t('pane.cornerAria')}
            onClick={() => setSessionMenu(!sessionMenu)}
          >
            {t(pane.regularHours ? 'pane.cornerRth' : 'pane.cornerEth')}
          </MenuButton>
          {sessionMenu && (
            <div className="kx-popover kx-session-menu" role="menu">
              {(
                [
                  [true, t('pane.regularHours')],
                  [false, t('pane.extendedHours')],
                ] as const
              ).map(([rth, label]) => (
                <button
                  key={label}
                  type="button"
                  role="menuitemradio"
                  aria-checked={pane.regularHours === rth}
                  className="kx-menu-item"
                  onClick={() => {
                    setSessionMenu(false);
                    act({ kind: 'change', change: { regularHours: rth } });
                  }}
                >
                  <span className="kx-check-mark">{pane.regularHours === rth ? '✓' : ''}</span>
                  {label}
                </button>
              ))}
            </div>
          )}
        </span>
      )}
      <button
        type="button"
        className={pane.scaleMode === 'LOG' ? 'kx-corner-btn active' : 'kx-corner-btn'}
        onClick={() =>
          act({
            kind: 'change',
            change: { scaleMode: pane.scaleMode === 'LOG' ? 'LINEAR' : 'LOG' },
          })
        }
      >
        {t('pane.cornerLog')}
      </button>
      <button
        type="button"
        className={pane.scaleMode === 'PERCENTAGE' ? 'kx-corner-btn active' : 'kx-corner-btn'}
        onClick={() =>
          act({
            kind: 'change',
            change: { scaleMode: pane.scaleMode === 'PERCENTAGE' ? 'LINEAR' : 'PERCENTAGE' },
          })
        }
      >
        %
      </button>
      <button
        type="button"
        className={autoScale ? 'kx-corner-btn active' : 'kx-corner-btn'}
        title={t(autoScale ? 'pane.cornerAutoOn' : 'pane.cornerAutoManual')}
        onClick={() => engine()?.autoScale('main')}
      >
        {t('pane.cornerAuto')}
      </button>
      <button
        type="button"
        className="kx-corner-btn"
        title={t('pane.cornerReset')}
        onClick={() => engine()?.resetView()}
      >
        ↺
      </button>
    </div>
  );
}
