// Workspaces: a binary split tree of chart panes with per-pane settings, the grid
// presets, split, close, resize and maximise. The saved form (savedForm.ts) and what link groups
// and sync flags do (paneSync.ts) live beside it.
// Every operation takes a state and returns the next one (the same object when it cannot apply).

import { nearestSupportedTimeframe } from '../core/capabilities';

export type Direction = 'HORIZONTAL' | 'VERTICAL';

export type LayoutNode =
  | { type: 'LEAF'; paneId: string }
  | {
      type: 'SPLIT';
      id: string;
      direction: Direction;
      ratio: number;
      first: LayoutNode;
      second: LayoutNode;
    };

export type LinkGroup = 'NONE' | 'RED' | 'BLUE' | 'GREEN' | 'YELLOW' | 'PURPLE';

export const LINK_GROUPS: readonly LinkGroup[] = [
  'NONE',
  'RED',
  'BLUE',
  'GREEN',
  'YELLOW',
  'PURPLE',
];

export const LINK_GROUP_STYLE: Record<
  LinkGroup,
  { en: string; zh: string; color: string; background: string }
> = {
  NONE: { en: 'Off', zh: '独立', color: '#64748b', background: 'rgba(100, 116, 139, 0.16)' },
  RED: { en: 'Red', zh: '红组', color: '#f43f5e', background: 'rgba(244, 63, 94, 0.22)' },
  BLUE: { en: 'Blue', zh: '蓝组', color: '#38bdf8', background: 'rgba(56, 189, 248, 0.22)' },
  GREEN: { en: 'Green', zh: '绿组', color: '#22c55e', background: 'rgba(34, 197, 94, 0.22)' },
  YELLOW: { en: 'Yellow', zh: '黄组', color: '#f59e0b', background: 'rgba(245, 158, 11, 0.22)' },
  PURPLE: { en: 'Purple', zh: '紫组', color: '#a855f7', background: 'rgba(168, 85, 247, 0.22)' },
};

export type Adjustment = 'NONE' | 'QFQ' | 'HFQ';

export type PaneScaleMode = 'LINEAR' | 'LOG' | 'PERCENTAGE';

export type PaneCandleStyle = 'SOLID' | 'HOLLOW' | 'HEIKIN_ASHI' | 'LINE' | 'AREA';

export type PaneMagnetMode = 'OFF' | 'WEAK' | 'STRONG';

export interface IndicatorInstance {
  instanceId: string;
  kind: string;
  params: Record<string, unknown>;
  visible: boolean;
  /** Colours by output key. */
  colors?: Record<string, string>;
  /** Line widths by output key. */
  lineWidths?: Record<string, number>;
  /** Main-pane indicators only: absent (the main scale), "OWN_SCALE" or "NO_SCALE". */
  scaleBinding?: 'OWN_SCALE' | 'NO_SCALE';
  /** False hides the on-chart name labels. */
  showLabels?: boolean;
  [key: string]: unknown;
}

export interface PaneConfig {
  paneId: string;
  symbolId: string;
  timeframe: string;
  adjustment: Adjustment;
  scaleMode: PaneScaleMode;
  scalePriceOnly: boolean;
  candleStyle: PaneCandleStyle;
  magnetMode: PaneMagnetMode;
  regularHours: boolean;
  showVolume: boolean;
  showOverlayLabels: boolean;
  linkGroup: LinkGroup;
  syncSymbol: boolean;
  syncCrosshair: boolean;
  syncTimeframe: boolean;
  syncViewport: boolean;
  indicators: IndicatorInstance[];
  compareSymbols: string[];
}

export interface WorkspaceState {
  root: LayoutNode;
  panes: Record<string, PaneConfig>;
  activePaneId: string;
  maximizedPaneId: string | null;
}

export const DEFAULT_SYMBOL = 'CRYPTO:BINANCE:BTCUSDT';

export const MAX_PANES = 12;

export const MAX_COMPARE = 4;

export function defaultIndicators(): IndicatorInstance[] {
  return [
    {
      instanceId: 'ema-20-default',
      kind: 'EMA',
      params: { period: 20, source: 'close' },
      colors: { value: '#38bdf8' },
      visible: true,
    },
    {
      instanceId: 'ema-50-default',
      kind: 'EMA',
      params: { period: 50, source: 'close' },
      colors: { value: '#f59e0b' },
      visible: true,
    },
    {
      instanceId: 'macd-default',
      kind: 'MACD',
      params: { fast: 12, slow: 26, signal: 9, source: 'close' },
      visible: true,
    },
    {
      instanceId: 'rsi-default',
      kind: 'RSI',
      params: { period: 14, source: 'close' },
      visible: true,
    },
  ];
}

