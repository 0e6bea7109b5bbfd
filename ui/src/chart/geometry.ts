// Plot geometry without a canvas: distances from the pointer to levels, segments, handles
// and plotted series, so that hit tests can be checked against tables of cases.

import type { PlotType } from './types';

export interface Point {
  x: number;
  y: number;
}

/** The distance from `p` to the segment `a`–`b` (to the point when both ends coincide). */
export function distanceToSegment(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len2 = dx * dx + dy * dy;
  const t = len2 > 0 ? Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2)) : 0;
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

/** The index of the level (a y) nearest `y` within `reach` px; the first one on a tie; −1 when none. */
export function nearestLevel(levels: readonly number[], y: number, reach: number): number {
  let best = -1;
  let dist = Infinity;
  levels.forEach((ly, i) => {
    const d = Math.abs(ly - y);
    if (d <= reach && d < dist) {
      dist = d;
      best = i;
    }
  });
  return best;
}

/** The index of the handle within `radius` px of `p`, the nearest first; −1 when none. */
export function handleAt(handles: readonly Point[], p: Point, radius: number): number {
  let best = -1;
  let dist = Infinity;
  handles.forEach((h, i) => {
    const d = Math.hypot(h.x - p.x, h.y - p.y);
    if (d <= radius && d < dist) {
      dist = d;
      best = i;
    }
  });
  return best;
}

/** How near a plan line the pointer has to be: 10 px in the rightmost 210 px of the plot, else 7. */
export function planLineReach(x: number, plotWidth: number): number {
  return x >= plotWidth - 210 ? 10 : 7;
}

/**
 * The distance from a plot point to a series at one bar (Infinity when out of reach): lines
 * within 7 px, dots and markers within 11 px (markers 10 px above or below their value),
 * columns 0 inside the column (66 % of the spacing wide for histograms, 72 % for volume).
 */
export function seriesHitDistance(
  plot: PlotType,
  valueY: number,
  zeroY: number,
  barX: number,
  spacing: number,
  p: Point,
): number {
  if (plot === 'LINE') {
    const d = Math.abs(valueY - p.y);
    return d <= 7 ? d : Infinity;
  }
  if (plot === 'DOT' || plot === 'MARKER_ABOVE' || plot === 'MARKER_BELOW') {
    const off = plot === 'MARKER_ABOVE' ? -10 : plot === 'MARKER_BELOW' ? 10 : 0;
    const d = Math.abs(valueY + off - p.y);
    return d <= 11 ? d : Infinity;
  }
  if (plot === 'HISTOGRAM' || plot === 'VOLUME_BAR') {
    const half = (spacing * (plot === 'HISTOGRAM' ? 0.66 : 0.72)) / 2;
    const inside =
      Math.abs(p.x - barX) <= Math.max(1, half) &&
      p.y >= Math.min(zeroY, valueY) - 1 &&
      p.y <= Math.max(zeroY, valueY) + 1;
    return inside ? 0 : Infinity;
  }
  return Infinity;
}
