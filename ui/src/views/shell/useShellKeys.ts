// The window's keyboard: one handler for the shortcuts of the shortcut table, the quick timeframe buffer and the
// letter that opens the symbol search.

import { useEffect, useRef } from 'react';
import type { WorkspaceTab } from '../../workspace/tabs';
import { parseQuickTimeframe } from '../../workspace/tabs';
import {
  paneOrder,
  toggleMaximize,
  type GridPreset,
  type PaneConfig,
  type WorkspaceState,
} from '../../workspace/workspace';
import type { Translate } from '../../locale/locale';
import type { ReplayControls } from './Replay';
import { matchShortcut } from './shortcuts';
import { SHELL_COMMANDS } from './useCommandAvailable';
import { commandAvailable } from '../../core/availability';
import { drawingKey, escapeDrawing } from '../drawings/drawingKeys';
import type { DrawingManagerPort } from '../drawings/managerPort';

export interface ShellKeys {
  state: () => { tab: WorkspaceTab; ws: WorkspaceState; pane: PaneConfig };
  detached: boolean;
  searchOpen: boolean;
  noticesOpen: boolean;
  shortcutsOpen: boolean;
  popoverOpen: boolean;
  /** The active pane's drawing manager, if it has one. */
  drawingManager: DrawingManagerPort | null;
  /** The drawing settings dialog is open: it takes the keys. */
  drawingDialogOpen: boolean;
  /** Closes the object panel when it is open; false when it was not. */
  closeObjectPanel: () => boolean;
  quickTf: string;
  replay: ReplayControls;
  setShortcutsOpen: (open: boolean) => void;
  newTab: () => void;
  toggleSearch: (paneId: string) => void;
  openSearch: (paneId: string, query: string) => void;
  closePopover: () => void;
  setWorkspace: (fn: (w: WorkspaceState) => WorkspaceState) => void;
  setQuickTf: (text: string) => void;
  snapshot: () => Promise<void>;
  applyGrid: (preset: GridPreset) => void;
  showToast: (text: string) => void;
  changeTimeframe: (paneId: string, timeframe: string) => boolean;
  /** ⌘B: opens or closes the watchlist panel. */
  toggleWatchlist: () => void;
  /** Space / ⇧Space: the next or previous symbol of the watchlist group, or null. */
  watchlistStep: (current: string, delta: 1 | -1) => string | null;
  changeSymbol: (paneId: string, symbolId: string) => void;
  t: Translate;
}

const isEditable = (el: Element | null) =>
  !!el &&
  (el.tagName === 'INPUT' ||
    el.tagName === 'TEXTAREA' ||
    el.tagName === 'SELECT' ||
    (el as HTMLElement).isContentEditable);

