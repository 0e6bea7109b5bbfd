// The header of a pane in a multi-pane workspace: chain badge, symbol button, timeframe
// select, feed status, maximise button and the pane's action menu.

import { useEffect, useRef, useState } from 'react';
import { isTimeframeSupported } from '../../core/capabilities';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { byDuration } from '../../workspace/tabs';
import type { PaneConfig } from '../../workspace/workspace';
import { MenuButton } from '../common/MenuAnchor';
import { SHELL_COMMANDS, useCommandAvailable } from '../shell/useCommandAvailable';
import { ChainBadge } from './ChainBadge';
import type { PaneAction } from './paneActions';
import type { FeedStatus } from '../../pane/paneLogic';
import { feedLabel } from './paneText';

export function PaneHeader({
  pane,
  status,
  timeframes,
  maximized,
  act,
}: {
  pane: PaneConfig;
  status: FeedStatus;
  timeframes: readonly string[];
  maximized: boolean;
  act: (a: PaneAction) => void;
}) {
  const { t } = useLocale();
  const canDetach = useCommandAvailable(SHELL_COMMANDS.detach);
  const [menuOpen, setMenuOpen] = useState(false);
  const anchor = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: Event) => {
      if (
        e instanceof KeyboardEvent
          ? e.key === 'Escape'
          : !anchor.current?.contains(e.target as Node)
      )
        setMenuOpen(false);
    };
    window.addEventListener('pointerdown', close, true);
    window.addEventListener('keydown', close, true);
    return () => {
      window.removeEventListener('pointerdown', close, true);
      window.removeEventListener('keydown', close, true);
    };
  }, [menuOpen]);
  const items: Array<[PaneAction['kind'], string]> = [
    ['splitRight', t('pane.splitRight')],
    ['splitDown', t('pane.splitDown')],
    ...(canDetach ? [['detach', t('pane.detach')] as [PaneAction['kind'], string]] : []),
    ['close', t('pane.close')],
  ];
  return (
    <div className="kx-pane-header">
      <ChainBadge pane={pane} onAction={act} />
      <button
        type="button"
        className="kx-pane-symbol"
        title={t('pane.switchSymbol')}
        onClick={() => act({ kind: 'symbol' })}
      >
        {symbolCode(pane.symbolId)}
      </button>
      <select
        className="kx-pane-tf"
        value={pane.timeframe}
        onChange={(e) => act({ kind: 'timeframe', timeframe: e.target.value })}
      >
        {[...new Set([...timeframes, pane.timeframe])]
          .filter((tf) => tf === pane.timeframe || isTimeframeSupported(pane.symbolId, tf))
          .sort(byDuration)
          .map((tf) => (
            <option key={tf} value={tf}>
              {tf}
            </option>
          ))}
      </select>
      <span className="kx-pane-status" title={t('pane.feedChannel')} data-status={status}>
        <span className={`kx-dot ${status.toLowerCase()}`} />
        {feedLabel(status, t)}
      </span>
      <span className="kx-spacer" />
      <button
        type="button"
        className="kx-icon-btn"
        title={t('pane.maximize', { keys: 'Alt+Enter' })}
        onClick={() => act({ kind: 'maximize' })}
      >
        {maximized ? '⤡' : '⤢'}
      </button>
      <span className="kx-menu-anchor" ref={anchor}>
        <MenuButton
          open={menuOpen}
          className="kx-icon-btn"
          title={t('pane.actions')}
          onClick={() => setMenuOpen(!menuOpen)}
        >
          ⋯
        </MenuButton>
        {menuOpen && (
          <div className="kx-popover kx-pane-menu" role="menu" onClick={() => setMenuOpen(false)}>
            {items.map(([kind, label]) => (
              <button
                key={kind}
                type="button"
                role="menuitem"
                data-action={kind}
                onClick={() => act({ kind } as PaneAction)}
              >
                {label}
              </button>
            ))}
          </div>
        )}
      </span>
    </div>
  );
}