export const copyIndicators = (list: IndicatorInstance[]): IndicatorInstance[] =>
  JSON.parse(JSON.stringify(list)) as IndicatorInstance[];

export function defaultPane(paneId: string, over: Partial<PaneConfig> = {}): PaneConfig {
  const pane: PaneConfig = {
    paneId,
    symbolId: DEFAULT_SYMBOL,
    timeframe: '1m',
    adjustment: 'QFQ',
    scaleMode: 'LINEAR',
    scalePriceOnly: true,
    candleStyle: 'SOLID',
    magnetMode: 'WEAK',
    regularHours: false,
    showVolume: true,
    showOverlayLabels: true,
    linkGroup: 'BLUE',
    syncSymbol: true,
    syncCrosshair: true,
    syncTimeframe: false,
    syncViewport: false,
    indicators: defaultIndicators(),
    compareSymbols: [],
    ...over,
  };
  pane.timeframe = nearestSupportedTimeframe(pane.symbolId, pane.timeframe);
  return pane;
}

let counter = 0;

/** A fresh pane or split id not used in the workspace. */
export function newId(
  prefix: 'pane' | 'split',
  used: (id: string) => boolean,
  now = Date.now(),
): string {
  for (let i = 0; i < 64; i += 1) {
    counter += 1;
    const rand = Math.floor(Math.random() * 36 ** 4)
      .toString(36)
      .padStart(4, '0');
    const id = `${prefix}-${now.toString(36).slice(-4)}-${rand}-${counter}`;
    if (!used(id)) return id;
  }
  counter += 1;
  return `${prefix}-${now}-${counter}`;
}

export function nodeIds(node: LayoutNode, out = new Set<string>()): Set<string> {
  if (node.type === 'LEAF') out.add(node.paneId);
  else {
    out.add(node.id);
    nodeIds(node.first, out);
    nodeIds(node.second, out);
  }
  return out;
}

const usedIn = (ws: WorkspaceState | null, extra: Set<string> = new Set()) => {
  const ids = ws ? nodeIds(ws.root) : new Set<string>();
  return (id: string) => ids.has(id) || extra.has(id) || (ws ? id in ws.panes : false);
};

/** Pane ids depth first, `first` before `second`. */
export function paneOrder(node: LayoutNode): string[] {
  return node.type === 'LEAF'
    ? [node.paneId]
    : [...paneOrder(node.first), ...paneOrder(node.second)];
}

export function defaultWorkspace(over: Partial<PaneConfig> = {}): WorkspaceState {
  const id = newId('pane', () => false);
  return {
    root: { type: 'LEAF', paneId: id },
    panes: { [id]: defaultPane(id, over) },
    activePaneId: id,
    maximizedPaneId: null,
  };
}

export const clampRatio = (r: number) => Math.min(0.85, Math.max(0.15, r));

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Divider {
  splitId: string;
  direction: Direction;
  container: Rect;
  position: number;
}

/** Pane rectangles in the unit square and the dividers between them. */
export function paneRects(ws: WorkspaceState): {
  rects: Record<string, Rect>;
  dividers: Divider[];
} {
  const rects: Record<string, Rect> = {};
  const dividers: Divider[] = [];
  const max = ws.maximizedPaneId && ws.panes[ws.maximizedPaneId] ? ws.maximizedPaneId : null;
  const walk = (n: LayoutNode, r: Rect) => {
    if (n.type === 'LEAF') {
      rects[n.paneId] = max
        ? n.paneId === max
          ? { x: 0, y: 0, w: 1, h: 1 }
          : { x: 0, y: 0, w: 0, h: 0 }
        : r;
      return;
    }
    const k = clampRatio(n.ratio);
    if (n.direction === 'HORIZONTAL') {
      walk(n.first, { x: r.x, y: r.y, w: r.w * k, h: r.h });
      walk(n.second, { x: r.x + r.w * k, y: r.y, w: r.w * (1 - k), h: r.h });
      if (!max)
        dividers.push({
          splitId: n.id,
          direction: n.direction,
          container: r,
          position: r.x + r.w * k,
        });
    } else {
      walk(n.first, { x: r.x, y: r.y, w: r.w, h: r.h * k });
      walk(n.second, { x: r.x, y: r.y + r.h * k, w: r.w, h: r.h * (1 - k) });
      if (!max)
        dividers.push({
          splitId: n.id,
          direction: n.direction,
          container: r,
          position: r.y + r.h * k,
        });
    }
  };
  walk(ws.root, { x: 0, y: 0, w: 1, h: 1 });
  return { rects, dividers };
}

export const NEXT_LOWER: Record<string, string> = {
  '1d': '1h',
  '4h': '1h',
  '1h': '15m',
  '15m': '5m',
  '5m': '1m',
  '1m': '15m',
};

