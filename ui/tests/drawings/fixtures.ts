// Small drawing fixtures for the drawing engine's tests.

import { DrawingManager, type DrawingManagerCallbacks } from '../../src/chart/drawings/manager';
import type { DrawingKind, DrawingObject, PersistAction } from '../../src/chart/drawings/model';

export const SYM = 'US:NASDAQ:AAPL';

export function drawing(id: string, over: Partial<DrawingObject> = {}): DrawingObject {
  return {
    id,
    symbolId: SYM,
    kind: 'TrendLine' as DrawingKind,
    anchors: [
      { utcMs: 1000, price: 100 },
      { utcMs: 2000, price: 110 },
    ],
    scaleMode: 'LINEAR',
    visibleTimeframes: [],
    style: { color: '#38bdf8', lineWidth: 1.5 },
    locked: false,
    hidden: false,
    revision: 1,
    ...over,
  };
}

/** A manager on SYM with a clock the test moves and the persisted actions recorded. */
export function managerFixture(callbacks: Partial<DrawingManagerCallbacks> = {}) {
  const clock = { now: 0 };
  const persisted: PersistAction[] = [];
  let n = 0;
  const m = new DrawingManager(
    { persist: (a) => persisted.push(a), ...callbacks },
    { now: () => clock.now, newId: () => `new-${++n}` },
  );
  m.setContext(SYM, '1h', 1);
  return { m, clock, persisted };
}
