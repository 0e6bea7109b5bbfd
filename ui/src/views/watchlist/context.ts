// What the watchlist panel reads from the shell: the groups with their edits, the active pane's
// symbol, and the shell's actions it asks for (show a symbol, the symbol search in watchlist
// mode, the import dialog, collapsing the panel).

import { createContext, useContext } from 'react';
import type { WatchlistGroups } from './useWatchlistGroups';

export interface WatchlistShell {
  groups: WatchlistGroups;
  /** The active pane's symbol (its row is marked). */
  activeSymbol: string;
  /** Shows the symbol in the active pane (with its link group). */
  openSymbol: (symbolId: string) => void;
  /** The symbol search in watchlist mode. */
  addSymbol: () => void;
  collapse: () => void;
}

const WatchlistContext = createContext<WatchlistShell | null>(null);

export const WatchlistProvider = WatchlistContext.Provider;

export function useWatchlistShell(): WatchlistShell {
  const v = useContext(WatchlistContext);
  if (!v) throw new Error('useWatchlistShell outside the shell');
  return v;
}
