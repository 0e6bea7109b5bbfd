// The pane's drawing writes: in order through the per-symbol queue; a failure reloads the
// symbol's drawings, shows the error and drops the rest of its generation.

import { afterEach, describe, expect, it } from 'vitest';
import type { PersistAction } from '../../src/chart/drawings/model';
import { registerDrawingManager } from '../../src/chart/drawings/remote';
import { injectBackend, type Backend } from '../../src/core/backend';
import { drawingWritesSettled } from '../../src/core/drawingQueue';
import { DrawingWriter } from '../../src/views/chart/drawingWriter';
import { drawingAdjustmentOf } from '../../src/views/chart/paneDrawings';
import { drawing, managerFixture, SYM } from './fixtures';

afterEach(() => injectBackend(null));

function fakeCore(failOn: string | null) {
  const calls: string[] = [];
  const stored = [drawing('kept', { revision: 9 })];
  injectBackend({
    kind: 'shell',
    upsertDrawing: async (d: { id: string }) => {
      calls.push(`upsert ${d.id}`);
      if (d.id === failOn) throw new Error('Drawing revision conflict: ' + d.id);
    },
    deleteDrawing: async (id: string) => void calls.push(`delete ${id}`),
    listDrawings: async () => {
      calls.push('list');
      return stored;
    },
  } as unknown as Backend);
  return calls;
}

const upsert = (id: string): PersistAction => ({
  type: 'UPSERT',
  drawing: drawing(id),
  expectedRevision: null,
  restore: false,
});

describe('drawing writes', () => {
  it('a failed write reloads the symbol, shows the error, and drops the writes queued behind it', async () => {
    const calls = fakeCore('b');
    const { m } = managerFixture();
    const toasts: string[] = [];
    const w = new DrawingWriter({
      windowId: 'main',
      manager: m,
      symbolId: () => SYM,
      toast: (t) => toasts.push(t),
      text: (key, p) =>
        key === 'toast.drawingSaveFailed' ? `Drawing save failed: ${p?.err}` : key,
    });
    void w.persist(SYM, upsert('a'));
    void w.persist(SYM, upsert('b'));
    void w.persist(SYM, upsert('c'));
    await drawingWritesSettled(SYM);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['upsert a', 'upsert b', 'list']);
    expect(toasts).toEqual(['Drawing save failed: Drawing revision conflict: b']);
    expect(m.drawings.map((d) => d.id)).toEqual(['kept']);
    // a write made after the failure runs
    void w.persist(SYM, upsert('d'));
    await drawingWritesSettled(SYM);
    expect(calls.at(-1)).toBe('upsert d');
  });

  it('a write that fails after the pane moved on is shown, and the reload stays off the pane', async () => {
    const calls = fakeCore('a');
    const { m } = managerFixture();
    const toasts: string[] = [];
    let shown = SYM;
    const w = new DrawingWriter({
      windowId: 'main',
      manager: m,
      symbolId: () => shown,
      toast: (t) => toasts.push(t),
      text: (key, p) => `${key}: ${p?.err}`,
    });
    void w.persist(SYM, upsert('a'));
    void w.persist(SYM, upsert('b'));
    shown = 'US:NASDAQ:MSFT';
    w.moveOn();
    await drawingWritesSettled(SYM);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(['upsert a']);
    expect(toasts).toEqual(['toast.drawingSaveFailed: Drawing revision conflict: a']);
    expect(m.drawings).toHaveLength(0);
  });

  it('a write that succeeded reaches the other panes of the symbol in this window', async () => {
    fakeCore(null);
    const a = managerFixture();
    const b = managerFixture();
    const offA = registerDrawingManager(SYM, a.m);
    const offB = registerDrawingManager(SYM, b.m);
    const w = new DrawingWriter({
      windowId: 'main',
      manager: a.m,
      symbolId: () => SYM,
      toast: () => {},
      text: (k) => k,
    });
    await w.persist(SYM, upsert('x'));
    offA();
    offB();
    expect(b.m.drawings.map((d) => d.id)).toEqual(['x']);
    expect(a.m.drawings).toHaveLength(0);
  });

  it('reads the core scale reply: none, a factor, or the native form', () => {
    expect(drawingAdjustmentOf(null)).toBe(1);
    expect(drawingAdjustmentOf(0.5)).toBe(0.5);
    expect(drawingAdjustmentOf(-1)).toBe(1);
    const native = {
      through: 1,
      basis: null,
      forward: { scale: 1, offset: 0 },
      forwardQuotes: [],
      raw: [{ from: 0, scale: 1, offset: 0 }],
      precision: 2,
    };
    expect(drawingAdjustmentOf(native)).toBe(native);
    expect(drawingAdjustmentOf({ ...native, raw: [] })).toBe(1);
  });
});
