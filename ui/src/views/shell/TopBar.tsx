// The top bar of a chart window: brand, symbol, timeframes, the candle and compare menus,
// replay, snapshot, the feed pill, and the layout and settings menus. One of its popovers is
// open at a time.

import { useEffect } from 'react';
import type { MagnetMode } from '../../chart/engine';
import { inShell } from '../../core/bridge';
import type { WindowSummary, WorkspaceLayoutRecord } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { marketLabel, symbolCode, venueLabel } from '../../market/vocabulary';
import type { GridPreset, PaneConfig } from '../../workspace/workspace';
import type { PaneAction } from '../chart/paneActions';
import { MenuAnchor, MenuButton } from '../common/MenuAnchor';
import { useServices } from '../services/ShellServices';
import { SHELL_COMMANDS, useCommandAvailable } from './useCommandAvailable';
import { SettingsMenu } from '../settings/SettingsMenu';
import { CandleMenu } from './CandleMenu';
import { CompareMenu } from './CompareMenu';
import { FeedPill } from './FeedPill';
import type { PaneFeeds } from './paneFeeds';
import { keyLabel } from './keys';
import { LayoutMenu } from './LayoutMenu';
import type { ReplayControls } from './Replay';
import { NewPlanButton } from '../plans/NewPlanButton';
import { TimeframeStrip, type useTimeframePrefs } from './TimeframeStrip';

export type Popover = 'layout' | 'settings' | 'candle' | 'tfMore' | 'compare' | 'feed';

// Another menu opening (a pane's link popover) closes the top bar's; the top bar's own layout
// and settings menus announce themselves with this detail so they are not closed by it.
const CLOSE_EVENT = 'kx-close-link-popovers';
const OWN_MENU = '__none__';

/** Closes the open popover when another menu of the window opens. */
export function useClosedByOtherMenus(close: () => void): void {
  useEffect(() => {
    const onClose = (e: Event) => {
      if ((e as CustomEvent).detail !== OWN_MENU) close();
    };
    window.addEventListener(CLOSE_EVENT, onClose);
    return () => window.removeEventListener(CLOSE_EVENT, onClose);
  }, [close]);
}

export interface TopBarProps {
  pane: PaneConfig;
  paneCount: number;
  activeLayoutId: string | null;
  /** The window's pane feeds, for the feed pill. */
  feeds: PaneFeeds;
  popover: Popover | null;
  setPopover: (p: Popover | null | ((p: Popover | null) => Popover | null)) => void;
  tfPrefs: ReturnType<typeof useTimeframePrefs>;
  replay: ReplayControls;
  windows: readonly WindowSummary[];
  layouts: readonly WorkspaceLayoutRecord[];
  perfMonitor: boolean;
  setPerfMonitor: (on: boolean) => void;
  onSearch: (mode: 'SWITCH_PANE' | 'ADD_COMPARE') => void;
  onIndicators: () => void;
  onTimeframe: (tf: string) => void;
  onPaneAction: (a: PaneAction) => void;
  onMagnet: (mode: MagnetMode) => void;
  onPreset: (preset: GridPreset) => void;
  onDetach: () => void;
  onFocusWindow: (label: string) => void;
  onCloseWindow: (label: string) => void;
  onSaveLayout: (name: string) => Promise<boolean>;
  onLoadLayout: (layout: WorkspaceLayoutRecord) => void;
  onDeleteLayout: (layout: WorkspaceLayoutRecord) => void;
  onReloadWindows: () => void;
  onSnapshot: () => void;
  onShortcuts: () => void;
  onNotices: () => void;
  /** Opens the data sources manager, on a market when given. */
  onDataSources: (market?: string) => void;
  /** The settings menu's own dialogs. */
  onBackup: () => void;
  onUpdates: () => void;
  onPush: () => void;
  /** The version an update offers (dot and pill), and the running version. */
  update: { offered: string | null; running: string | null };
}

