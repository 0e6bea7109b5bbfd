// The drawing side of a chart pane against a core whose replies the test releases one by one:
// queued writes reach the core after the pane moves on, and a symbol's drawings are listed
// until they arrive whatever else the pane changes meanwhile.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChartEngine } from '../../src/chart/engine';
import type { PersistAction } from '../../src/chart/drawings/model';
import { injectBackend, type Backend } from '../../src/core/backend';
import { drawingWritesSettled } from '../../src/core/drawingQueue';
import { PaneDrawings, type PaneDrawingContext } from '../../src/views/chart/paneDrawings';
import { drawing, SYM } from './fixtures';

const OTHER = 'US:NASDAQ:MSFT';

interface Pending {
  what: string;
  resolve(v: unknown): void;
  reject(e: Error): void;
}

/** A core that holds every reply until the test releases it. */
function heldCore() {
  const pending: Pending[] = [];
  const writes: string[] = [];
  const hold = (what: string) =>
    new Promise<unknown>((resolve, reject) => pending.push({ what, resolve, reject }));
  injectBackend({
    kind: 'shell',
    getAdjustmentScale: (a: { symbolId: string; timeframe: string }) =>
      hold(`scale ${a.symbolId} ${a.timeframe}`),
    listDrawings: (symbolId: string) => hold(`list ${symbolId}`),
    upsertDrawing: async (d: { id: string }) => {
      await hold(`upsert ${d.id}`);
      writes.push(d.id);
    },
    closeChartSession: async () => {},
  } as unknown as Backend);
  /** Settles the oldest held call named `what`. */
  const release = async (what: string, value: unknown = null, fail = false) => {
    await vi.advanceTimersByTimeAsync(0);
    const i = pending.findIndex((p) => p.what === what);
    if (i < 0) throw new Error(`nothing held for ${what}: ${pending.map((p) => p.what)}`);
    const [p] = pending.splice(i, 1);
    if (fail) p.reject(new Error('Command list_drawings not found'));
    else p.resolve(value);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { pending, writes, release };
}

function pane() {
  const notices: Array<string | null> = [];
  const engine = {
    container: { addEventListener() {}, removeEventListener() {} },
    addPlugin() {},
    removePlugin() {},
    invalidate() {},
    crosshairTimeText: () => '',
  } as unknown as ChartEngine;
  const d = new PaneDrawings(engine, {
    windowId: 'main',
    paneId: 'p1',
    toast: () => {},
    basisNotice: (n) => notices.push(n),
    text: (k) => k,
  });
  const ctx = (over: Partial<PaneDrawingContext> = {}): PaneDrawingContext => ({
    symbolId: SYM,
    timeframe: '1h',
    adjustment: 'none',
    scaleMode: 'LINEAR',
    regularHours: false,
    sessionKey: 'p1',
    ...over,
  });
  const shown = () => d.manager.drawings.map((x) => x.id);
  return { d, ctx, notices, shown };
}

const upsert = (id: string): PersistAction => ({
  type: 'UPSERT',
  drawing: drawing(id),
  expectedRevision: null,
  restore: false,
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  injectBackend(null);
});

describe('pane drawings', () => {
  // The first write held by the core, a second one queued behind it, then the pane moves on.
  const moves: Array<[string, (d: PaneDrawings, ctx: PaneDrawingContext) => void]> = [
    ['switches symbol', (d, ctx) => d.show({ ...ctx, symbolId: OTHER })],
    ['closes', (d) => d.destroy()],
  ];
  for (const [name, moveOn] of moves)
    it(`writes queued before the pane ${name} all reach the core`, async () => {
      const core = heldCore();
      const { d, ctx } = pane();
      d.show(ctx());
      await core.release(`scale ${SYM} 1h`);
      await core.release(`list ${SYM}`, []);
      d.manager.callbacks.persist(upsert('first'));
      d.manager.callbacks.persist(upsert('second'));
      await vi.advanceTimersByTimeAsync(0);
      moveOn(d, ctx());
      await core.release('upsert first');
      await core.release('upsert second');
      await drawingWritesSettled(SYM);
      expect(core.writes).toEqual(['first', 'second']);
      d.destroy();
    });

  // A change of timeframe, adjustment, session or scale right after the switch, with the
  // switch's list arriving before or after the change's scale.
  const changes: Array<[string, Partial<PaneDrawingContext>]> = [
    ['timeframe', { timeframe: '1d' }],
    ['adjustment', { adjustment: 'forward' }],
    ['session', { regularHours: true }],
    ['scale', { scaleMode: 'LOG' }],
  ];
  for (const [name, change] of changes)
    for (const listFirst of [true, false])
      it(`the drawings load when a ${name} change follows the switch (list ${listFirst ? 'first' : 'last'})`, async () => {
        const core = heldCore();
        const { d, ctx, shown } = pane();
        d.show(ctx());
        await core.release(`scale ${SYM} 1h`);
        d.show(ctx(change));
        const tf = change.timeframe ?? '1h';
        if (listFirst) {
          await core.release(`list ${SYM}`, [drawing('kept')]);
          expect(d.manager.priceBasisReady).toBe(false);
          await core.release(`scale ${SYM} ${tf}`);
        } else {
          await core.release(`scale ${SYM} ${tf}`);
          // the basis waits for the list: nothing can be drawn over an empty list
          expect(d.manager.priceBasisReady).toBe(false);
          await core.release(`list ${SYM}`, [drawing('kept')]);
        }
        expect(shown()).toEqual(['kept']);
        expect(d.manager.priceBasisReady).toBe(true);
        // listed once for the symbol
        expect(core.pending).toEqual([]);
        d.destroy();
      });

  it('a failed list is tried again after 30 s, even when a change came between', async () => {
    const core = heldCore();
    const { d, ctx, notices, shown } = pane();
    d.show(ctx());
    await core.release(`scale ${SYM} 1h`);
    await core.release(`list ${SYM}`, null, true);
    expect(notices.at(-1)).toBe('Command list_drawings not found');
    expect(d.manager.priceBasisReady).toBe(false);
    // a timeframe change lists again; the core still refuses
    d.show(ctx({ timeframe: '1d' }));
    await core.release(`scale ${SYM} 1d`);
    await core.release(`list ${SYM}`, null, true);
    expect(core.pending).toEqual([]);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(core.pending).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await core.release(`scale ${SYM} 1d`);
    await core.release(`list ${SYM}`, [drawing('kept')]);
    expect(shown()).toEqual(['kept']);
    expect(d.manager.priceBasisReady).toBe(true);
    expect(notices.at(-1)).toBeNull();
    d.destroy();
  });

  it('a change after a failed list lists again at once', async () => {
    const core = heldCore();
    const { d, ctx, shown } = pane();
    d.show(ctx());
    await core.release(`scale ${SYM} 1h`);
    await core.release(`list ${SYM}`, null, true);
    d.show(ctx({ scaleMode: 'LOG' }));
    await core.release(`scale ${SYM} 1h`);
    await core.release(`list ${SYM}`, [drawing('kept')]);
    expect(shown()).toEqual(['kept']);
    expect(d.manager.priceBasisReady).toBe(true);
    // the retry of the failed run was replaced by the change's run
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.pending).toEqual([]);
    d.destroy();
  });

  it('a list that arrives after the pane moved to another symbol is not shown there', async () => {
    const core = heldCore();
    const { d, ctx, shown } = pane();
    d.show(ctx());
    await core.release(`scale ${SYM} 1h`);
    d.show(ctx({ symbolId: OTHER }));
    await core.release(`list ${SYM}`, [drawing('kept')]);
    expect(shown()).toEqual([]);
    await core.release(`scale ${OTHER} 1h`);
    await core.release(`list ${OTHER}`, []);
    expect(d.manager.priceBasisReady).toBe(true);
    expect(shown()).toEqual([]);
    d.destroy();
  });
});