export const nextLowerTimeframe = (tf: string) => NEXT_LOWER[tf] ?? '15m';

export type GridPreset = '1' | '2H' | '2V' | '4' | '6' | '8';

// Their labels are the dictionary texts "settings.preset1" to "settings.preset8".
export const GRID_PRESETS: ReadonlyArray<{
  id: GridPreset;
  cols: number;
  rows: number;
  keys: string;
}> = [
  { id: '1', cols: 1, rows: 1, keys: '⌘1' },
  { id: '2H', cols: 2, rows: 1, keys: '⌘2' },
  { id: '2V', cols: 1, rows: 2, keys: '⌘⇧2' },
  { id: '4', cols: 2, rows: 2, keys: '⌘4' },
  { id: '6', cols: 3, rows: 2, keys: '⌘6' },
  { id: '8', cols: 4, rows: 2, keys: '⌘8' },
];

const PRESET_TIMEFRAMES = ['15m', '1h', '5m', '4h', '1d', '1m', '30m', '2h'];

const PRESET_SYMBOLS = [
  'CRYPTO:BINANCE:BTCUSDT',
  'CRYPTO:BINANCE:ETHUSDT',
  'US:NASDAQ:NVDA',
  'CN:SSE:600519',
  'CRYPTO:BINANCE:SOLUSDT',
  'US:NASDAQ:AAPL',
  'CN:SZSE:300750',
  'CRYPTO:BINANCE:PEPEUSDT',
];

export function applyPreset(ws: WorkspaceState, presetId: GridPreset): WorkspaceState {
  const preset = GRID_PRESETS.find((p) => p.id === presetId);
  if (!preset) return ws;
  const n = preset.cols * preset.rows;
  const active = ws.panes[ws.activePaneId] ?? ws.panes[paneOrder(ws.root)[0]];
  const reuse = presetId === '1' ? [active.paneId] : paneOrder(ws.root);
  const panes: Record<string, PaneConfig> = {};
  const cells: string[] = [];
  const fresh = new Set<string>();
  for (let i = 0; i < n; i += 1) {
    if (i < reuse.length) {
      panes[reuse[i]] = ws.panes[reuse[i]];
      cells.push(reuse[i]);
    }
  }
  for (let i = cells.length; i < n; i += 1) {
    const used = new Set(Object.values(panes).map((p) => p.timeframe));
    let tf: string;
    if (i === 0) tf = active.timeframe;
    else if (n === 2) tf = nextLowerTimeframe(active.timeframe);
    else tf = PRESET_TIMEFRAMES.find((t) => !used.has(t)) ?? PRESET_TIMEFRAMES[i % 8];
    const follow = (active.linkGroup !== 'NONE' && active.syncSymbol) || i === 0;
    const symbolId = follow ? active.symbolId : PRESET_SYMBOLS[i % 8];
    const id = newId('pane', usedIn(ws, fresh));
    fresh.add(id);
    panes[id] = defaultPane(id, {
      symbolId,
      timeframe: tf,
      scalePriceOnly: active.scalePriceOnly,
      showOverlayLabels: active.showOverlayLabels,
      linkGroup: active.linkGroup,
      syncSymbol: active.syncSymbol,
      syncCrosshair: active.syncCrosshair,
      syncTimeframe: active.syncTimeframe,
      syncViewport: active.syncViewport,
      magnetMode: active.magnetMode,
      indicators: n >= 4 ? [defaultIndicators()[0]] : copyIndicators(active.indicators),
    });
    cells.push(id);
  }
  const chain = (nodes: LayoutNode[], direction: Direction): LayoutNode => {
    if (nodes.length === 1) return nodes[0];
    const id = newId('split', usedIn(ws, fresh));
    fresh.add(id);
    return {
      type: 'SPLIT',
      id,
      direction,
      ratio: 1 / nodes.length,
      first: nodes[0],
      second: chain(nodes.slice(1), direction),
    };
  };
  const rows: LayoutNode[] = [];
  for (let r = 0; r < preset.rows; r += 1) {
    const row = cells
      .slice(r * preset.cols, (r + 1) * preset.cols)
      .map((paneId) => ({ type: 'LEAF' as const, paneId }));
    rows.push(chain(row, 'HORIZONTAL'));
  }
  return {
    root: chain(rows, 'VERTICAL'),
    panes,
    activePaneId: panes[ws.activePaneId] ? ws.activePaneId : cells[0],
    maximizedPaneId: null,
  };
}

function replaceNode(
  node: LayoutNode,
  match: (n: LayoutNode) => boolean,
  make: (n: LayoutNode) => LayoutNode,
): LayoutNode {
  if (match(node)) return make(node);
  if (node.type === 'LEAF') return node;
  return {
    ...node,
    first: replaceNode(node.first, match, make),
    second: replaceNode(node.second, match, make),
  };
}