export function TopBar(p: TopBarProps) {
  const { t, locale } = useLocale();
  const { detached } = useServices();
  const canSnapshot = useCommandAvailable(SHELL_COMMANDS.snapshot);
  const { pane, popover, setPopover } = p;
  const [market, exchange = ''] = pane.symbolId.split(':');
  const compared = pane.compareSymbols.length;

  const toggle = (which: Popover) => {
    if (popover === which) {
      setPopover(null);
      return;
    }
    if (which === 'layout' || which === 'settings')
      window.dispatchEvent(new CustomEvent(CLOSE_EVENT, { detail: OWN_MENU }));
    if (which === 'layout') p.onReloadWindows();
    setPopover(which);
  };
  const closeAnd = (fn: () => void) => () => {
    setPopover(null);
    fn();
  };

  return (
    <header className="kx-topbar">
      <span className="kx-brand">{t('brand.title')}</span>
      {detached && <span className="kx-tag">{t('topbar.detachedBadge')}</span>}
      {!inShell() && <span className="kx-sim-badge">{t('topbar.sim')}</span>}
      <button
        type="button"
        className="kx-symbol-btn"
        title={t('topbar.searchTooltip')}
        onClick={() => p.onSearch('SWITCH_PANE')}
      >
        <span className="kx-tag">
          {market === 'CRYPTO' ? venueLabel(exchange, locale) : marketLabel(market, t)}
        </span>
        <b>{symbolCode(pane.symbolId)}</b>
        <span className="kx-muted">{keyLabel('⌘K')}</span>
      </button>
      <TimeframeStrip
        pane={pane}
        prefs={p.tfPrefs.prefs}
        togglePin={p.tfPrefs.togglePin}
        moreOpen={popover === 'tfMore'}
        onToggleMore={() => toggle('tfMore')}
        onTimeframe={p.onTimeframe}
      />
      <MenuAnchor
        open={popover === 'candle'}
        button={
          <MenuButton
            open={popover === 'candle'}
            className="kx-btn kx-candle-btn"
            title={t('shell.candleSettings')}
            onClick={() => toggle('candle')}
          >
            {t('shell.candleSettings')}
          </MenuButton>
        }
      >
        <CandleMenu
          activePane={pane}
          onChange={(change) => p.onPaneAction({ kind: 'change', change })}
          onMagnet={p.onMagnet}
        />
      </MenuAnchor>
      <MenuAnchor
        open={popover === 'compare'}
        button={
          <MenuButton
            open={popover === 'compare'}
            className="kx-btn kx-compare-btn"
            title={t('shell.compare')}
            onClick={() =>
              compared === 0
                ? p.onSearch('ADD_COMPARE')
                : setPopover((x) => (x === 'compare' ? null : 'compare'))
            }
          >
            {t('shell.compare')}
            {compared > 0 && <span className="kx-count">{compared}</span>}
          </MenuButton>
        }
      >
        <CompareMenu
          pane={pane}
          onRemove={(symbolId) => p.onPaneAction({ kind: 'removeCompare', symbolId })}
          onAdd={closeAnd(() => p.onSearch('ADD_COMPARE'))}
          onClear={closeAnd(() => p.onPaneAction({ kind: 'removeCompare', symbolId: null }))}
        />
      </MenuAnchor>
      <NewPlanButton />
      <button
        type="button"
        className="kx-btn kx-indicators-btn"
        title={t('topbar.indicatorsTooltip')}
        aria-label={t('topbar.indicatorsLabel', { n: pane.indicators.length })}
        onClick={p.onIndicators}
      >
        {t('topbar.indicators')}
        <span className="kx-count" data-count={pane.indicators.length}>
          {pane.indicators.length}
        </span>
      </button>
      <button
        type="button"
        className={p.replay.state ? 'kx-btn kx-replay-btn active' : 'kx-btn kx-replay-btn'}
        onClick={() => p.replay.start(pane.paneId)}
      >
        {t('shell.replay')}
      </button>
      {canSnapshot && (
        <button
          type="button"
          className="kx-btn kx-snapshot-btn"
          title={t('shell.snapshot', { keys: keyLabel('⌘⇧S') })}
          onClick={p.onSnapshot}
        >
          <svg width="15" height="15" viewBox="0 0 24 24" aria-hidden="true">
            <path
              fill="none"
              stroke="currentColor"
              strokeWidth="2"
              strokeLinejoin="round"
              d="M4 7h3l2-3h6l2 3h3v13H4z"
            />
            <circle cx="12" cy="13" r="4" fill="none" stroke="currentColor" strokeWidth="2" />
          </svg>
        </button>
      )}
      <span className="kx-spacer" />
      <FeedPill
        feeds={p.feeds}
        paneId={pane.paneId}
        symbolId={pane.symbolId}
        open={popover === 'feed'}
        onToggle={() => toggle('feed')}
        onDataSources={(market) => {
          setPopover(null);
          p.onDataSources(market);
        }}
      />
      <MenuAnchor
        open={popover === 'layout'}
        button={
          <MenuButton
            open={popover === 'layout'}
            className="kx-btn kx-layout-btn"
            title={t('topbar.layoutTooltip')}
            onClick={() => toggle('layout')}
          >
            ▦{p.paneCount > 1 ? ` ${p.paneCount}P` : ''}
          </MenuButton>
        }
      >
        <LayoutMenu
          paneCount={p.paneCount}
          activePane={pane}
          activeLayoutId={p.activeLayoutId}
          windows={p.windows}
          layouts={p.layouts}
          onPreset={p.onPreset}
          onPaneAction={p.onPaneAction}
          onDetach={p.onDetach}
          onFocusWindow={p.onFocusWindow}
          onCloseWindow={p.onCloseWindow}
          onSave={p.onSaveLayout}
          onLoad={p.onLoadLayout}
          onDelete={p.onDeleteLayout}
        />
      </MenuAnchor>
      <MenuAnchor
        open={popover === 'settings'}
        button={
          <MenuButton
            open={popover === 'settings'}
            className="kx-btn kx-settings-btn"
            title={
              t('topbar.settingsTooltip') +
              (p.update.offered ? t('updates.available', { version: p.update.offered }) : '')
            }
            onClick={() => toggle('settings')}
          >
            ⚙
            {p.update.offered && <span className="kx-update-dot" data-version={p.update.offered} />}
          </MenuButton>
        }
      >
        <SettingsMenu
          perfMonitor={p.perfMonitor}
          onPerfMonitor={p.setPerfMonitor}
          onShortcuts={closeAnd(p.onShortcuts)}
          onNotices={closeAnd(p.onNotices)}
          onDataSources={closeAnd(() => p.onDataSources())}
          onBackup={closeAnd(p.onBackup)}
          onPush={closeAnd(p.onPush)}
          onUpdates={closeAnd(p.onUpdates)}
          update={p.update}
        />
      </MenuAnchor>
    </header>
  );
}
