// The drawing manager: history steps and their writes, coalescing on the clock, revisions,
// refusals, and the visibility of drawings per timeframe.

import { describe, expect, it } from 'vitest';
import { HISTORY_LIMIT } from '../../src/chart/drawings/history';
import { visibleOnTimeframe } from '../../src/chart/drawings/visibility';
import { drawing, managerFixture, SYM } from './fixtures';

describe('history', () => {
  it('merges slider updates 200 ms apart into one step and keeps 600 ms apart as two', () => {
    for (const [gap, steps] of [
      [200, 1],
      [600, 2],
    ] as const) {
      const { m, clock } = managerFixture();
      m.loadDrawings([drawing('a')]);
      clock.now = 1000;
      expect(m.update('a', { style: { color: '#111111' } }, { coalesceKey: 'color' })).toBe(true);
      clock.now += gap;
      expect(m.update('a', { style: { color: '#222222' } }, { coalesceKey: 'color' })).toBe(true);
      let undone = 0;
      while (m.undo()) undone++;
      expect(undone).toBe(steps);
      expect(m.byId('a')?.style.color).toBe('#38bdf8');
    }
  });

  it('does not merge different keys or different drawings', () => {
    const { m, clock } = managerFixture();
    m.loadDrawings([drawing('a'), drawing('b')]);
    m.update('a', { style: { color: '#111111' } }, { coalesceKey: 'color' });
    clock.now += 100;
    m.update('a', { style: { lineWidth: 3 } }, { coalesceKey: 'width' });
    clock.now += 100;
    m.update('b', { style: { lineWidth: 3 } }, { coalesceKey: 'width' });
    let undone = 0;
    while (m.undo()) undone++;
    expect(undone).toBe(3);
  });

  it('keeps at most 100 steps, and a new step clears redo', () => {
    const { m } = managerFixture();
    m.loadDrawings([drawing('a')]);
    for (let i = 0; i < 150; i++) m.update('a', { style: { lineWidth: i + 2 } });
    let undone = 0;
    while (m.undo()) undone++;
    expect(undone).toBe(HISTORY_LIMIT);
    expect(m.getState().history.canRedo).toBe(true);
    m.update('a', { name: 'x' });
    expect(m.getState().history.canRedo).toBe(false);
  });

  it('writes each step: add, undo of add, delete and its undo, reorder, clear and its undo', () => {
    const { m, persisted } = managerFixture();
    m.loadDrawings([drawing('a', { revision: 3 }), drawing('b')]);
    m.add(drawing('c'));
    expect(persisted.at(-1)).toMatchObject({
      type: 'UPSERT',
      expectedRevision: null,
      restore: false,
      drawing: { id: 'c', revision: 1 },
    });
    m.undo();
    expect(persisted.at(-1)).toMatchObject({ type: 'DELETE', drawingId: 'c', revision: 1 });
    m.redo();
    expect(persisted.at(-1)).toMatchObject({
      type: 'UPSERT',
      expectedRevision: 1,
      restore: true,
      drawing: { id: 'c', revision: 2 },
    });

    persisted.length = 0;
    m.delete('a');
    expect(persisted).toEqual([{ type: 'DELETE', symbolId: SYM, drawingId: 'a', revision: 3 }]);
    m.undo();
    expect(persisted[1]).toMatchObject({
      type: 'UPSERT',
      restore: true,
      expectedRevision: 3,
      drawing: { id: 'a', revision: 4 },
    });
    expect(persisted[2]).toEqual({ type: 'REORDER', symbolId: SYM, orderedIds: ['a', 'b', 'c'] });

    persisted.length = 0;
    m.reorder('a', 'front');
    expect(persisted).toEqual([{ type: 'REORDER', symbolId: SYM, orderedIds: ['b', 'c', 'a'] }]);

    persisted.length = 0;
    expect(m.clearAll()).toBe(true);
    expect(persisted[0]).toEqual({
      type: 'CLEAR_SYMBOL',
      symbolId: SYM,
      revisions: { b: 1, c: 2, a: 4 },
    });
    expect(m.drawings).toHaveLength(0);
    m.undo();
    const batch = persisted[1];
    expect(batch.type).toBe('BATCH_RESTORE');
    if (batch.type !== 'BATCH_RESTORE') return;
    expect(batch.drawings.map((d) => [d.id, d.revision])).toEqual([
      ['b', 2],
      ['c', 3],
      ['a', 5],
    ]);
    expect(m.drawings.map((d) => d.id)).toEqual(['b', 'c', 'a']);
  });
});