export function splitPane(
  ws: WorkspaceState,
  paneId: string,
  direction: Direction,
): WorkspaceState {
  const old = ws.panes[paneId];
  if (!old || Object.keys(ws.panes).length >= MAX_PANES) return ws;
  const id = newId('pane', usedIn(ws));
  const splitId = newId('split', usedIn(ws, new Set([id])));
  const pane: PaneConfig = {
    ...old,
    paneId: id,
    indicators: copyIndicators(old.indicators),
    compareSymbols: [...old.compareSymbols],
    timeframe: nextLowerTimeframe(old.timeframe),
  };
  const root = replaceNode(
    ws.root,
    (n) => n.type === 'LEAF' && n.paneId === paneId,
    (n) => ({
      type: 'SPLIT',
      id: splitId,
      direction,
      ratio: 0.5,
      first: n,
      second: { type: 'LEAF', paneId: id },
    }),
  );
  return { root, panes: { ...ws.panes, [id]: pane }, activePaneId: id, maximizedPaneId: null };
}

export function closePane(ws: WorkspaceState, paneId: string): WorkspaceState {
  if (!ws.panes[paneId] || Object.keys(ws.panes).length <= 1) return ws;
  const drop = (n: LayoutNode): LayoutNode | null => {
    if (n.type === 'LEAF') return n.paneId === paneId ? null : n;
    const a = drop(n.first);
    const b = drop(n.second);
    if (!a) return b;
    if (!b) return a;
    return a === n.first && b === n.second ? n : { ...n, first: a, second: b };
  };
  const root = drop(ws.root)!;
  const panes = { ...ws.panes };
  delete panes[paneId];
  const order = paneOrder(root);
  const activePaneId =
    ws.activePaneId === paneId || !panes[ws.activePaneId] ? order[0] : ws.activePaneId;
  const maximizedPaneId =
    ws.maximizedPaneId === paneId || order.length === 1 || !panes[ws.maximizedPaneId ?? '']
      ? null
      : ws.maximizedPaneId;
  return { root, panes, activePaneId, maximizedPaneId };
}

export function resizeSplit(ws: WorkspaceState, splitId: string, ratio: number): WorkspaceState {
  if (!Number.isFinite(ratio)) return ws;
  const r = clampRatio(ratio);
  let changed = false;
  const root = replaceNode(
    ws.root,
    (n) => n.type === 'SPLIT' && n.id === splitId,
    (n) => {
      if (n.type !== 'SPLIT' || Math.abs(n.ratio - r) <= 0.0001) return n;
      changed = true;
      return { ...n, ratio: r };
    },
  );
  return changed ? { ...ws, root } : ws;
}

export function toggleMaximize(ws: WorkspaceState, paneId: string): WorkspaceState {
  if (!ws.panes[paneId]) return ws;
  if (Object.keys(ws.panes).length === 1)
    return ws.maximizedPaneId ? { ...ws, maximizedPaneId: null } : ws;
  return {
    ...ws,
    activePaneId: paneId,
    maximizedPaneId: ws.maximizedPaneId === paneId ? null : paneId,
  };
}

export function setMagnetMode(ws: WorkspaceState, mode: PaneMagnetMode): WorkspaceState {
  const panes: Record<string, PaneConfig> = {};
  for (const [id, p] of Object.entries(ws.panes)) panes[id] = { ...p, magnetMode: mode };
  return { ...ws, panes };
}

export function updatePane(
  ws: WorkspaceState,
  paneId: string,
  change: Partial<PaneConfig>,
): WorkspaceState {
  const p = ws.panes[paneId];
  if (!p) return ws;
  return { ...ws, panes: { ...ws.panes, [paneId]: { ...p, ...change } } };
}

// ---- the saved form

/** Moves every pane whose timeframe is not supported for its symbol to a supported one. */
export function moveToSupported(ws: WorkspaceState): WorkspaceState {
  let changed = false;
  const panes = { ...ws.panes };
  for (const p of Object.values(ws.panes)) {
    const tf = nearestSupportedTimeframe(p.symbolId, p.timeframe);
    if (tf !== p.timeframe) {
      panes[p.paneId] = { ...p, timeframe: tf };
      changed = true;
    }
  }
  return changed ? { ...ws, panes } : ws;
}

export { isSymbolText, parseWorkspace, serializeWorkspace } from './savedForm';
export {
  addCompareSymbol,
  applyRemoteLinkGroup,
  joinLinkGroup,
  removeCompareSymbol,
  setPaneSymbol,
  setPaneTimeframe,
  setSyncFlag,
  type SyncFlag,
} from './paneSync';
