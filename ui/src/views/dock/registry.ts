// The side panels of the window: each view that lives in the side panel registers here with
// its rail button, in rail order. The shell shows the rail only when a view is registered;
// pressing the button of the open panel closes it.

import { createElement, type ReactNode } from 'react';
import { later } from '../common/later';
import { WatchlistPanel } from '../watchlist/WatchlistPanel';

const ObjectTree = later('ObjectTree');
const TradeDesk = later('TradeDesk');

export interface DockView {
  /** Stable id; the open panel is remembered by it. */
  id: string;
  /** Dictionary key of the rail button's text. */
  titleKey: string;
  /** The rail button's glyph. */
  icon: string;
  render: () => ReactNode;
  /** The panel the main window starts with (the watchlist); the others start closed. */
  startsOpen?: boolean;
}

/** The object tree of the active pane's drawings. */
export const OBJECT_TREE_ID = 'objects';

/** The watchlist, the main window's panel at start. */
export const WATCHLIST_ID = 'watchlist';

export const DOCK_VIEWS: readonly DockView[] = [
  { id: 'plans', titleKey: 'plan.desk.title', icon: '⚑', render: () => createElement(TradeDesk) },
  {
    id: WATCHLIST_ID,
    titleKey: 'wl.title',
    icon: '☰',
    render: () => createElement(WatchlistPanel),
    startsOpen: true,
  },
  {
    id: OBJECT_TREE_ID,
    titleKey: 'draw.layers',
    icon: '◇',
    render: () => createElement(ObjectTree),
  },
];
