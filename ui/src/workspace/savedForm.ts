// The saved form of a workspace: its JSON text, and reading it back, repairing what it can and
// refusing what it cannot.

import { isValidTimeframe } from '../market/vocabulary';
import {
  copyIndicators,
  IndicatorInstance,
  LINK_GROUPS,
  LayoutNode,
  PaneConfig,
  WorkspaceState,
  clampRatio,
  defaultPane,
  paneOrder,
} from './workspace';

export function serializeWorkspace(ws: WorkspaceState): string {
  return JSON.stringify({
    version: 1,
    root: ws.root,
    panes: ws.panes,
    activePaneId: ws.activePaneId,
  });
}

const MARKETS = new Set(['CN', 'US', 'CRYPTO']);

export function isSymbolText(v: unknown): v is string {
  if (typeof v !== 'string') return false;
  const parts = v.split(':');
  return parts.length === 3 && parts.every((p) => p.length > 0) && MARKETS.has(parts[0]);
}

const pick = <T>(v: unknown, allowed: readonly T[], fallback: T): T =>
  allowed.includes(v as T) ? (v as T) : fallback;

const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);

/** The workspace in a saved payload, or null when the payload is invalid. */
export function parseWorkspace(text: string): WorkspaceState | null {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  const obj = data as Record<string, unknown>;
  const rawPanes = obj.panes;
  if (!rawPanes || typeof rawPanes !== 'object' || Array.isArray(rawPanes)) return null;
  const panesIn = rawPanes as Record<string, unknown>;
  const seen = new Set<string>();
  const build = (n: unknown): LayoutNode | null => {
    if (!n || typeof n !== 'object') return null;
    const node = n as Record<string, unknown>;
    if (node.type === 'LEAF') {
      const id = node.paneId;
      if (typeof id !== 'string' || !id || seen.has(id) || !(id in panesIn)) return null;
      seen.add(id);
      return { type: 'LEAF', paneId: id };
    }
    if (node.type === 'SPLIT') {
      const id = node.id;
      if (typeof id !== 'string' || !id || seen.has(id)) return null;
      if (node.direction !== 'HORIZONTAL' && node.direction !== 'VERTICAL') return null;
      if (typeof node.ratio !== 'number' || !Number.isFinite(node.ratio)) return null;
      seen.add(id);
      const first = build(node.first);
      if (!first) return null;
      const second = build(node.second);
      if (!second) return null;
      return {
        type: 'SPLIT',
        id,
        direction: node.direction,
        ratio: clampRatio(node.ratio),
        first,
        second,
      };
    }
    return null;
  };
  const root = build(obj.root);
  if (!root) return null;
  const panes: Record<string, PaneConfig> = {};
  for (const id of paneOrder(root)) {
    const raw = panesIn[id];
    if (!raw || typeof raw !== 'object') return null;
    const p = raw as Record<string, unknown>;
    if (!isSymbolText(p.symbolId)) return null;
    const d = defaultPane(id, { symbolId: p.symbolId });
    panes[id] = {
      paneId: id,
      symbolId: p.symbolId,
      timeframe:
        typeof p.timeframe === 'string' && isValidTimeframe(p.timeframe) ? p.timeframe : '1m',
      adjustment: pick(p.adjustment, ['NONE', 'QFQ', 'HFQ'] as const, d.adjustment),
      scaleMode: pick(p.scaleMode, ['LINEAR', 'LOG', 'PERCENTAGE'] as const, d.scaleMode),
      scalePriceOnly: bool(p.scalePriceOnly, d.scalePriceOnly),
      candleStyle: pick(
        p.candleStyle,
        ['SOLID', 'HOLLOW', 'HEIKIN_ASHI', 'LINE', 'AREA'] as const,
        d.candleStyle,
      ),
      magnetMode: pick(p.magnetMode, ['OFF', 'WEAK', 'STRONG'] as const, d.magnetMode),
      regularHours: bool(p.regularHours, d.regularHours),
      showVolume: bool(p.showVolume, d.showVolume),
      showOverlayLabels: bool(p.showOverlayLabels, d.showOverlayLabels),
      linkGroup: pick(p.linkGroup, LINK_GROUPS, d.linkGroup),
      syncSymbol: bool(p.syncSymbol, d.syncSymbol),
      syncCrosshair: bool(p.syncCrosshair, d.syncCrosshair),
      syncTimeframe: bool(p.syncTimeframe, d.syncTimeframe),
      syncViewport: bool(p.syncViewport, d.syncViewport),
      indicators: Array.isArray(p.indicators)
        ? copyIndicators(
            p.indicators.filter(
              (i): i is IndicatorInstance =>
                !!i &&
                typeof i === 'object' &&
                typeof (i as IndicatorInstance).instanceId === 'string' &&
                typeof (i as IndicatorInstance).kind === 'string',
            ),
          ).map((i) => ({
            ...i,
            params: i.params && typeof i.params === 'object' ? i.params : {},
            visible: i.visible !== false,
            scaleBinding:
              i.scaleBinding === 'OWN_SCALE' || i.scaleBinding === 'NO_SCALE'
                ? i.scaleBinding
                : undefined,
          }))
        : d.indicators,
      compareSymbols: Array.isArray(p.compareSymbols) ? p.compareSymbols.filter(isSymbolText) : [],
    };
  }
  const order = paneOrder(root);
  const activePaneId =
    typeof obj.activePaneId === 'string' && panes[obj.activePaneId] ? obj.activePaneId : order[0];
  return { root, panes, activePaneId, maximizedPaneId: null };
}

// ---- link groups
