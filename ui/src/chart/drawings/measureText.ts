// The read-outs of the measuring kinds: price change, bar count, duration and volume, in the
// interface's language.

import type { ChartText } from '../chartText';
import type { MeasurementStyle } from './model';

const signed = (v: number, digits: number) => `${v >= 0 ? '+' : ''}${v.toFixed(digits)}`;

/** "+1.25 (+0.83%) 125 ticks": the change, its percent and, when asked, the ticks. */
export function priceChangeText(
  text: ChartText,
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
    parts.push(text.t('canvas.ticks', { n: Math.round(change / tick) }));
  }
  return parts.join(' ');
}

const UNITS: ReadonlyArray<[number, string]> = [
  [86400, 'canvas.days'],
  [3600, 'canvas.hours'],
  [60, 'canvas.minutes'],
  [1, 'canvas.seconds'],
];

/** "3d 4h 5m", zero parts left out, "0s" for none. */
export function durationText(text: ChartText, ms: number): string {
  let s = Math.round(Math.abs(ms) / 1000);
  const parts: string[] = [];
  for (const [size, key] of UNITS) {
    const n = Math.floor(s / size);
    s -= n * size;
    if (n) parts.push(text.t(key, { n }));
  }
  return parts.length ? parts.join(' ') : text.t('canvas.seconds', { n: 0 });
}

/** "12 bars", "1 bar". */
export const barCountText = (text: ChartText, bars: number): string =>
  text.t(Math.abs(bars) === 1 ? 'canvas.bar' : 'canvas.bars', { n: bars });

/** Bars, duration and volume joined by " · ". */
export function timeSpanText(
  text: ChartText,
  bars: number,
  durationMs: number,
  volume: number | null,
  fields: { bars?: boolean; duration?: boolean; volume?: boolean },
): string {
  const parts: string[] = [];
  if (fields.bars !== false) parts.push(barCountText(text, bars));
  if (fields.duration) parts.push(durationText(text, durationMs));
  if (fields.volume && volume !== null && Number.isFinite(volume))
    parts.push(text.t('canvas.volume', { v: formatVolume(volume) }));
  return parts.join(' · ');
}

export function formatVolume(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e9) return `${(v / 1e9).toFixed(2)}B`;
  if (a >= 1e6) return `${(v / 1e6).toFixed(2)}M`;
  if (a >= 1e3) return `${(v / 1e3).toFixed(2)}K`;
  return `${Math.round(v)}`;
}
