// The read-only view of the chart that plug-ins get: time and price to screen and back,
// the pane boxes, the theme, the crosshair, and invalidation of a layer.

import type { ChartModel } from './model';
import type { ChartView } from './plugin';
import { pricePrecisionFor } from './scales';
import type { Layer, Pane } from './types';

/** The fractional bar index of a time: interpolated between bars, extrapolated outside them. */
export function timeToIndex(m: ChartModel, ms: number): number {
  const b = m.buffer;
  const n = b.length;
  if (n === 0) return NaN;
  const i = b.floorIndex(ms);
  const step = b.barInterval(Math.max(0, n - 17));
  if (i < 0) return (ms - b.timestamps[0]) / step;
  if (i >= n - 1) return n - 1 + (ms - b.timestamps[n - 1]) / step;
  return i + (ms - b.timestamps[i]) / (b.timestamps[i + 1] - b.timestamps[i]);
}

/** The time at a fractional bar index: interpolated between its bars, beyond the last bar by the bar interval. */
export function indexToTime(m: ChartModel, idx: number): number {
  const b = m.buffer;
  const n = b.length;
  if (n === 0 || !Number.isFinite(idx)) return NaN;
  const i = Math.max(0, Math.min(n - 1, Math.floor(idx)));
  if (i + 1 < n) return b.timestamps[i] + (idx - i) * (b.timestamps[i + 1] - b.timestamps[i]);
  return b.timestamps[i] + (idx - i) * b.barInterval(Math.max(0, n - 17));
}

/** The time at the middle of the plot (NaN without bars). */
export function centreTime(m: ChartModel): number {
  return m.buffer.length ? indexToTime(m, m.time.xToIndex(m.plotWidth / 2)) : NaN;
}

/** Scrolls the view so that `time` is at the middle of the plot. */
export function centreOn(m: ChartModel, time: number): void {
  const idx = timeToIndex(m, time);
  m.time.rightOffset = idx + m.time.barsInView() / 2 - (m.buffer.length - 1);
  m.time.clampOffset();
}

export function chartView(m: ChartModel, invalidate: (level: Layer) => void): ChartView {
  const pane = (id = 'main'): Pane => m.paneById(id) ?? m.mainPane();
  return {
    timeToX: (ms) => m.time.indexToX(timeToIndex(m, ms)),
    xToTime: (x) => indexToTime(m, m.time.xToIndex(x)),
    barAt: (ms) => m.buffer.floorIndex(ms),
    indexToX: (i) => m.time.indexToX(i),
    xToIndex: (x) => m.time.xToIndex(x),
    barCount: () => m.buffer.length,
    barTime: (i) => m.buffer.timestamps[i],
    priceToY: (price, id) => {
      const p = pane(id);
      return p.top + p.scale.priceToY(price);
    },
    yToPrice: (y, id) => {
      const p = pane(id);
      return p.scale.yToPrice(y - p.top);
    },
    formatPrice: (price, id) => m.formatPrice(pane(id), price),
    roundPrice: (price) => Number(price.toFixed(pricePrecisionFor(price, m.precision))),
    panes: () => m.paneBoxes(),
    plotWidth: () => m.plotWidth,
    plotHeight: () => m.plotHeight,
    pixelRatio: () => m.ratio,
    theme: () => m.theme,
    text: () => m.text,
    crosshair: () => m.crosshair,
    invalidate,
  };
}
