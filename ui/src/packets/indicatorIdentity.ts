// The indicator identity: the spec hash and value reference by which the
// interface names an indicator instance. The core writes the same texts.

import { formatDecimal, roundHalfAwayFromZero, roundTo6 } from './decimal';

export const BUILTIN_INDICATOR_KINDS = [
  'SMA',
  'EMA',
  'WMA',
  'BOLL',
  'VWAP',
  'VOL',
  'MACD',
  'RSI',
  'RS',
  'KDJ',
  'ATR',
  'OBV',
  'ADX',
  'SUPERTREND',
  'EMA_RIBBON',
  'SESSION_HL',
  'DONCHIAN',
  'FVG',
  'SMC',
] as const;
export type BuiltinIndicatorKind = (typeof BUILTIN_INDICATOR_KINDS)[number];

export type IndicatorParams = Record<string, unknown>;

export function isBuiltinKind(kind: unknown): kind is BuiltinIndicatorKind {
  return typeof kind === 'string' && (BUILTIN_INDICATOR_KINDS as readonly string[]).includes(kind);
}

export function isCustomKind(kind: string): boolean {
  return kind.startsWith('CUSTOM:') && kind.length > 'CUSTOM:'.length;
}

const SOURCES = ['close', 'open', 'high', 'low', 'hl2', 'hlc3', 'ohlc4'];
export const DEFAULT_BENCHMARK = 'US:ARCA:SPY';

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export function numberParam(params: IndicatorParams, key: string, fallback: number): number {
  const v = params[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

export function roundedParam(
  params: IndicatorParams,
  key: string,
  fallback: number,
  lo: number,
  hi: number,
): number {
  return clamp(roundHalfAwayFromZero(numberParam(params, key, fallback)), lo, hi);
}

export function periodParam(params: IndicatorParams, key: string, fallback: number): number {
  return roundedParam(params, key, fallback, 1, 2000);
}

export function sourceParam(params: IndicatorParams, key = 'source'): string {
  const v = params[key];
  if (typeof v !== 'string') return 'close';
  const s = v.trim().toLowerCase();
  return SOURCES.includes(s) ? s : 'close';
}

export function flagParam(params: IndicatorParams, key: string, fallback: boolean): boolean {
  const v = params[key];
  if (typeof v === 'boolean') return v;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'string') {
    const s = v.trim().toLowerCase();
    if (s === 'true' || s === '1') return true;
    if (s === 'false' || s === '0') return false;
  }
  return fallback;
}

function choiceParam(
  params: IndicatorParams,
  key: string,
  choices: string[],
  fallback: string,
): string {
  const v = params[key];
  if (typeof v !== 'string') return fallback;
  const s = v.trim().toLowerCase();
  return choices.includes(s) ? s : fallback;
}

export function normalizeBenchmark(value: unknown): string {
  if (typeof value !== 'string') return DEFAULT_BENCHMARK;
  const text = value.trim().toUpperCase();
  const parts = text.split(':');
  if (parts.length !== 3) return DEFAULT_BENCHMARK;
  if (!['CRYPTO', 'US', 'CN'].includes(parts[0]) || parts[1] === '' || parts[2] === '') {
    return DEFAULT_BENCHMARK;
  }
  return text;
}

const decimal = (params: IndicatorParams, key: string, fallback: number, lo: number, hi: number) =>
  formatDecimal(clamp(numberParam(params, key, fallback), lo, hi));
const bit = (b: boolean) => (b ? '1' : '0');

function builtinSpecHash(kind: BuiltinIndicatorKind, p: IndicatorParams): string {
  const period = (key: string, fallback: number) => periodParam(p, key, fallback);
  const source = sourceParam(p);
  switch (kind) {
    case 'SMA':
      return `sma_${period('period', 20)}_${source}`;
    case 'EMA':
      return `ema_${period('period', 20)}_${source}`;
    case 'WMA':
      return `wma_${period('period', 20)}_${source}`;
    case 'BOLL':
      return `boll_${period('period', 20)}_${decimal(p, 'stdDev', 2, 0, 20)}_${source}`;
    case 'VWAP':
      return 'vwap_day';
    case 'VOL':
      return `vol_${period('maPeriod', 20)}`;
    case 'MACD': {
      const base = `macd_${period('fast', 12)}_${period('slow', 26)}_${period('signal', 9)}`;
      return source === 'close' ? base : `${base}_${source}`;
    }
    case 'RSI':
      return `rsi_${period('period', 14)}_${source}`;
    case 'RS': {
      const benchmark = normalizeBenchmark(p.benchmark).replaceAll(':', '~').toLowerCase();
      return `rs_${benchmark}_${roundedParam(p, 'maPeriod', 20, 0, 2000)}_${source}`;
    }
    case 'KDJ':
      return `kdj_${period('period', 9)}_${period('kSmooth', 3)}_${period('dSmooth', 3)}`;
    case 'ATR':
      return `atr_${period('period', 14)}`;
    case 'OBV':
      return 'obv';
    case 'ADX':
      return `adx_${period('period', 14)}`;
    case 'SUPERTREND':
      return `supertrend_${period('period', 10)}_${decimal(p, 'multiplier', 3, 0.1, 20)}`;
    case 'EMA_RIBBON':
      return `ema_ribbon_${period('fast', 8)}_${period('mid1', 13)}_${period('mid2', 21)}_${period('slow', 55)}_${source}`;
    case 'SESSION_HL':
      return 'session_hl';
    case 'DONCHIAN':
      return `donchian_${period('period', 20)}`;
    case 'FVG':
      return [
        'fvg',
        decimal(p, 'minGapPct', 0, 0, 10),
        choiceParam(p, 'mitigation', ['fill', 'close', 'touch'], 'fill'),
        bit(flagParam(p, 'showMitigated', false)),
        bit(flagParam(p, 'showMidline', true)),
        roundedParam(p, 'maxZones', 12, 1, 100),
      ].join('_');
    case 'SMC':
      return [
        'smc',
        roundedParam(p, 'swingLength', 5, 2, 50),
        bit(flagParam(p, 'showStructure', true)),
        bit(flagParam(p, 'showOrderBlocks', true)),
        choiceParam(p, 'obMitigation', ['wick', 'close'], 'wick'),
        roundedParam(p, 'maxOrderBlocks', 6, 1, 30),
        bit(flagParam(p, 'showSwings', true)),
      ].join('_');
  }
}

export interface CustomParamDecl {
  key: string;
  type?: string;
  default?: unknown;
  min?: unknown;
  max?: unknown;
}

export interface CustomIndicatorMeta {
  formulaHash?: string;
  params?: CustomParamDecl[];
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function customSpecHash(
  kind: string,
  p: IndicatorParams,
  meta?: CustomIndicatorMeta | null,
): string {
  const id = kind.slice('CUSTOM:'.length).trim().toLowerCase();
  const formulaHash =
    meta && typeof meta.formulaHash === 'string'
      ? meta.formulaHash.trim().toLowerCase()
      : '00000000';
  const pairs: Array<[string, number]> = [];
  const declared = meta?.params;
  if (declared && declared.length > 0) {
    for (const decl of declared) {
      const given = p[decl.key];
      let v = finite(given) ? given : finite(decl.default) ? decl.default : 0;
      if (finite(decl.min)) v = Math.max(decl.min, v);
      if (finite(decl.max)) v = Math.min(decl.max, v);
      v = decl.type === 'int' ? roundHalfAwayFromZero(v) : roundTo6(v);
      pairs.push([decl.key, v]);
    }
  } else {
    for (const [key, value] of Object.entries(p)) {
      if (finite(value)) pairs.push([key, roundTo6(value)]);
    }
  }
  // Sorted by the names as declared (upper case before lower case), as the core
  // sorts them, and written lower-cased.
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const text = pairs.map(([k, v]) => `~${k.toLowerCase()}=${formatDecimal(v)}`).join('');
  return `custom~${id}~${formulaHash}${text}`;
}

/** The spec hash of an indicator instance, or null for an unknown kind. */
export function indicatorSpecHash(
  kind: string,
  params: IndicatorParams | null | undefined,
  metadata?: CustomIndicatorMeta | null,
): string | null {
  const p = params ?? {};
  if (isBuiltinKind(kind)) return builtinSpecHash(kind, p);
  if (isCustomKind(kind)) return customSpecHash(kind, p, metadata);
  return null;
}

export function indicatorValueRef(specHash: string, outputKey: string): string {
  return `indicator:${specHash}:${outputKey}`;
}
