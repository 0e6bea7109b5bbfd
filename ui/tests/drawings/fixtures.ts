// Small drawing fixtures for the drawing engine's tests.

import type { BarSource, Frame } from '../../src/chart/drawings/frame';
import type { Placed } from '../../src/chart/drawings/hit';
import { timeToLogicalIndex } from '../../src/chart/drawings/levels';
import { DrawingManager, type DrawingManagerCallbacks } from '../../src/chart/drawings/manager';
import type { DrawingKind, DrawingObject, PersistAction } from '../../src/chart/drawings/model';
import { Placements } from '../../src/chart/drawings/placements';
import { chartText } from '../../src/locale/locale';

export const SYM = 'US:NASDAQ:AAPL';

/** Every shown drawing placed as a chart places them on its first frame, with nothing kept. */
export function placeFresh(...args: Parameters<Placements['place']>): Placed[] {
  return new Placements().place(...args);
}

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

/**
 * A frame over `bars` (bar i at minute i) where bar i sits at x = 10 i and price p at
 * y = 600 − 2 p unless `y` says otherwise; the main plot is 1000 × 600, every pane 1000 × 800.
 */
export function linearFrame(bars: BarSource, y: (p: number) => number = (p) => 600 - 2 * p): Frame {
  const times = Float64Array.from({ length: bars.length }, (_, i) => bars.time(i));
  return {
    x: (ms) => 10 * (timeToLogicalIndex(times, ms) ?? NaN),
    y,
    priceAt: (yy) => (600 - yy) / 2,
    index: (ms) => timeToLogicalIndex(times, ms) ?? NaN,
    xOfIndex: (i) => 10 * i,
    xToIndexApprox: (x) => x / 10,
    timeOfIndex: (i) => i * 60000,
    plot: { left: 0, top: 0, right: 1000, bottom: 600 },
    full: { left: 0, top: 0, right: 1000, bottom: 800 },
    barSpacing: 10,
    formatPrice: (p) => p.toFixed(2),
    precision: 2,
    log: false,
    bars,
    image: () => null,
    text: chartText('en'),
  };
}
