import { describe, expect, it } from 'vitest';
import type { DrawingObject } from '../src/chart/drawings/model';
import {
  checkSave,
  firstTab,
  localDateTime,
  parseLocalDateTime,
  parseNumber,
  tabsOf,
} from '../src/views/drawings/settingsModel';
import { EXTRA_LEVELS, editorLevels } from '../src/views/drawings/SettingsStyle';
import { applyTemplate, payloadOf, readPayload } from '../src/views/drawings/templates';

const make = (kind: DrawingObject['kind'], prices: number[], over: Partial<DrawingObject> = {}) =>
  ({
    id: 'd1',
    symbolId: 'US:AAPL',
    kind,
    anchors: prices.map((price, i) => ({ utcMs: 1_700_000_000_000 + i * 60_000, price })),
    scaleMode: 'LINEAR',
    visibleTimeframes: [],
    style: { color: '#38bdf8', lineWidth: 1.5 },
    locked: false,
    hidden: false,
    revision: 3,
    ...over,
  }) as DrawingObject;

describe('the settings tabs', () => {
  it.each([
    ['TrendLine', ['style', 'coordinates', 'visibility'], 'style'],
    ['Rect', ['style', 'text', 'coordinates', 'visibility'], 'style'],
    ['Fib', ['style', 'coordinates', 'visibility'], 'style'],
    ['LongPosition', ['inputs', 'style', 'coordinates', 'visibility'], 'inputs'],
    ['Measure', ['inputs', 'style', 'coordinates', 'visibility'], 'inputs'],
    ['Text', ['style', 'text', 'coordinates', 'visibility'], 'text'],
    ['Note', ['style', 'text', 'coordinates', 'visibility'], 'text'],
    ['FlagMark', ['style', 'coordinates', 'visibility'], 'style'],
    ['AnchoredText', ['style', 'text', 'visibility'], 'text'],
    ['AnchoredVWAP', ['inputs', 'style', 'visibility'], 'inputs'],
  ] as const)('of %s', (kind, tabs, first) => {
    expect(tabsOf(kind)).toEqual(tabs);
    expect(firstTab(kind)).toBe(first);
  });
});

describe('the save checks', () => {
  const long = make('LongPosition', [100, 110, 95]);
  it.each([
    ['an unchanged revision', long, long, 3, null],
    ['a newer revision', long, { ...long, revision: 4 }, 3, 'drawDlg.changed'],
    ['a deleted drawing', long, null, 3, 'drawDlg.changed'],
    [
      'a target below a long entry',
      make('LongPosition', [100, 90, 95]),
      long,
      3,
      'drawDlg.positionSides',
    ],
    [
      'a stop above a long entry',
      make('LongPosition', [100, 110, 101]),
      long,
      3,
      'drawDlg.positionSides',
    ],
    ['a short the right way', make('ShortPosition', [100, 90, 105]), long, 3, null],
    [
      'a short with its stop below',
      make('ShortPosition', [100, 90, 95]),
      long,
      3,
      'drawDlg.positionSides',
    ],
    ['a post without a link', make('XPost', [1]), long, 3, 'drawDlg.badUrl'],
    [
      'a post with a status link',
      make('XPost', [1], {
        style: { color: '#fff', lineWidth: 1, annotation: { url: 'https://x.com/a/status/9' } },
      }),
      long,
      3,
      null,
    ],
    [
      'an idea with a post link',
      make('TradingIdea', [1], {
        style: { color: '#fff', lineWidth: 1, annotation: { url: 'https://x.com/a/status/9' } },
      }),
      long,
      3,
      'drawDlg.badUrl',
    ],
  ] as const)('for %s', (_name, draft, current, opened, key) => {
    const r = checkSave(draft as DrawingObject, current as DrawingObject | null, opened);
    expect(r.ok ? null : r.key).toBe(key);
  });
});

describe('the fields', () => {
  it('write and read local times to the second, refusing days that do not exist', () => {
    const ms = new Date(2026, 1, 28, 9, 30, 15).getTime();
    expect(localDateTime(ms)).toBe('2026-02-28T09:30:15');
    expect(parseLocalDateTime('2026-02-28T09:30:15')).toBe(ms);
    expect(parseLocalDateTime('2026-02-28T09:30')).toBe(ms - 15_000);
    expect(parseLocalDateTime('2026-02-31T09:30')).toBeNull();
    expect(parseLocalDateTime('')).toBeNull();
    expect(localDateTime(NaN)).toBe('');
  });

  it.each([
    ['12.5', 12.5],
    ['-3', -3],
    ['', null],
    ['  ', null],
    ['1e400', null],
    ['abc', null],
  ])('read the number %j', (text, n) => {
    expect(parseNumber(text)).toBe(n);
  });

  it('offer the kind levels, then the seventeen further slots switched off', () => {
    const fib = editorLevels(make('Fib', [1, 2]));
    expect(fib.filter((l) => l.enabled).map((l) => l.ratio)).toEqual([
      0, 0.236, 0.382, 0.5, 0.618, 0.786, 1,
    ]);
    expect(fib.filter((l) => !l.enabled).map((l) => l.ratio)).toEqual(EXTRA_LEVELS);
    expect(new Set(fib.map((l) => l.key)).size).toBe(fib.length);
    // An extension already has 1.618 and 2.618: they are not offered twice.
    const ext = editorLevels(make('FibExtension', [1, 2, 3]));
    expect(ext.filter((l) => l.ratio === 1.618)).toHaveLength(1);
    expect(ext).toHaveLength(9 + EXTRA_LEVELS.length - 2);
  });
});

describe('the drawing templates', () => {
  const note = make('Note', [1], {
    visibleTimeframes: ['1h'],
    style: {
      color: '#dce8fa',
      lineWidth: 1,
      fillColor: '#202d41',
      text: 'mine',
      annotation: { x: 0.2, y: 0.3, assetKey: 'k', url: 'u', aspect: 2, bold: true, size: 14 },
    },
  });

  it('keep the look and leave out what belongs to the drawing', () => {
    const p = payloadOf(note);
    expect(p).toEqual({
      style: {
        color: '#dce8fa',
        lineWidth: 1,
        fillColor: '#202d41',
        annotation: { bold: true, size: 14 },
      },
      visibleTimeframes: ['1h'],
    });
    // The drawing itself is untouched.
    expect(note.style.annotation?.assetKey).toBe('k');
  });

  it.each([
    ['{"color":"#fff","lineWidth":2,"visibleTimeframes":[]}', true],
    ['{"style":{"color":"#fff","lineWidth":2},"visibleTimeframes":["1d"]}', true],
    ['{"color":"#fff","lineWidth":0,"visibleTimeframes":[]}', false],
    ['{"color":"#fff","lineWidth":2}', false],
    ['{"color":5,"lineWidth":2,"visibleTimeframes":[]}', false],
    ['{"color":"#fff","lineWidth":2,"visibleTimeframes":[1]}', false],
    ['[1]', false],
    ['{', false],
  ])('read %s as valid: %s', (json, ok) => {
    expect(readPayload(json) !== null).toBe(ok);
  });

  it('apply a template without taking the drawing text, position or image', () => {
    const d = structuredClone(note);
    applyTemplate(d, {
      style: { color: '#ff0000', lineWidth: 3, annotation: { italic: true } },
      visibleTimeframes: [],
    });
    expect(d.style).toEqual({
      color: '#ff0000',
      lineWidth: 3,
      text: 'mine',
      annotation: { italic: true, x: 0.2, y: 0.3, assetKey: 'k', url: 'u', aspect: 2 },
    });
    expect(d.visibleTimeframes).toEqual([]);
  });
});
