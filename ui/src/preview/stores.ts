// The user data of the browser preview, kept in local storage.

import type {
  IndicatorInstance,
  IndicatorTemplate,
  JournalEntry,
  WatchlistGroup,
  WorkspaceLayoutRecord,
} from '../core/types';
import { isIndicatorInstance } from '../core/records';
import { PLAN_ACCOUNT_KEY } from '../core/planAccountMirror';
import {
  postSyncEvent,
  readJson,
  withLock,
  writeJsonQuietly,
  writeJsonStrict,
} from './browserStore';

export type { IndicatorInstance, IndicatorTemplate, JournalEntry } from '../core/types';
export { isIndicatorInstance } from '../core/records';
export {
  normalizePlanAccount,
  readPlanAccount,
  writePlanAccount,
  PLAN_ACCOUNT_KEY,
} from '../core/planAccountMirror';

export const KEYS = {
  indicatorTemplates: 'nuvor.indicatorTemplates.v1',
  drawingTemplates: 'nuvor.drawingTemplates.v1',
  drawingsPrefix: 'nuvor.drawings.v1.',
  watchlists: 'nuvor.watchlists.v1',
  workspaces: 'nuvor.workspaces.v1',
  proxy: 'nuvor.network.proxy.v1',
  planAccountProfile: PLAN_ACCOUNT_KEY,
  journal: 'nuvor.tradeJournal.v2',
} as const;

// ---- watchlists

export const SEED_WATCHLISTS: readonly WatchlistGroup[] = [
  {
    id: 'wl-crypto-core',
    name: 'Crypto 主流',
    sortOrder: 0,
    symbols: [
      'CRYPTO:BINANCE:BTCUSDT',
      'CRYPTO:BINANCE:ETHUSDT',
      'CRYPTO:BINANCE:SOLUSDT',
      'CRYPTO:BINANCE:PEPEUSDT',
    ],
    updatedAtMs: 0,
  },
  {
    id: 'wl-us-tech',
    name: '美股科技',
    sortOrder: 1,
    symbols: ['US:NASDAQ:NVDA', 'US:NASDAQ:AAPL', 'US:NASDAQ:MSFT', 'US:NASDAQ:TSLA'],
    updatedAtMs: 0,
  },
  {
    id: 'wl-cn-core',
    name: 'A股核心',
    sortOrder: 2,
    symbols: ['CN:SSE:600519', 'CN:SZSE:300750'],
    updatedAtMs: 0,
  },
];

const seedCopy = () => SEED_WATCHLISTS.map((g) => ({ ...g, symbols: [...g.symbols] }));

export function readWatchlists(): WatchlistGroup[] {
  const stored = readJson(KEYS.watchlists);
  if (!Array.isArray(stored)) return seedCopy();
  const groups = (stored as WatchlistGroup[]).filter((g) => !(g && g.id === 'wl-stress-200'));
  return groups.length === 0 ? seedCopy() : groups;
}

async function changeWatchlists<T>(
  sourceWindowId: string | undefined,
  change: (groups: WatchlistGroup[]) => T,
): Promise<T> {
  return withLock(KEYS.watchlists, () => {
    const groups = readWatchlists();
    const result = change(groups);
    writeJsonStrict(KEYS.watchlists, groups);
    postSyncEvent({ type: 'WatchlistUpdated', sourceWindowId: sourceWindowId ?? '' });
    return result;
  });
}

export const watchlists = {
  list: async () => readWatchlists(),
  save: (group: WatchlistGroup, sourceWindowId?: string) =>
    changeWatchlists(sourceWindowId, (groups) => {
      const at = groups.findIndex((g) => g.id === group.id);
      if (at >= 0) groups[at] = group;
      else groups.push(group);
      return group;
    }),
  rename: (groupId: string, name: string, sourceWindowId?: string) =>
    changeWatchlists(sourceWindowId, (groups) => {
      const group = groups.find((g) => g.id === groupId);
      if (group) {
        group.name = name;
        group.updatedAtMs = Date.now();
      }
      return null;
    }),
  remove: (groupId: string, sourceWindowId?: string) =>
    changeWatchlists(sourceWindowId, (groups) => {
      const at = groups.findIndex((g) => g.id === groupId);
      if (at >= 0) groups.splice(at, 1);
      return null;
    }),
  setSymbols: (groupId: string, symbols: string[], sourceWindowId?: string) =>
    changeWatchlists(sourceWindowId, (groups) => {
      const group = groups.find((g) => g.id === groupId);
      if (group) {
        group.symbols = [...symbols];
        group.updatedAtMs = Date.now();
      }
      return null;
    }),
};

// ---- indicator templates

function readTemplates(): IndicatorTemplate[] {
  const stored = readJson(KEYS.indicatorTemplates);
  return Array.isArray(stored) ? (stored as IndicatorTemplate[]) : [];
}

