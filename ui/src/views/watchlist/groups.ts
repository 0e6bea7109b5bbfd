// The watchlist groups as the shell keeps them: new ids and sort orders, the group that stays
// active when one goes, stepping through a group's symbols (Space / ⇧Space) and the symbols a
// group holds after an edit. Pure; the hook that calls the core is beside it.

import type { WatchlistGroup } from '../../core/types';
import { MEASURES, type Measure } from '../../market/quoteFigures';

export const DEFAULT_GROUP_ID = 'wl-crypto-core';

/** "wl-" + the time in base 36. */
export const newGroupId = (now = Date.now()) => `wl-${now.toString(36)}`;

export const nextSortOrder = (groups: readonly WatchlistGroup[]) =>
  groups.reduce((m, g) => Math.max(m, g.sortOrder + 1), 0);

export function sortedGroups(groups: readonly WatchlistGroup[]): WatchlistGroup[] {
  return [...groups].sort((a, b) => a.sortOrder - b.sortOrder);
}

/** The active group: the chosen one while it exists, else the default one, else the first. */
export function activeGroupOf(
  groups: readonly WatchlistGroup[],
  chosen: string | null,
): WatchlistGroup | null {
  return (
    groups.find((g) => g.id === chosen) ??
    groups.find((g) => g.id === DEFAULT_GROUP_ID) ??
    groups[0] ??
    null
  );
}

/** The groups without `id` and the group active after it; the last group is never removed. */
export function withoutGroup(
  groups: readonly WatchlistGroup[],
  id: string,
  activeId: string | null,
): { groups: WatchlistGroup[]; activeId: string | null } {
  if (groups.length <= 1 || !groups.some((g) => g.id === id))
    return { groups: [...groups], activeId };
  const rest = groups.filter((g) => g.id !== id);
  return { groups: rest, activeId: activeId === id ? rest[0].id : activeId };
}

/**
 * The symbol after (delta 1) or before (-1) the current one in the group, wrapping round; the
 * first one when the current symbol is not in it; null for an empty group.
 */
export function stepSymbol(
  symbols: readonly string[],
  current: string,
  delta: 1 | -1,
): string | null {
  if (symbols.length === 0) return null;
  const at = symbols.indexOf(current);
  if (at < 0) return symbols[0];
  return symbols[(at + delta + symbols.length) % symbols.length];
}

/** The symbols with `symbol` moved from one place to another (drag and drop). */
export function moveSymbol(symbols: readonly string[], from: number, to: number): string[] {
  if (from === to || from < 0 || from >= symbols.length) return [...symbols];
  const next = [...symbols];
  const [s] = next.splice(from, 1);
  next.splice(Math.max(0, Math.min(next.length, to)), 0, s);
  return next;
}

/** The group's symbols with `added` appended where not yet present. */
export function appendSymbols(symbols: readonly string[], added: readonly string[]): string[] {
  const seen = new Set(symbols);
  const out = [...symbols];
  for (const s of added)
    if (!seen.has(s)) {
      seen.add(s);
      out.push(s);
    }
  return out;
}

export type Sort = { key: Measure; desc: boolean } | null;

/** The measures a list offers: "rolling" with a crypto symbol, the extended ones with a US one. */
export function availableMeasures(symbols: readonly string[]): Measure[] {
  const crypto = symbols.some((s) => s.startsWith('CRYPTO:'));
  const us = symbols.some((s) => s.startsWith('US:') && s.split(':')[1] !== 'BRIDGE');
  return MEASURES.filter(
    (m) =>
      m === 'last' ||
      m === 'day' ||
      (m === 'rolling' && crypto) ||
      ((m === 'pre' || m === 'post' || m === 'overnight') && us),
  );
}

/** The next sort on a press of a header: descending, ascending, then the manual order. */
export function nextSort(sort: Sort, key: Measure): Sort {
  if (!sort || sort.key !== key) return { key, desc: true };
  return sort.desc ? { key, desc: false } : null;
}
