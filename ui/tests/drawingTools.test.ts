import { beforeEach, describe, expect, it } from 'vitest';
import { DRAWING_KINDS } from '../src/chart/drawings/model';
import { DRAWING_NAMES } from '../src/locale/drawingNames';
import { EN } from '../src/locale/dictionaryEn';
import { ZH } from '../src/locale/dictionaryZh';
import {
  ANNOTATION_KINDS,
  NOT_OFFERED,
  TOOL_GROUPS,
  groupOf,
  groupTools,
  toolForKey,
} from '../src/views/drawings/toolGroups';
import {
  DEFAULT_FAVORITES,
  DEFAULT_FAVORITES_POS,
  FAVORITES_KEY,
  FAVORITES_POS_KEY,
  MAGNET_VIEW,
  clampFavoritesPos,
  nextMagnet,
  readFavorites,
  readFavoritesPos,
  toggleFavorite,
  writeFavoritesPos,
} from '../src/views/drawings/toolbarPrefs';
import { installMemoryStorage, type MemoryStorage } from './memoryStorage';

const ALL_KINDS = DRAWING_NAMES.map(([kind]) => kind);

describe('the tool groups', () => {
  it('offer every drawing kind exactly once, except the two link annotations', () => {
    const offered = TOOL_GROUPS.flatMap(groupTools);
    expect(new Set(offered).size).toBe(offered.length);
    expect(ALL_KINDS).toHaveLength(92);
    expect([...DRAWING_KINDS].sort()).toEqual([...ALL_KINDS].sort());
    expect(offered.sort()).toEqual(
      ALL_KINDS.filter((k) => !(NOT_OFFERED as string[]).includes(k)).sort(),
    );
    for (const k of NOT_OFFERED) expect(groupOf(k)).toBeNull();
    expect(ANNOTATION_KINDS).toHaveLength(18);
    expect(ANNOTATION_KINDS.every((k) => ALL_KINDS.includes(k))).toBe(true);
  });

  it('start each group on a tool of its own, with every text in both languages', () => {
    for (const g of TOOL_GROUPS) {
      expect(groupTools(g)).toContain(g.defaultTool);
      for (const key of [g.labelKey, ...g.sections.map((s) => s.labelKey)]) {
        expect(ZH[key], key).toBeTruthy();
        expect(EN[key], key).toBeTruthy();
      }
    }
    expect(TOOL_GROUPS.map((g) => [g.id, g.defaultTool])).toEqual([
      ['trend', 'TrendLine'],
      ['fib', 'Fib'],
      ['forecast', 'LongPosition'],
      ['shapes', 'Rect'],
      ['patterns', 'XABCD'],
      ['annotations', 'Text'],
    ]);
  });

  it('show the shortcut beside the tool that the key selects', () => {
    const shown = Object.fromEntries(
      TOOL_GROUPS.flatMap((g) => g.sections.flatMap((s) => s.tools))
        .filter((x) => x.keys)
        .map((x) => [x.kind, x.keys]),
    );
    expect(shown).toEqual({
      TrendLine: '⌥T',
      Ray: '⌥R',
      HLine: '⌥H',
      HRay: '⌥J',
      VLine: '⌥V',
      Channel: '⌥C',
      Fib: '⌥F',
      Measure: '⌥M',
      Rect: '⌥⇧R',
      Text: '⌥A',
    });
    const key = (keys: string) => ({
      altKey: keys.includes('⌥'),
      shiftKey: keys.includes('⇧'),
      ctrlKey: false,
      metaKey: false,
      code: `Key${keys.slice(-1)}`,
    });
    for (const [kind, keys] of Object.entries(shown))
      expect(toolForKey(key(String(keys)))).toBe(kind);
  });

  it.each([
    ['Alt+B', { altKey: true, code: 'KeyB' }, 'Rect'],
    ['Alt+X', { altKey: true, code: 'KeyX' }, null],
    ['T alone', { code: 'KeyT' }, undefined],
    ['Ctrl+Alt+T', { altKey: true, ctrlKey: true, code: 'KeyT' }, undefined],
    ['Alt+Shift+T', { altKey: true, shiftKey: true, code: 'KeyT' }, undefined],
    ['Alt+Q', { altKey: true, code: 'KeyQ' }, undefined],
  ])('read %s', (_name, e, tool) => {
    expect(
      toolForKey({ altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...e }),
    ).toBe(tool);
  });
});

describe('the favourites', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installMemoryStorage();
  });

  it.each([
    ['missing', null, DEFAULT_FAVORITES],
    ['unreadable', '[Fib', DEFAULT_FAVORITES],
    ['not a list', '{"a":1}', DEFAULT_FAVORITES],
    ['empty', '[]', []],
    ['with unknown kinds and repeats', '["Fib","Nope",3,"Fib","XPost","Rect"]', ['Fib', 'Rect']],
  ])('read a %s list', (_name, stored, expected) => {
    if (stored !== null) storage.setItem(FAVORITES_KEY, stored);
    expect(readFavorites()).toEqual(expected);
  });

  it('pin and unpin a tool and keep the list', () => {
    let list = toggleFavorite(readFavorites(), 'Pitchfork');
    expect(list.at(-1)).toBe('Pitchfork');
    list = toggleFavorite(list, 'TrendLine');
    expect(list).not.toContain('TrendLine');
    expect(readFavorites()).toEqual(list);
  });

  it('keep the position inside the window', () => {
    const bar = { width: 300, height: 34 };
    const view = { width: 1280, height: 760 };
    const cases: [number, number, number, number][] = [
      [100, 100, 100, 100],
      [-50, -50, 8, 44],
      [5000, 5000, 1280 - 300 - 8, 760 - 34 - 8],
      [NaN, 200, 8, 200],
    ];
    for (const [x, y, ex, ey] of cases)
      expect(clampFavoritesPos({ x, y }, bar, view), `${x},${y}`).toEqual({ x: ex, y: ey });
    // A window narrower than the bar keeps it at the left and top limits.
    expect(clampFavoritesPos({ x: 50, y: 50 }, bar, { width: 200, height: 60 })).toEqual({
      x: 8,
      y: 44,
    });
  });

  it('store the position and read a broken one as the default', () => {
    writeFavoritesPos({ x: 120, y: 300 });
    expect(readFavoritesPos()).toEqual({ x: 120, y: 300 });
    for (const bad of ['{"x":"1","y":2}', 'null', '{', '{"x":1}'])
      expect((storage.setItem(FAVORITES_POS_KEY, bad), readFavoritesPos()), bad).toEqual(
        DEFAULT_FAVORITES_POS,
      );
  });
});

describe('the magnet button', () => {
  it('cycles off, weak, strong and off, each with its title and tag', () => {
    expect(nextMagnet('OFF')).toBe('WEAK');
    expect(nextMagnet('WEAK')).toBe('STRONG');
    expect(nextMagnet('STRONG')).toBe('OFF');
    const tag = (v: { tagKey: string | null }, d: Record<string, string>) =>
      v.tagKey ? d[v.tagKey] : '';
    expect(Object.values(MAGNET_VIEW).map((v) => [EN[v.titleKey], tag(v, EN), tag(v, ZH)])).toEqual(
      [
        ['Magnet: Off (click for Weak)', '', ''],
        ['Magnet: Weak (click for Strong)', 'W', '弱'],
        ['Magnet: Strong (click to disable)', 'S', '强'],
      ],
    );
  });
});