export const indicatorTemplates = {
  list: async (): Promise<IndicatorTemplate[]> =>
    readTemplates()
      .filter(
        (t) =>
          t && typeof t.id === 'string' && typeof t.name === 'string' && Array.isArray(t.items),
      )
      .map((t) => ({
        id: t.id,
        name: t.name,
        items: t.items.filter(isIndicatorInstance),
        updatedAtMs: typeof t.updatedAtMs === 'number' ? t.updatedAtMs : 0,
      })),
  save: async (
    id: string,
    name: string,
    items: IndicatorInstance[],
  ): Promise<IndicatorTemplate> => {
    const entry = { id, name: name.trim(), items, updatedAtMs: Date.now() };
    writeJsonQuietly(KEYS.indicatorTemplates, [
      entry,
      ...readTemplates().filter((t) => t?.id !== id),
    ]);
    return entry;
  },
  remove: async (id: string): Promise<void> => {
    writeJsonQuietly(
      KEYS.indicatorTemplates,
      readTemplates().filter((t) => t?.id !== id),
    );
  },
};

// ---- drawing templates

/** A drawing template as the core lists it: the empty name is the kind's default. */
interface DrawingTemplateRecord {
  kind: string;
  name: string;
  payloadJson: string;
  updatedAtMs: number;
}

function readDrawingTemplates(): DrawingTemplateRecord[] {
  const stored = readJson(KEYS.drawingTemplates);
  return Array.isArray(stored)
    ? (stored as DrawingTemplateRecord[]).filter(
        (t) =>
          t &&
          typeof t.kind === 'string' &&
          typeof t.name === 'string' &&
          typeof t.payloadJson === 'string',
      )
    : [];
}

const byKindAndName = (a: DrawingTemplateRecord, b: DrawingTemplateRecord) =>
  a.kind < b.kind ? -1 : a.kind > b.kind ? 1 : a.name < b.name ? -1 : a.name > b.name ? 1 : 0;

/** Drawing templates as the core keeps them: one per kind and name, listed by kind, then name. */
export const drawingTemplates = {
  list: async (): Promise<DrawingTemplateRecord[]> => readDrawingTemplates().sort(byKindAndName),
  save: async (kind: string, name: string, payloadJson: string): Promise<null> => {
    const entry = { kind: kind.trim(), name, payloadJson, updatedAtMs: Date.now() };
    const others = readDrawingTemplates().filter(
      (t) => !(t.kind === entry.kind && t.name === name),
    );
    writeJsonStrict(KEYS.drawingTemplates, [...others, entry]);
    return null;
  },
  /** Also when there is no such template. */
  remove: async (kind: string, name: string): Promise<null> => {
    const all = readDrawingTemplates();
    const kept = all.filter((t) => !(t.kind === kind.trim() && t.name === name));
    if (kept.length !== all.length) writeJsonStrict(KEYS.drawingTemplates, kept);
    return null;
  },
};

// ---- workspace layouts

function readLayouts(): WorkspaceLayoutRecord[] {
  const stored = readJson(KEYS.workspaces);
  return Array.isArray(stored) ? (stored as WorkspaceLayoutRecord[]) : [];
}

export const workspaceLayouts = {
  list: async () => readLayouts(),
  save: async (layout: WorkspaceLayoutRecord): Promise<WorkspaceLayoutRecord> => {
    let layouts = readLayouts();
    if (layout.isActive) layouts = layouts.map((l) => ({ ...l, isActive: false }));
    const at = layouts.findIndex((l) => l.id === layout.id);
    if (at >= 0) layouts[at] = layout;
    else layouts.unshift(layout);
    writeJsonQuietly(KEYS.workspaces, layouts);
    return layout;
  },
  setActive: async (layoutId: string): Promise<void> => {
    const now = Date.now();
    writeJsonQuietly(
      KEYS.workspaces,
      readLayouts().map((l) =>
        l.id === layoutId ? { ...l, isActive: true, updatedAtMs: now } : { ...l, isActive: false },
      ),
    );
  },
  remove: async (layoutId: string): Promise<void> => {
    writeJsonQuietly(
      KEYS.workspaces,
      readLayouts().filter((l) => l.id !== layoutId),
    );
  },
};

// ---- network proxy

export const networkProxy = {
  get: async (): Promise<string | null> => {
    try {
      return localStorage.getItem(KEYS.proxy);
    } catch {
      return null;
    }
  },
  set: async (proxyUrl: string | null): Promise<string | null> => {
    const value = (proxyUrl ?? '').trim();
    try {
      if (value === '') localStorage.removeItem(KEYS.proxy);
      else localStorage.setItem(KEYS.proxy, value);
      return localStorage.getItem(KEYS.proxy);
    } catch {
      return null;
    }
  },
};

// ---- plan account profile

// ---- journal

const JOURNAL_LIMIT = 300;

function readJournal(): JournalEntry[] {
  const stored = readJson(KEYS.journal);
  return Array.isArray(stored) ? (stored as JournalEntry[]) : [];
}

export const journal = {
  list: async (limit = 200) => readJournal().slice(0, limit),
  upsert: async (entry: JournalEntry): Promise<JournalEntry> => {
    const stamped = { ...entry, updatedAtMs: Date.now() };
    const entries = [stamped, ...readJournal().filter((e) => e.id !== entry.id)];
    entries.sort((a, b) => b.openedAtMs - a.openedAtMs);
    writeJsonQuietly(KEYS.journal, entries.slice(0, JOURNAL_LIMIT));
    return stamped;
  },
  remove: async (id: string): Promise<void> => {
    writeJsonQuietly(
      KEYS.journal,
      readJournal()
        .filter((e) => e.id !== id)
        .slice(0, JOURNAL_LIMIT),
    );
  },
};
