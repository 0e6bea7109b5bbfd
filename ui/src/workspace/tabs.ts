// Workspace tabs and their storage, the pinned timeframes and the quick timeframe entry.

import {
  isValidTimeframe,
  normalizeCustomTimeframe,
  timeframeDurationMs,
  type TimeframeUnit,
} from '../market/vocabulary';
import {
  defaultWorkspace,
  paneOrder,
  parseWorkspace,
  serializeWorkspace,
  type PaneConfig,
  type WorkspaceState,
} from './workspace';

export interface WorkspaceTab {
  id: string;
  customTitle?: string;
  activeLayoutId: string | null;
  isNewTab?: boolean;
  workspace: WorkspaceState;
}

export interface TabSet {
  tabs: WorkspaceTab[];
  activeTabId: string;
}

export const TABS_KEY = 'nuvor.workspace.tabs.v1';
export const TIMEFRAMES_KEY = 'nuvor.timeframes.v1';
export const TABS_SAVE_DELAY_MS = 350;
export const AUTOSAVE_DELAY_MS = 900;
export const AUTOSAVE_ID = '__session_autosave__';
export const AUTOSAVE_NAME = 'Session Autosave';

export function newTabId(now = Date.now()): string {
  const rand = Array.from({ length: 3 }, () => Math.floor(Math.random() * 36).toString(36)).join(
    '',
  );
  return `tab-${now.toString(36)}-${rand}`;
}

export function freshTabSet(workspace: WorkspaceState = defaultWorkspace()): TabSet {
  return { tabs: [{ id: 'tab-1', activeLayoutId: null, workspace }], activeTabId: 'tab-1' };
}

/** The tab a set shows: its active one, else its first. */
export function activeTabOf(set: TabSet): WorkspaceTab {
  return set.tabs.find((x) => x.id === set.activeTabId) ?? set.tabs[0];
}

/** The pane a workspace acts on: its active one, else the first in layout order. */
export function activePaneOf(ws: WorkspaceState): PaneConfig {
  return ws.panes[ws.activePaneId] ?? ws.panes[paneOrder(ws.root)[0]];
}

/** The stored tab set, or null when nothing usable is stored. */
export function readTabSet(text: string | null): TabSet | null {
  if (!text) return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (!data || typeof data !== 'object') return null;
  const obj = data as Record<string, unknown>;
  if (!Array.isArray(obj.tabs)) return null;
  const tabs: WorkspaceTab[] = [];
  for (const raw of obj.tabs) {
    if (!raw || typeof raw !== 'object') continue;
    const t = raw as Record<string, unknown>;
    if (typeof t.id !== 'string' || typeof t.payloadJson !== 'string') continue;
    const workspace = parseWorkspace(t.payloadJson);
    if (!workspace) continue;
    tabs.push({
      id: t.id,
      customTitle: typeof t.customTitle === 'string' ? t.customTitle : undefined,
      activeLayoutId: typeof t.activeLayoutId === 'string' ? t.activeLayoutId : null,
      isNewTab: t.isNewTab === true ? true : undefined,
      workspace,
    });
  }
  if (tabs.length === 0) return null;
  const active =
    typeof obj.activeTabId === 'string' && tabs.some((t) => t.id === obj.activeTabId)
      ? obj.activeTabId
      : tabs[0].id;
  return { tabs, activeTabId: active };
}

export function writeTabSet(set: TabSet): string {
  return JSON.stringify({
    activeTabId: set.activeTabId,
    tabs: set.tabs.map((t) => ({
      id: t.id,
      customTitle: t.customTitle,
      activeLayoutId: t.activeLayoutId,
      isNewTab: t.isNewTab,
      payloadJson: serializeWorkspace(t.workspace),
    })),
  });
}

/** The tab at the same index becomes active (the last one when the closed tab was last). */
export function closeTab(set: TabSet, id: string): TabSet {
  if (set.tabs.length <= 1) return set;
  const at = set.tabs.findIndex((t) => t.id === id);
  if (at < 0) return set;
  const tabs = set.tabs.filter((t) => t.id !== id);
  const activeTabId =
    set.activeTabId === id ? tabs[Math.min(at, tabs.length - 1)].id : set.activeTabId;
  return { tabs, activeTabId };
}

export function moveTab(set: TabSet, id: string, delta: -1 | 1): TabSet {
  const at = set.tabs.findIndex((t) => t.id === id);
  const to = at + delta;
  if (at < 0 || to < 0 || to >= set.tabs.length) return set;
  const tabs = [...set.tabs];
  [tabs[at], tabs[to]] = [tabs[to], tabs[at]];
  return { ...set, tabs };
}

// ---- pinned and custom timeframes

export const DEFAULT_PINNED = ['1m', '5m', '15m', '1h', '4h', '1d'];

export interface TimeframePrefs {
  pinned: string[];
  custom: string[];
}

export const byDuration = (a: string, b: string) => timeframeDurationMs(a) - timeframeDurationMs(b);

export function readTimeframePrefs(text: string | null): TimeframePrefs {
  let data: Record<string, unknown> = {};
  try {
    const parsed = text ? JSON.parse(text) : null;
    if (parsed && typeof parsed === 'object') data = parsed as Record<string, unknown>;
  } catch {
    // defaults
  }
  const list = (v: unknown) =>
    Array.isArray(v)
      ? v.filter((x): x is string => typeof x === 'string' && isValidTimeframe(x))
      : [];
  const pinned = list(data.pinned);
  return {
    pinned: pinned.length ? [...new Set(pinned)].sort(byDuration) : [...DEFAULT_PINNED],
    custom: list(data.custom),
  };
}

// ---- quick timeframe entry

/** The timeframe typed as a short text ("60", "15", "2d", "h", "1mo"), or null. */
export function parseQuickTimeframe(buffer: string): string | null {
  const text = buffer.trim();
  if (text === 'M' || text === '1M') return '1M';
  const lower = text.toLowerCase();
  if (lower === 'mo' || lower === '1mo') return '1M';
  if (lower === 'h' || lower === 'd' || lower === 'w') return `1${lower}`;
  if (/^\d{1,3}$/.test(text)) return normalizeCustomTimeframe(Number(text), 'm');
  const m = /^(\d{1,3})(mo|[smhdwM])$/i.exec(text);
  if (!m) return null;
  const count = Number(m[1]);
  if (count < 1 || count > 999) return null;
  let unit: TimeframeUnit;
  if (m[2].toLowerCase() === 'mo' || m[2] === 'M') unit = 'M';
  else unit = m[2].toLowerCase() as TimeframeUnit;
  return normalizeCustomTimeframe(count, unit);
}
