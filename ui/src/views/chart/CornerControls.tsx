// The corner controls at the bottom right of a pane's plot: the trading-session menu, the
// LOG and % toggles, the main auto scale and the view reset.

import { useState } from 'react';
import type { ChartEngine } from '../../chart/engine';
import type { PaneConfig } from '../../workspace/workspace';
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
  const [sessionMenu, setSessionMenu] = useState(false);
  return (
    <div className="kx-corner">
      {extendedHours && (
        <span className="kx-menu-anchor">
          <button
            type="button"
            className="kx-corner-btn"
            title="Chart trading session"
            onClick={() => setSessionMenu(!sessionMenu)}
          >
            {pane.regularHours ? 'RTH' : 'ETH'}
          </button>
          {sessionMenu && (
            <div className="kx-popover kx-session-menu" role="menu">
              {(
                [
                  [true, 'Regular hours'],
                  [false, 'Extended hours'],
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
        LOG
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
        title={autoScale ? 'Auto scale: on' : 'Auto scale: manual'}
        onClick={() => engine()?.autoScale('main')}
      >
        A
      </button>
      <button
        type="button"
        className="kx-corner-btn"
        title="Reset View & Auto Scale"
        onClick={() => engine()?.resetView()}
      >
        ↺
      </button>
    </div>
  );
}
