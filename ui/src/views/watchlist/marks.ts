// The marks the user puts on watchlist rows, kept in browser storage: a colour flag per
// symbol (every group) and section headers per group. Values that do not read as either are
// dropped on load; a storage that refuses a write changes nothing but the view.

export const FLAGS = ['RED', 'YELLOW', 'GREEN', 'BLUE'] as const;
export type Flag = (typeof FLAGS)[number];

export const FLAG_COLORS: Record<Flag, string> = {
  RED: '#ef4444',
  YELLOW: '#f59e0b',
  GREEN: '#22c55e',
  BLUE: '#38bdf8',
};

export const FLAGS_KEY = 'nuvor.watchlist.flags.v1';
export const SECTIONS_KEY = 'nuvor.watchlist.sections.v1';

export type Flags = Record<string, Flag>;
/** Group id → symbol → header text. */
export type Sections = Record<string, Record<string, string>>;

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

function read(storage: Pick<Storage, 'getItem'> | null, key: string): unknown {
  try {
    const text = storage?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function write(storage: Pick<Storage, 'setItem'> | null, key: string, value: unknown): void {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    /* a full or refused storage keeps the marks of this view only */
  }
}

export function readFlags(storage: Pick<Storage, 'getItem'> | null): Flags {
  const raw = read(storage, FLAGS_KEY);
  const out: Flags = {};
  if (!isObject(raw)) return out;
  for (const [symbol, flag] of Object.entries(raw))
    if ((FLAGS as readonly unknown[]).includes(flag)) out[symbol] = flag as Flag;
  return out;
}

export function readSections(storage: Pick<Storage, 'getItem'> | null): Sections {
  const raw = read(storage, SECTIONS_KEY);
  const out: Sections = {};
  if (!isObject(raw)) return out;
  for (const [group, headers] of Object.entries(raw)) {
    if (!isObject(headers)) continue;
    const kept: Record<string, string> = {};
    for (const [symbol, text] of Object.entries(headers))
      if (typeof text === 'string' && text.trim()) kept[symbol] = text.trim();
    if (Object.keys(kept).length > 0) out[group] = kept;
  }
  return out;
}

export const writeFlags = (storage: Pick<Storage, 'setItem'> | null, flags: Flags) =>
  write(storage, FLAGS_KEY, flags);
export const writeSections = (storage: Pick<Storage, 'setItem'> | null, sections: Sections) =>
  write(storage, SECTIONS_KEY, sections);

/** none → red → yellow → green → blue → none. */
export function nextFlag(flag: Flag | undefined): Flag | undefined {
  if (!flag) return FLAGS[0];
  const i = FLAGS.indexOf(flag);
  return i + 1 < FLAGS.length ? FLAGS[i + 1] : undefined;
}

/** The flags with `symbol` set to `flag` (removed when undefined). */
export function withFlag(flags: Flags, symbol: string, flag: Flag | undefined): Flags {
  const next = { ...flags };
  if (flag) next[symbol] = flag;
  else delete next[symbol];
  return next;
}

/** The sections with the header above `symbol` in `group` set (an empty text removes it). */
export function withSection(
  sections: Sections,
  group: string,
  symbol: string,
  text: string,
): Sections {
  const headers = { ...(sections[group] ?? {}) };
  const trimmed = text.trim();
  if (trimmed) headers[symbol] = trimmed;
  else delete headers[symbol];
  const next = { ...sections };
  if (Object.keys(headers).length > 0) next[group] = headers;
  else delete next[group];
  return next;
}

/** The browser's local storage, or null where there is none or it cannot be reached. */
export function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
