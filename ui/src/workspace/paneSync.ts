// What a pane's link group and sync flags do: joining a group, the flags, a symbol or timeframe
// set in one pane and carried to its group, and the compare symbols that follow.

import { isTimeframeSupported, nearestSupportedTimeframe } from '../core/capabilities';
import { isSymbolText } from './savedForm';
import { LinkGroup, MAX_COMPARE, PaneConfig, WorkspaceState, updatePane } from './workspace';

const SYNC_FLAGS = ['syncSymbol', 'syncCrosshair', 'syncTimeframe', 'syncViewport'] as const;

export type SyncFlag = (typeof SYNC_FLAGS)[number];

export function joinLinkGroup(
  ws: WorkspaceState,
  paneId: string,
  group: LinkGroup,
): WorkspaceState {
  const pane = ws.panes[paneId];
  if (!pane) return ws;
  const member = Object.values(ws.panes).find(
    (p) => p.paneId !== paneId && group !== 'NONE' && p.linkGroup === group,
  );
  const change: Partial<PaneConfig> = { linkGroup: group };
  if (member) for (const f of SYNC_FLAGS) change[f] = member[f];
  return updatePane(ws, paneId, change);
}

export function setSyncFlag(
  ws: WorkspaceState,
  paneId: string,
  flag: SyncFlag,
  value: boolean,
): WorkspaceState {
  const pane = ws.panes[paneId];
  if (!pane) return ws;
  const panes = { ...ws.panes };
  for (const p of Object.values(ws.panes)) {
    const same = pane.linkGroup !== 'NONE' ? p.linkGroup === pane.linkGroup : p.paneId === paneId;
    if (same) panes[p.paneId] = { ...p, [flag]: value };
  }
  return { ...ws, panes };
}

function reconcileCompare(p: PaneConfig, symbolId: string): PaneConfig {
  const compare = p.compareSymbols.filter((s) => s !== symbolId);
  const emptied = p.compareSymbols.length > 0 && compare.length === 0;
  return {
    ...p,
    symbolId,
    compareSymbols: compare,
    scaleMode: emptied && p.scaleMode === 'PERCENTAGE' ? 'LINEAR' : p.scaleMode,
    timeframe: nearestSupportedTimeframe(symbolId, p.timeframe),
  };
}

/** Changes a pane's symbol (and its group's); says whether a link-group change should be published. */
export function setPaneSymbol(
  ws: WorkspaceState,
  paneId: string,
  symbolId: string,
): { ws: WorkspaceState; publish: boolean } {
  const pane = ws.panes[paneId];
  if (!pane || !isSymbolText(symbolId)) return { ws, publish: false };
  const linked = pane.linkGroup !== 'NONE' && pane.syncSymbol;
  const panes = { ...ws.panes };
  for (const p of Object.values(ws.panes)) {
    const follows =
      p.paneId === paneId ||
      (linked && p.linkGroup === pane.linkGroup && p.syncSymbol && p.symbolId !== symbolId);
    if (follows) panes[p.paneId] = reconcileCompare(p, symbolId);
  }
  return { ws: { ...ws, panes }, publish: linked };
}

export function setPaneTimeframe(
  ws: WorkspaceState,
  paneId: string,
  timeframe: string,
): { ws: WorkspaceState; publish: boolean } {
  const pane = ws.panes[paneId];
  if (!pane || !isTimeframeSupported(pane.symbolId, timeframe)) return { ws, publish: false };
  const linked = pane.linkGroup !== 'NONE' && pane.syncTimeframe;
  const panes = { ...ws.panes };
  for (const p of Object.values(ws.panes)) {
    const follows =
      p.paneId === paneId ||
      (linked &&
        p.linkGroup === pane.linkGroup &&
        p.syncTimeframe &&
        isTimeframeSupported(p.symbolId, timeframe));
    if (follows) panes[p.paneId] = { ...p, timeframe };
  }
  return { ws: { ...ws, panes }, publish: linked };
}

/** A "LinkGroupChanged" from another window. */
export function applyRemoteLinkGroup(
  ws: WorkspaceState,
  group: string,
  symbolId: string | null,
  timeframe: string | null,
): WorkspaceState {
  if (group === 'NONE') return ws;
  let changed = false;
  const panes = { ...ws.panes };
  for (const p of Object.values(ws.panes)) {
    if (p.linkGroup !== group) continue;
    let next = p;
    if (symbolId && isSymbolText(symbolId) && p.syncSymbol && p.symbolId !== symbolId)
      next = reconcileCompare(next, symbolId);
    if (timeframe && p.syncTimeframe && isTimeframeSupported(next.symbolId, timeframe))
      next = { ...next, timeframe };
    next = { ...next, timeframe: nearestSupportedTimeframe(next.symbolId, next.timeframe) };
    if (next.symbolId !== p.symbolId || next.timeframe !== p.timeframe) {
      panes[p.paneId] = next;
      changed = true;
    }
  }
  return changed ? { ...ws, panes } : ws;
}

export function addCompareSymbol(
  ws: WorkspaceState,
  paneId: string,
  symbolId: string,
): WorkspaceState {
  const p = ws.panes[paneId];
  if (
    !p ||
    !isSymbolText(symbolId) ||
    symbolId === p.symbolId ||
    p.compareSymbols.includes(symbolId)
  )
    return ws;
  if (p.compareSymbols.length >= MAX_COMPARE) return ws;
  return updatePane(ws, paneId, {
    compareSymbols: [...p.compareSymbols, symbolId],
    scaleMode: 'PERCENTAGE',
  });
}

export function removeCompareSymbol(
  ws: WorkspaceState,
  paneId: string,
  symbolId: string | null,
): WorkspaceState {
  const p = ws.panes[paneId];
  if (!p) return ws;
  const compare = symbolId === null ? [] : p.compareSymbols.filter((s) => s !== symbolId);
  if (compare.length === p.compareSymbols.length && symbolId !== null) return ws;
  const scaleMode = compare.length === 0 && p.scaleMode === 'PERCENTAGE' ? 'LINEAR' : p.scaleMode;
  return updatePane(ws, paneId, { compareSymbols: compare, scaleMode });
}
