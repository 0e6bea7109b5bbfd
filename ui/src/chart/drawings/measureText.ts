// The read-outs of the measuring kinds: price change, bar count, duration and volume.

import type { MeasurementStyle } from './model';

const signed = (v: number, digits: number) => `${v >= 0 ? '+' : ''}${v.toFixed(digits)}`;

/** "+1.25 (+0.83%) 125 ticks": the change, its percent and, when asked, the ticks. */
export function priceChangeText(
  from: number,
  to: number,
  precision: number,
  m: MeasurementStyle = {},
  ticks = false,
): string {
  const change = to - from;
  const parts: string[] = [];
  if (m.price !== false) parts.push(signed(change, precision));
  if (m.percent !== false && from !== 0) parts.push(`(${signed((change / from) * 100, 2)}%)`);
  if (ticks || m.ticks) {
    const tick = 10 ** -precision;
    parts.push(`${Math.round(change / tick)} ticks`);
  }
  return parts.join(' ');
}

/** "3d 4h 5m", zero parts left out, "0s" for none. */
export function durationText(ms: number): string {
  let s = Math.round(Math.abs(ms) / 1000);
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const parts = [d && `${d}d`, h && `${h}h`, m && `${m}m`, s && `${s}s`].filter(Boolean);
  return parts.length ? parts.join(' ') : '0s';
}

/** Bars, duration and volume joined by " · ". */
export function timeSpanText(
  bars: number,
  durationMs: number,
  volume: number | null,
  fields: { bars?: boolean; duration?: boolean; volume?: boolean },
): string {
  const parts: string[] = [];
  if (fields.bars !== false) parts.push(`${bars} ${Math.abs(bars) === 1 ? 'bar' : 'bars'}`);
  if (fields.duration) parts.push(durationText(durationMs));
  if (fields.volume && volume !== null && Number.isFinite(volume))
    parts.push(`Vol ${formatVolume(volume)}`);
  return parts.join(' · ');
}

export function formatVolume(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e9) return `${(v / 1e9).toFixed(2)}B`;
  if (a >= 1e6) return `${(v / 1e6).toFixed(2)}M`;
  if (a >= 1e3) return `${(v / 1e3).toFixed(2)}K`;
  return `${Math.round(v)}`;
}
