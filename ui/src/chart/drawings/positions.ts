// Long and short positions: which side of the entry the target and stop must keep, and the
// position size shown on the entry label.

import type { DrawingObject, PositionStyle } from './model';

/** +1 for a long position, −1 for a short one, 0 for other kinds. */
export function positionDirection(d: Pick<DrawingObject, 'kind'>): number {
  return d.kind === 'LongPosition' ? 1 : d.kind === 'ShortPosition' ? -1 : 0;
}

/** Target on the profit side and stop on the loss side of the entry (true for other kinds). */
export function positionSidesValid(d: Pick<DrawingObject, 'kind' | 'anchors'>): boolean {
  const dir = positionDirection(d);
  if (dir === 0 || d.anchors.length < 3) return true;
  const [entry, target, stop] = d.anchors.map((a) => a.price);
  return (target - entry) * dir > 0 && (entry - stop) * dir > 0;
}

export interface PositionSizing {
  risk: number;
  reward: number;
  /** reward / risk, null unless both are positive. */
  ratio: number | null;
  /** null when it is not a finite number (a zero point value, lot or fx). */
  quantity: number | null;
  win: number | null;
  lose: number | null;
  currency: string;
}

const num = (v: number | undefined, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? v : fallback;

/** The sizing of a position from its three prices (entry, target, stop) and its settings. */
export function positionSizing(
  dir: number,
  entry: number,
  target: number,
  stop: number,
  style: PositionStyle = {},
): PositionSizing {
  const risk = (entry - stop) * dir;
  const reward = (target - entry) * dir;
  const account = num(style.account, 10000);
  const leverage = num(style.leverage, 1);
  const unit = num(style.pointValue, 1) * num(style.lot, 1) * num(style.fx, 1);
  const riskSetting = num(style.risk, 1);
  const precision = Math.min(8, Math.max(0, Math.round(num(style.precision, 2))));
  const budget = style.percent === false ? riskSetting : (riskSetting * account) / 100;
  const scale = 10 ** precision;
  const raw = Math.min(budget / (risk * unit), (account * leverage) / (entry * unit));
  const q = Math.floor(raw * scale) / scale;
  const quantity = Number.isFinite(q) && risk > 0 ? q : null;
  return {
    risk,
    reward,
    ratio: risk > 0 && reward > 0 ? reward / risk : null,
    quantity,
    win: quantity === null ? null : quantity * reward * unit,
    lose: quantity === null ? null : quantity * risk * unit,
    currency: style.currency ?? '',
  };
}

/** The quantity as shown: "—" when it is not a finite number. */
export const formatQuantity = (q: number | null, precision = 2): string =>
  q === null || !Number.isFinite(q) ? '—' : q.toFixed(Math.min(8, Math.max(0, precision)));
