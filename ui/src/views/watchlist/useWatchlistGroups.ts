// The window's watchlist groups and their edits. Each edit changes the view first and then asks
// the core; a failed rename reloads the groups, other failed writes leave the next reload to
// show what is stored. Another window's "WatchlistUpdated" reloads them.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  deleteWatchlistGroup,
  listWatchlistGroups,
  renameWatchlistGroup,
  saveWatchlistGroup,
  setWatchlistGroupSymbols,
} from '../../core/commands';
import { noteRejection } from '../../core/rejections';
import type { WatchlistGroup } from '../../core/types';
import type { Translate } from '../../locale/locale';
import { symbolCode } from '../../market/vocabulary';
import type { SyncCoordinator } from '../../workspace/sync';
import {
  activeGroupOf,
  appendSymbols,
  newGroupId,
  nextSortOrder,
  sortedGroups,
  stepSymbol,
  withoutGroup,
} from './groups';

export interface WatchlistGroups {
  groups: WatchlistGroup[];
  active: WatchlistGroup | null;
  select: (id: string) => void;
  create: (name: string, symbols?: string[]) => WatchlistGroup;
  rename: (id: string, name: string) => void;
  remove: (id: string) => void;
  setSymbols: (id: string, symbols: string[]) => void;
  /** The search's star: adds the symbol to the active group or takes it out. */
  toggle: (symbolId: string) => void;
  /** The search in watchlist mode: adds the symbol unless it is there. */
  add: (symbolId: string) => void;
  /** The symbol after or before `current` in the active group (Space / ⇧Space). */
  step: (current: string, delta: 1 | -1) => string | null;
}

const ignore = (command: string) => (e: unknown) => noteRejection(command, e);

export function useWatchlistGroups(
  windowId: string,
  sync: SyncCoordinator,
  toast: (text: string) => void,
  t: Translate,
): WatchlistGroups {
  const [groups, setGroups] = useState<WatchlistGroup[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const state = useRef({ groups, chosen });
  state.current = { groups, chosen };

  const reload = useCallback(() => {
    listWatchlistGroups().then(
      (list) => setGroups(sortedGroups(list)),
      ignore('list_watchlist_groups'),
    );
  }, []);

  useEffect(() => {
    reload();
    sync.handlers.watchlistUpdated = reload;
    return () => {
      if (sync.handlers.watchlistUpdated === reload) sync.handlers.watchlistUpdated = undefined;
    };
  }, [reload, sync]);

  const active = activeGroupOf(groups, chosen);

  const setSymbols = useCallback(
    (id: string, symbols: string[]) => {
      setGroups((gs) => gs.map((g) => (g.id === id ? { ...g, symbols } : g)));
      setWatchlistGroupSymbols(id, symbols, windowId).catch(ignore('set_watchlist_group_symbols'));
    },
    [windowId],
  );

  return useMemo<WatchlistGroups>(() => {
    const current = () => activeGroupOf(state.current.groups, state.current.chosen);
    const label = (g: WatchlistGroup | null, sym: string) => ({
      sym: symbolCode(sym),
      group: g?.name ?? '',
    });
    return {
      groups,
      active,
      select: (id) => setChosen(id),
      create: (name, symbols = []) => {
        const group: WatchlistGroup = {
          id: newGroupId(),
          name,
          sortOrder: nextSortOrder(state.current.groups),
          symbols,
          updatedAtMs: Date.now(),
        };
        setGroups((gs) => [...gs, group]);
        setChosen(group.id);
        saveWatchlistGroup(group, windowId).catch(ignore('save_watchlist_group'));
        return group;
      },
      rename: (id, name) => {
        setGroups((gs) => gs.map((g) => (g.id === id ? { ...g, name } : g)));
        renameWatchlistGroup(id, name, windowId).catch((e) => {
          noteRejection('rename_watchlist_group', e);
          reload();
        });
      },
      remove: (id) => {
        const next = withoutGroup(state.current.groups, id, current()?.id ?? null);
        if (next.groups.length === state.current.groups.length) return;
        setGroups(next.groups);
        setChosen(next.activeId);
        deleteWatchlistGroup(id, windowId).catch(ignore('delete_watchlist_group'));
      },
      setSymbols,
      toggle: (symbolId) => {
        const g = current();
        if (!g) return;
        const present = g.symbols.includes(symbolId);
        setSymbols(
          g.id,
          present ? g.symbols.filter((s) => s !== symbolId) : [...g.symbols, symbolId],
        );
        toast(t(present ? 'toast.removedFromGroup' : 'toast.addedToGroup', label(g, symbolId)));
      },
      add: (symbolId) => {
        const g = current();
        if (!g) return;
        if (g.symbols.includes(symbolId)) {
          toast(t('toast.alreadyInGroup', label(g, symbolId)));
          return;
        }
        setSymbols(g.id, appendSymbols(g.symbols, [symbolId]));
        toast(t('toast.addedToGroup', label(g, symbolId)));
      },
      step: (cur, delta) => stepSymbol(current()?.symbols ?? [], cur, delta),
    };
  }, [groups, active, windowId, setSymbols, reload, toast, t]);
}
