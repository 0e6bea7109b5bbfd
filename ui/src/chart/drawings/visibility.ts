// On which timeframes a drawing is drawn (and may be hit).

import type { DrawingObject } from './model';

/** "15m" → { count: 15, unit: 'm' }; null for text that is no timeframe. */
export function parseTimeframe(tf: string): { count: number; unit: string } | null {
  const m = /^(\d+)([smhdwM])$/.exec(tf);
  if (!m) return null;
  return { count: Number(m[1]), unit: m[2] };
}

/**
 * With visibility ranges: the timeframe is listed or falls within a range of its unit.
 * Without: the list is empty or names the timeframe.
 */
export function visibleOnTimeframe(d: DrawingObject, timeframe: string): boolean {
  const ranges = d.style.visibility;
  const listed = d.visibleTimeframes.includes(timeframe);
  if (ranges && ranges.length > 0) {
    if (listed) return true;
    const tf = parseTimeframe(timeframe);
    return !!tf && ranges.some((r) => r.unit === tf.unit && tf.count >= r.min && tf.count <= r.max);
  }
  return d.visibleTimeframes.length === 0 || listed;
}
