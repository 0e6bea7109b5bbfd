// The window's shortcut table: the key handler matches keys against it and the shortcuts
// dialog lists it, so the two never disagree.

import { GRID_PRESETS, type GridPreset } from '../../workspace/workspace';
import { presetTextKey } from '../common/PresetButtons';

export type ShortcutAction =
  | { kind: 'search' }
  | { kind: 'letterSearch' }
  | { kind: 'newTab' }
  | { kind: 'quickTimeframe' }
  | { kind: 'replayStep' }
  | { kind: 'snapshot' }
  | { kind: 'escape' }
  | { kind: 'shortcuts' }
  | { kind: 'preset'; preset: GridPreset }
  | { kind: 'maximize' }
  | { kind: 'cyclePane' }
  | { kind: 'drawing' }
  | { kind: 'watchlist' }
  | { kind: 'watchlistStep' };

export interface Shortcut {
  /** The keys as a Mac writes them; `keyLabel` gives this platform's form. */
  keys: string;
  /** The dictionary group the dialog lists it under. */
  column: 'shortcuts.nav' | 'shortcuts.draw' | 'shortcuts.layout';
  /** Dictionary key of its description. */
  textKey: string;
  action: ShortcutAction;
  /**
   * Whether a key event is this shortcut. Rows without one (letters, digits, arrows, Escape)
   * are read by the handler's own state: the quick timeframe buffer, replay, open menus.
   */
  match?: (e: KeyboardEvent) => boolean;
}

const cmd = (e: KeyboardEvent) => e.metaKey || e.ctrlKey;
// The digit row by its physical key, so ⌘⇧2 is found whatever "@" or '"' the layout types.
const digit = (e: KeyboardEvent) => (e.code.startsWith('Digit') ? e.code.slice(5) : e.key);

const presetRow = (id: GridPreset, keys: string): Shortcut => {
  const [, number] = /(\d)$/.exec(keys) ?? [];
  const shifted = keys.includes('⇧');
  return {
    keys,
    column: 'shortcuts.layout',
    textKey: presetTextKey(id),
    action: { kind: 'preset', preset: id },
    match: (e) => cmd(e) && e.shiftKey === shifted && digit(e) === number,
  };
};

export const SHORTCUTS: readonly Shortcut[] = [
  {
    keys: '⌘K',
    column: 'shortcuts.nav',
    textKey: 'shell.keySearch',
    action: { kind: 'search' },
    match: (e) => cmd(e) && e.key.toLowerCase() === 'k',
  },
  {
    keys: 'A–Z',
    column: 'shortcuts.nav',
    textKey: 'shell.keyLetter',
    action: { kind: 'letterSearch' },
  },
  {
    keys: '⌘T',
    column: 'shortcuts.nav',
    textKey: 'tabs.newTab',
    action: { kind: 'newTab' },
    match: (e) => cmd(e) && e.key.toLowerCase() === 't',
  },
  {
    keys: '1–999 + s m h d w M',
    column: 'shortcuts.nav',
    textKey: 'shell.keyQuickTf',
    action: { kind: 'quickTimeframe' },
  },
  {
    keys: '← / →',
    column: 'shortcuts.nav',
    textKey: 'shell.keyReplayStep',
    action: { kind: 'replayStep' },
  },
  {
    keys: '⌘⇧S',
    column: 'shortcuts.nav',
    textKey: 'shell.keySnapshot',
    action: { kind: 'snapshot' },
    match: (e) => cmd(e) && e.shiftKey && e.key.toLowerCase() === 's',
  },
  {
    keys: '⌘B',
    column: 'shortcuts.nav',
    textKey: 'wlx.keyToggle',
    action: { kind: 'watchlist' },
    match: (e) => cmd(e) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'b',
  },
  {
    keys: 'Space / ⇧Space',
    column: 'shortcuts.nav',
    textKey: 'wlx.keyStep',
    action: { kind: 'watchlistStep' },
    match: (e) => e.key === ' ' && !cmd(e) && !e.altKey,
  },
  { keys: 'Esc', column: 'shortcuts.nav', textKey: 'shell.keyEscape', action: { kind: 'escape' } },
  {
    keys: '?',
    column: 'shortcuts.nav',
    textKey: 'shortcuts.title',
    action: { kind: 'shortcuts' },
    match: (e) => e.key === '?',
  },
  // The drawing keys are read by the drawing views' own handler (`drawingKey`).
  ...(
    [
      ['⌥T H J V R C B F M A', 'drawTool.keyTools'],
      ['⌥⇧R', 'drawTool.keyRect'],
      ['⌥X', 'drawTool.keyPointer'],
      ['⌘Z / ⇧⌘Z', 'drawTool.keyUndo'],
      ['⌦ / ⌫', 'drawTool.keyDelete'],
    ] as const
  ).map(([keys, textKey]): Shortcut => ({
    keys,
    column: 'shortcuts.draw',
    textKey,
    action: { kind: 'drawing' },
  })),
  ...GRID_PRESETS.map((p) => presetRow(p.id, p.keys)),
  {
    keys: 'Alt+Enter',
    column: 'shortcuts.layout',
    textKey: 'shell.keyMaximize',
    action: { kind: 'maximize' },
    match: (e) => e.altKey && e.key === 'Enter',
  },
  {
    keys: 'Tab / ⇧Tab',
    column: 'shortcuts.layout',
    textKey: 'shell.keyNextPane',
    action: { kind: 'cyclePane' },
    match: (e) => e.key === 'Tab',
  },
];

/** The first shortcut of the table that the key event is. */
export function matchShortcut(e: KeyboardEvent): Shortcut | null {
  return SHORTCUTS.find((s) => s.match?.(e)) ?? null;
}