/** Installs the window's key handler; `keys` is read afresh on every key. */
export function useShellKeys(keys: ShellKeys): void {
  const ref = useRef(keys);
  ref.current = keys;
  useEffect(() => {
    let quickTimer: ReturnType<typeof setTimeout> | 0 = 0;
    const onKey = (e: KeyboardEvent) => {
      const k = ref.current;
      if (e.isComposing) return;
      const { tab, ws: w, pane } = k.state();
      const cmd = e.metaKey || e.ctrlKey;
      // The views' own modal dialogs (indicators, formulas, watchlist import) take their keys.
      const dialogOpen =
        k.searchOpen ||
        k.noticesOpen ||
        k.drawingDialogOpen ||
        document.querySelector('.kx-modal') !== null;
      const inField = isEditable(document.activeElement);
      if (k.shortcutsOpen) {
        if (e.key === 'Escape' || e.key === '?') {
          e.preventDefault();
          k.setShortcutsOpen(false);
        }
        return;
      }
      const hit = matchShortcut(e)?.action;
      if (hit?.kind === 'newTab' && !k.detached) {
        e.preventDefault();
        k.newTab();
        return;
      }
      if (hit?.kind === 'search') {
        e.preventDefault();
        k.toggleSearch(w.activePaneId);
        return;
      }
      if (dialogOpen || inField) return;
      if (e.key === 'Escape') {
        // First match wins. A context menu closes itself on this same key; acting here too
        // would re-render under it while the key is still being delivered.
        const menuOpen = document.querySelector('.kx-context-menu') !== null;
        if (menuOpen) {
          /* the menu's own */
        } else if (k.closeObjectPanel()) {
          /* closed */
        } else if (k.popoverOpen) k.closePopover();
        else if (escapeDrawing(k.drawingManager)) {
          /* the drawing in progress ended */
        } else if (w.maximizedPaneId) k.setWorkspace((x) => ({ ...x, maximizedPaneId: null }));
        if (k.quickTf) k.setQuickTf('');
        return;
      }
      if (tab.isNewTab) return;
      if (hit?.kind === 'watchlist') {
        e.preventDefault();
        k.toggleWatchlist();
        return;
      }
      if (hit?.kind === 'watchlistStep') {
        const next = k.watchlistStep(pane.symbolId, e.shiftKey ? -1 : 1);
        if (next) {
          e.preventDefault();
          k.changeSymbol(pane.paneId, next);
        }
        return;
      }
      const rp = k.replay;
      if (rp.state?.picked && (e.key === 'ArrowRight' || e.key === 'ArrowLeft')) {
        e.preventDefault();
        rp.step(e.key === 'ArrowRight' ? 1 : -1);
        return;
      }
      if (
        !(k.quickTf && e.key === 'Backspace') &&
        drawingKey(e, k.drawingManager, k.showToast, k.t)
      )
        return;
      if (hit?.kind === 'snapshot') {
        e.preventDefault();
        if (commandAvailable(SHELL_COMMANDS.snapshot)) void k.snapshot();
        return;
      }
      if (cmd) {
        if (hit?.kind === 'preset') {
          e.preventDefault();
          k.applyGrid(hit.preset);
          k.showToast(k.t('toast.layoutPreset', { preset: hit.preset }));
        }
        return;
      }
      if (hit?.kind === 'maximize') {
        e.preventDefault();
        k.setWorkspace((x) => toggleMaximize(x, x.activePaneId));
        return;
      }
      if (hit?.kind === 'cyclePane' && Object.keys(w.panes).length > 1) {
        e.preventDefault();
        const order = paneOrder(w.root);
        const i = order.indexOf(w.activePaneId);
        const next = order[(i + (e.shiftKey ? order.length - 1 : 1)) % order.length];
        k.setWorkspace((x) => ({
          ...x,
          activePaneId: next,
          maximizedPaneId: x.maximizedPaneId ? next : null,
        }));
        return;
      }
      if (e.altKey) return;
      const buf = k.quickTf;
      const restartTimer = () => {
        clearTimeout(quickTimer);
        quickTimer = setTimeout(() => k.setQuickTf(''), 2800);
      };
      if (/^\d$/.test(e.key) || (buf && /^[smhdwoM]$/.test(e.key))) {
        if (buf.length < 5) k.setQuickTf(buf + e.key);
        restartTimer();
        e.preventDefault();
        return;
      }
      if (buf && e.key === 'Backspace') {
        k.setQuickTf(buf.slice(0, -1));
        restartTimer();
        return;
      }
      if (buf && e.key === 'Enter') {
        const tf = parseQuickTimeframe(buf);
        k.setQuickTf('');
        if (tf && k.changeTimeframe(pane.paneId, tf))
          k.showToast(k.t('toast.timeframeChanged', { tf }));
        else k.showToast(k.t('toast.unsupportedTimeframe'));
        return;
      }
      if (hit?.kind === 'shortcuts') {
        k.setShortcutsOpen(true);
        return;
      }
      if (/^[a-zA-Z]$/.test(e.key) && !buf) {
        e.preventDefault();
        k.openSearch(w.activePaneId, e.key.toUpperCase());
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      clearTimeout(quickTimer);
    };
  }, []);
}
