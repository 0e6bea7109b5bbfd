import { describe, expect, it } from 'vitest';
import { matchShortcut, SHORTCUTS, type ShortcutAction } from '../src/views/shell/shortcuts';
import { GRID_PRESETS } from '../src/workspace/workspace';

// A key event as the window's handler sees it.
const key = (
  k: string,
  mods: { meta?: boolean; ctrl?: boolean; shift?: boolean; alt?: boolean; code?: string } = {},
) =>
  ({
    key: k,
    code: mods.code ?? '',
    metaKey: !!mods.meta,
    ctrlKey: !!mods.ctrl,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
  }) as KeyboardEvent;

describe('the shortcut table', () => {
  it.each<[string, KeyboardEvent, ShortcutAction | null]>([
    ['⌘K', key('k', { meta: true }), { kind: 'search' }],
    ['Ctrl+K', key('K', { ctrl: true }), { kind: 'search' }],
    ['⌘T', key('t', { meta: true }), { kind: 'newTab' }],
    ['⌘⇧S', key('S', { meta: true, shift: true }), { kind: 'snapshot' }],
    ['⌘S is nothing', key('s', { meta: true }), null],
    ['⌘1', key('1', { meta: true, code: 'Digit1' }), { kind: 'preset', preset: '1' }],
    ['⌘2', key('2', { ctrl: true, code: 'Digit2' }), { kind: 'preset', preset: '2H' }],
    // Shift+2 types "@" (or '"'); the digit is read from the physical key.
    [
      '⌘⇧2',
      key('@', { ctrl: true, shift: true, code: 'Digit2' }),
      { kind: 'preset', preset: '2V' },
    ],
    ['⌘8', key('8', { meta: true, code: 'Digit8' }), { kind: 'preset', preset: '8' }],
    ['⌘3 is no preset', key('3', { meta: true, code: 'Digit3' }), null],
    ['a bare digit', key('4', { code: 'Digit4' }), null],
    ['Alt+Enter', key('Enter', { alt: true }), { kind: 'maximize' }],
    ['Enter alone', key('Enter'), null],
    ['⇧Tab', key('Tab', { shift: true }), { kind: 'cyclePane' }],
    ['?', key('?', { shift: true }), { kind: 'shortcuts' }],
    ['a letter', key('b'), null],
    ['⌘B', key('b', { meta: true }), { kind: 'watchlist' }],
    ['Ctrl+B', key('B', { ctrl: true }), { kind: 'watchlist' }],
    ['⌘⇧B is nothing', key('B', { meta: true, shift: true }), null],
    ['Space', key(' '), { kind: 'watchlistStep' }],
    ['⇧Space', key(' ', { shift: true }), { kind: 'watchlistStep' }],
    ['⌘Space is nothing', key(' ', { meta: true }), null],
  ])('%s', (_name, event, action) => {
    expect(matchShortcut(event)?.action ?? null).toEqual(action);
  });

  it('lists every grid preset with its own keys, once, in one column', () => {
    const presets = SHORTCUTS.filter((s) => s.action.kind === 'preset');
    expect(presets.map((s) => s.keys)).toEqual(GRID_PRESETS.map((p) => p.keys));
    expect(new Set(presets.map((s) => s.column))).toEqual(new Set(['shortcuts.layout']));
    expect(new Set(SHORTCUTS.map((s) => s.keys)).size).toBe(SHORTCUTS.length);
  });
});
