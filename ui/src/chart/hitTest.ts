// Which plotted indicator series is under a point of the plot (the context menu and the
// double-click on a series), from the canvas-free hit distances.

import { seriesHitDistance } from './geometry';
import type { ChartModel } from './model';
import { REFERENCE_KINDS, type IndicatorHit } from './types';

/**
 * The indicator series nearest a plot point: lines within 7 px, dots and markers within
 * 11 px (markers 10 px above or below their value), columns when the point is inside one.
 */
export function indicatorAt(m: ChartModel, x: number, y: number): IndicatorHit | null {
  const pane = m.paneAt(y);
  const n = m.buffer.length;
  if (!pane || n === 0 || (pane.collapsed && pane.id !== 'main')) return null;
  const i = Math.round(m.time.xToIndex(x));
  if (i < 0 || i >= n) return null;
  const pt = { x, y: y - pane.top };
  const xi = m.time.indexToX(i);
  let best: IndicatorHit | null = null;
  let dist = Infinity;
  for (const ind of m.indicators) {
    if (!ind.visible || ind.paneId !== pane.id) continue;
    const s = ind.ownScale ?? pane.scale;
    for (const ser of ind.series) {
      const v = ser.values[i];
      if (ser.plot === 'HIDDEN' || !Number.isFinite(v)) continue;
      const zero = s.priceToY(0);
      const d = seriesHitDistance(ser.plot, s.priceToY(v), zero, xi, m.time.barSpacing, pt);
      if (d < dist) {
        dist = d;
        best = {
          instanceId: ind.instanceId,
          outputKey: ser.outputKey,
          valueRef: REFERENCE_KINDS.has(ind.kind) ? ser.valueRef : null,
        };
      }
    }
  }
  return best;
}
