// The crosshair: a local one follows the pointer (snapped to the bar, and by the magnet
// to its open, high, low or close), a remote one shows another pane's time. Its moves and
// the read-out of the bar under it go to the owner.

import type { ChartModel } from './model';
import { OVERLAY, type Readout } from './types';

/** How near (px) the weak magnet pulls the crosshair to a price of the bar. */
const MAGNET_PX = 16;

type Field = 'O' | 'H' | 'L' | 'C';

/** The field of `prices` nearest `y` (by `toY`) and its distance in px. */
export function nearestField(
  prices: ReadonlyArray<readonly [Field, number]>,
  toY: (price: number) => number,
  y: number,
): { field: Field; price: number; dist: number } | null {
  let best: { field: Field; price: number; dist: number } | null = null;
  for (const [field, price] of prices) {
    const dist = Math.abs(toY(price) - y);
    if (!best || dist < best.dist) best = { field, price, dist };
  }
  return best;
}

export function projectLocal(m: ChartModel): void {
  const c = m.crosshair;
  if (!c.visible || c.remote) return;
  const b = m.buffer;
  const idx = Math.min(b.length - 1, Math.max(0, Math.round(m.time.xToIndex(c.rawX))));
  const pane = m.paneAt(c.rawY);
  c.index = idx;
  c.x = m.time.indexToX(idx);
  c.paneId = pane?.id ?? null;
  c.time = b.timestamps[idx];
  c.snapped = false;
  c.field = null;
  c.y = c.rawY;
  if (!pane) return;
  c.price = pane.scale.yToPrice(c.rawY - pane.top);
  if (pane.id !== 'main' || m.magnet === 'OFF') return;
  const fields: Array<[Field, number]> = [
    ['O', b.opens[idx]],
    ['H', b.highs[idx]],
    ['L', b.lows[idx]],
    ['C', b.closes[idx]],
  ];
  const best = nearestField(fields, (p) => pane.top + pane.scale.priceToY(p), c.rawY);
  if (best && (m.magnet === 'STRONG' || best.dist <= MAGNET_PX)) {
    c.snapped = true;
    c.field = best.field;
    c.price = best.price;
    c.y = pane.top + pane.scale.priceToY(best.price);
  }
}

/** Shows another pane's time: at the last bar not after it, hidden outside the data. */
export function projectRemote(m: ChartModel, time: number): void {
  const c = m.crosshair;
  const b = m.buffer;
  const i = b.floorIndex(time);
  const n = b.length;
  const beyond = n > 0 && time > b.timestamps[n - 1] + b.barInterval(Math.max(0, n - 17));
  if (i < 0 || beyond) {
    c.visible = false;
    return;
  }
  const x = m.time.indexToX(i);
  c.visible = x >= 0 && x <= m.plotWidth;
  c.index = i;
  c.x = x;
  c.time = b.timestamps[i];
  c.snapped = false;
  c.paneId = null;
}

/**
 * Projects the crosshair again after the view or the bars changed; true when that showed or hid
 * it. Another pane's time is kept while it has no place on this chart (before its bars came, or
 * outside the view), so that it shows once it has one.
 */
export function reproject(m: ChartModel): boolean {
  const c = m.crosshair;
  const was = c.visible;
  if (c.remote && m.externalTime !== null) projectRemote(m, m.externalTime);
  else if (c.visible && !c.remote) projectLocal(m);
  return c.visible !== was;
}

export function emitCrosshair(m: ChartModel): void {
  const c = m.crosshair;
  if (c.remote) return;
  m.events.crosshair?.({
    visible: c.visible,
    time: c.visible ? c.time : NaN,
    index: c.visible ? c.index : -1,
  });
}

export function readoutAt(m: ChartModel, i: number): Readout {
  const b = m.buffer;
  const prev = i > 0 ? b.closes[i - 1] : b.opens[i];
  const r = m.time.visibleRange();
  const { knee } = b.volumeScale(r.from, r.to);
  const reported = b.reportedVolumes.get(b.timestamps[i]);
  return {
    index: i,
    sessionKind: m.sessionKindAt(b.timestamps[i]),
    time: b.timestamps[i],
    open: b.opens[i],
    high: b.highs[i],
    low: b.lows[i],
    close: b.closes[i],
    volume: b.volumes[i],
    reportedVolume: reported ?? null,
    compressed: knee > 0 && b.volumes[i] > knee,
    change: b.closes[i] - prev,
    changePct: prev ? ((b.closes[i] - prev) / prev) * 100 : 0,
    up: b.closes[i] >= b.opens[i],
  };
}

/** The read-out of the bar under the crosshair, or of the last bar. */
export function emitReadout(m: ChartModel): void {
  if (!m.events.readout) return;
  const n = m.buffer.length;
  if (n === 0) {
    m.events.readout(null);
    return;
  }
  m.events.readout(readoutAt(m, m.crosshair.visible ? m.crosshair.index : n - 1));
}

export function setLocalCrosshair(m: ChartModel, x: number, y: number): void {
  const c = m.crosshair;
  const was = c.visible;
  c.rawX = x;
  c.rawY = y;
  c.remote = false;
  c.visible = x >= 0 && x < m.plotWidth && y >= 0 && y < m.plotHeight && m.buffer.length > 0;
  projectLocal(m);
  m.externalTime = null;
  // A pointer moving over the axes changes nothing drawn (in compact mode the overlay
  // would be drawn again with everything on the shared canvas).
  if (was || c.visible) m.invalidate(OVERLAY);
  emitCrosshair(m);
  emitReadout(m);
}

export function hideCrosshair(m: ChartModel): void {
  if (!m.crosshair.visible) return;
  m.crosshair.visible = false;
  m.invalidate(OVERLAY);
  emitCrosshair(m);
  emitReadout(m);
}

/** Shows another pane's crosshair at `time` (null clears it). */
export function setExternalCrosshair(m: ChartModel, time: number | null, force: boolean): void {
  const c = m.crosshair;
  if (c.visible && !c.remote && !force) return;
  if (time === null) {
    if (c.remote) {
      c.visible = false;
      m.externalTime = null;
      m.invalidate(OVERLAY);
    }
    return;
  }
  m.externalTime = time;
  c.remote = true;
  projectRemote(m, time);
  m.invalidate(OVERLAY);
}
