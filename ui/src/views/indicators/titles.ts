// The title of an indicator instance, as the legend and value references show it: the kind's
// display name and its parameters in parentheses ("BOLL (20, 2)", "EMA Ribbon (8/13/21/55)"),
// a custom formula's short name and parameter values.

import type { IndicatorMetadata } from '../../core/types';
import { formatDecimal } from '../../packets/decimal';
import {
  normalizeBenchmark,
  numberParam,
  periodParam,
  roundedParam,
  type IndicatorParams,
} from '../../packets/indicatorIdentity';

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));
const dec = (p: IndicatorParams, key: string, d: number, lo: number, hi: number) =>
  formatDecimal(clamp(numberParam(p, key, d), lo, hi));

type Title = (p: IndicatorParams) => string;

const period =
  (name: string, key: string, d: number): Title =>
  (p) =>
    `${name} (${periodParam(p, key, d)})`;

const TITLES: Record<string, Title> = {
  SMA: period('SMA', 'period', 20),
  EMA: period('EMA', 'period', 20),
  WMA: period('WMA', 'period', 20),
  BOLL: (p) => `BOLL (${periodParam(p, 'period', 20)}, ${dec(p, 'stdDev', 2, 0, 20)})`,
  VWAP: () => 'VWAP',
  VOL: period('VOL', 'maPeriod', 20),
  MACD: (p) =>
    `MACD (${periodParam(p, 'fast', 12)}, ${periodParam(p, 'slow', 26)}, ${periodParam(p, 'signal', 9)})`,
  RSI: period('RSI', 'period', 14),
  RS: (p) => {
    const code = normalizeBenchmark(p.benchmark).split(':')[2];
    const ma = roundedParam(p, 'maPeriod', 20, 0, 2000);
    return ma > 0 ? `RS (${code}, ${ma})` : `RS (${code})`;
  },
  KDJ: (p) =>
    `KDJ (${periodParam(p, 'period', 9)}, ${periodParam(p, 'kSmooth', 3)}, ${periodParam(p, 'dSmooth', 3)})`,
  ATR: period('ATR', 'period', 14),
  OBV: () => 'OBV',
  ADX: period('ADX', 'period', 14),
  SUPERTREND: (p) =>
    `SuperTrend (${periodParam(p, 'period', 10)}, ${dec(p, 'multiplier', 3, 0.1, 20)})`,
  EMA_RIBBON: (p) =>
    `EMA Ribbon (${['fast', 'mid1', 'mid2', 'slow']
      .map((k, i) => periodParam(p, k, [8, 13, 21, 55][i]))
      .join('/')})`,
  SESSION_HL: () => 'PDH/PDL',
  DONCHIAN: period('Donchian', 'period', 20),
  FVG: (p) => {
    const gap = clamp(numberParam(p, 'minGapPct', 0), 0, 10);
    return gap > 0 ? `FVG (${formatDecimal(gap)}%)` : 'FVG';
  },
  SMC: (p) => `SMC (${roundedParam(p, 'swingLength', 5, 2, 50)})`,
};

/** The title of an instance of `kind`; a custom one needs its catalog entry. */
export function indicatorTitle(
  kind: string,
  params: IndicatorParams,
  meta?: IndicatorMetadata | null,
): string {
  const builtin = TITLES[kind];
  if (builtin) return builtin(params);
  const name = meta ? (meta.shortName || meta.name).trim() || kind : kind;
  if (!meta || meta.params.length === 0) return name;
  const values = meta.params.map((d) => {
    const v = params[d.key] ?? d.defaultValue;
    return typeof v === 'number' ? formatDecimal(v) : String(v);
  });
  return `${name} (${values.join(', ')})`;
}