describe('updates and revisions', () => {
  it('writes one above the highest revision seen, also after a newer one was seen remotely', () => {
    const { m, persisted } = managerFixture();
    m.loadDrawings([drawing('a', { revision: 2 })]);
    m.noteRevision('a', 7);
    m.update('a', { name: 'n' });
    expect(persisted.at(-1)).toMatchObject({
      type: 'UPSERT',
      expectedRevision: 2,
      drawing: { revision: 8, name: 'n' },
    });
  });

  const refusals: Array<[string, (m: ReturnType<typeof managerFixture>['m']) => boolean]> = [
    ['lock all is on', (m) => (m.setLockAll(true), m.update('a', { name: 'x' }))],
    ['the expected revision differs', (m) => m.update('a', { name: 'x' }, { expectedRevision: 9 })],
    ['nothing changed', (m) => m.update('a', { style: { color: '#38bdf8' } })],
    [
      'a position target would cross the entry',
      (m) =>
        m.update('p', {
          anchors: [
            { utcMs: 1, price: 100 },
            { utcMs: 2, price: 95 },
            { utcMs: 2, price: 90 },
          ],
        }),
    ],
  ];
  it.each(refusals)('refuses an update when %s', (_, act) => {
    const { m, persisted } = managerFixture();
    const position = drawing('p', {
      kind: 'LongPosition',
      anchors: [
        { utcMs: 1, price: 100 },
        { utcMs: 2, price: 120 },
        { utcMs: 2, price: 90 },
      ],
    });
    m.loadDrawings([drawing('a'), position]);
    expect(act(m)).toBe(false);
    expect(persisted).toHaveLength(0);
    expect(m.getState().history.canUndo).toBe(false);
  });

  it('deletes a locked drawing only when the lock is not respected', () => {
    const { m } = managerFixture();
    m.loadDrawings([drawing('a', { locked: true })]);
    expect(m.delete('a', true)).toBe(false);
    expect(m.delete('a', false)).toBe(true);
  });

  it('loads only the readable drawings of its symbol', () => {
    const { m } = managerFixture();
    m.loadDrawings([
      drawing('a'),
      drawing('b', { symbolId: 'US:NYSE:IBM' }),
      { id: 'broken' },
      null,
    ]);
    expect(m.drawings.map((d) => d.id)).toEqual(['a']);
  });

  it('starts no tool while the price basis is not ready', () => {
    const { m } = managerFixture();
    m.setContext(SYM, '1h', 1, false);
    expect(m.setActiveTool('TrendLine')).toBe(false);
    expect(m.activeTool).toBeNull();
    m.setAdjustmentScale(1);
    expect(m.setActiveTool('TrendLine')).toBe(true);
  });
});

describe('visibility by timeframe', () => {
  const cases: Array<[string, Parameters<typeof drawing>[1], string, boolean]> = [
    ['an empty list shows everywhere', {}, '15m', true],
    ['a "1h"-only drawing is not on "15m"', { visibleTimeframes: ['1h'] }, '15m', false],
    ['a "1h"-only drawing is on "1h"', { visibleTimeframes: ['1h'] }, '1h', true],
    [
      'a range of minutes covers 15m',
      { style: { color: '#fff', lineWidth: 1, visibility: [{ unit: 'm', min: 5, max: 30 }] } },
      '15m',
      true,
    ],
    [
      'a range of minutes does not cover 1h',
      { style: { color: '#fff', lineWidth: 1, visibility: [{ unit: 'm', min: 5, max: 30 }] } },
      '1h',
      false,
    ],
    [
      'a listed timeframe shows beside the ranges',
      {
        visibleTimeframes: ['1d'],
        style: { color: '#fff', lineWidth: 1, visibility: [{ unit: 'm', min: 1, max: 5 }] },
      },
      '1d',
      true,
    ],
    [
      'a range ignores its unit elsewhere',
      { style: { color: '#fff', lineWidth: 1, visibility: [{ unit: 'h', min: 1, max: 4 }] } },
      '1d',
      false,
    ],
  ];
  it.each(cases)('%s', (_, over, tf, shown) => {
    expect(visibleOnTimeframe(drawing('a', over), tf)).toBe(shown);
  });
});

describe('style rules', () => {
  const rect = (fill: string) =>
    drawing('r', { kind: 'Rect', style: { color: '#26a69a', lineWidth: 1.5, fillColor: fill } });
  const cases: Array<[string, string, string]> = [
    [
      'a fill of the stroke colour follows it, keeping its alpha',
      'rgba(38, 166, 154, 0.14)',
      'rgba(239, 83, 80, 0.14)',
    ],
    ['a fill of its own stays', 'rgba(10, 20, 30, 0.5)', 'rgba(10, 20, 30, 0.5)'],
  ];
  it.each(cases)('%s', (_, fill, after) => {
    const { m } = managerFixture();
    m.loadDrawings([rect(fill)]);
    m.update('r', { style: { color: '#ef5350' } });
    expect(m.byId('r')?.style.fillColor).toBe(after);
  });

  it('tells the pane of template style changes but not of text or placement', () => {
    const seen: string[] = [];
    const { m } = managerFixture({ styleChanged: (d, key) => seen.push(`${d.id}:${key ?? ''}`) });
    m.loadDrawings([drawing('a')]);
    m.update('a', { style: { text: 'note' } });
    m.update('a', { style: { annotation: { x: 0.5, y: 0.5 } } });
    m.update('a', { style: { lineWidth: 4 } }, { coalesceKey: 'w' });
    expect(seen).toEqual(['a:w']);
  });
});
