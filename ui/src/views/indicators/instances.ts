// Indicator instances of a pane: adding one of a kind (ids, the moving-average period cycle,
// repeated colours, the relative-strength benchmark), applying a combination template, moving
// one among its neighbours, and bringing instances of a changed formula up to date.

import type { IndicatorMetadata } from '../../core/types';
import {
  copyIndicators,
  defaultIndicators,
  type IndicatorInstance,
} from '../../workspace/workspace';

/** The period a second and later SMA, EMA or WMA on a pane takes, by how many are there. */
export const MA_PERIOD_CYCLE = [20, 50, 200, 10, 100, 5] as const;
const MA_KINDS = new Set(['SMA', 'EMA', 'WMA']);

/** The colour of a repeated single-output main indicator, by how many are there. */
export const REPEAT_COLORS = [
  '#38bdf8',
  '#f59e0b',
  '#ec4899',
  '#a78bfa',
  '#26a69a',
  '#fb7185',
  '#4ade80',
] as const;

const SPY = 'US:ARCA:SPY';
const BTC = 'CRYPTO:BINANCE:BTCUSDT';
const ETH = 'CRYPTO:BINANCE:ETHUSDT';

/** The benchmarks offered in turn, by the pane's market. */
const BENCHMARKS: Record<string, readonly string[]> = {
  CRYPTO: [BTC, ETH, SPY],
  CN: ['CN:SSE:000001', 'CN:SSE:510300', 'CN:SZSE:399001'],
  OTHER: [SPY, 'US:NASDAQ:QQQ', 'US:ARCA:IWM'],
};

/** The first benchmark of the market's list not used on the pane and not the pane's symbol. */
export function chooseBenchmark(symbolId: string, used: readonly string[]): string {
  const market = symbolId.split(':')[0];
  const list = BENCHMARKS[market] ?? BENCHMARKS.OTHER;
  const free = list.find((b) => b !== symbolId && !used.includes(b));
  if (free) return free;
  if (market === 'CRYPTO') {
    const code = symbolId.split(':')[2] ?? '';
    return code.startsWith('BTC') ? symbolId.replace(/:BTC/, ':ETH') : BTC;
  }
  return market === 'CN' ? list[0] : SPY;
}

let counter = 0;

/** "ind-" + the kind in lower case (other characters "-") + "-" + the time in base 36 + "-" + a counter. */
export function newInstanceId(kind: string, now = Date.now()): string {
  counter += 1;
  const k = kind.toLowerCase().replace(/[^a-z0-9_-]/g, '-');
  return `ind-${k}-${now.toString(36)}-${counter}`;
}

/** The parameters a new instance takes: every declared default. */
export function defaultParams(meta: IndicatorMetadata): Record<string, unknown> {
  const params: Record<string, unknown> = {};
  for (const p of meta.params) params[p.key] = p.defaultValue;
  return params;
}

/** A new instance of the catalog entry for a pane showing `symbolId` with `existing` on it. */
export function newInstance(
  meta: IndicatorMetadata,
  existing: readonly IndicatorInstance[],
  symbolId: string,
  now = Date.now(),
): IndicatorInstance {
  const same = existing.filter((i) => i.kind === meta.kind).length;
  const params = defaultParams(meta);
  if (same > 0 && MA_KINDS.has(meta.kind))
    params.period = MA_PERIOD_CYCLE[same % MA_PERIOD_CYCLE.length];
  if (meta.kind === 'RS') {
    const used = existing
      .filter((i) => i.kind === 'RS' && typeof i.params.benchmark === 'string')
      .map((i) => String(i.params.benchmark).toUpperCase());
    params.benchmark = chooseBenchmark(symbolId, used);
  }
  const inst: IndicatorInstance = {
    instanceId: newInstanceId(meta.kind, now),
    kind: meta.kind,
    params,
    visible: true,
  };
  if (same > 0 && meta.placement === 'MAIN' && meta.outputs.length === 1)
    inst.colors = { [meta.outputs[0].key]: REPEAT_COLORS[same % REPEAT_COLORS.length] };
  if (meta.kind === 'SESSION_HL') inst.scaleBinding = 'NO_SCALE';
  return inst;
}

/** The template's instances as copies for a pane: ids kind + "-tpl-" + position + "-" + time. */
export function applyTemplate(
  items: readonly IndicatorInstance[],
  now = Date.now(),
): IndicatorInstance[] {
  return copyIndicators(items as IndicatorInstance[]).map((inst, k) => ({
    ...inst,
    instanceId: `${inst.kind.toLowerCase()}-tpl-${k}-${now.toString(36)}`,
  }));
}

/**
 * Swaps an instance with its neighbour among those of the same placement ("Move pane up" is
 * -1); the same list when it has none there.
 */
export function moveIndicator(
  list: readonly IndicatorInstance[],
  instanceId: string,
  delta: -1 | 1,
  catalog: readonly IndicatorMetadata[],
): IndicatorInstance[] {
  const placement = (i: IndicatorInstance) =>
    catalog.find((m) => m.kind === i.kind)?.placement ?? 'MAIN';
  const at = list.findIndex((i) => i.instanceId === instanceId);
  if (at < 0) return list as IndicatorInstance[];
  const own = placement(list[at]);
  let to = at + delta;
  while (to >= 0 && to < list.length && placement(list[to]) !== own) to += delta;
  if (to < 0 || to >= list.length) return list as IndicatorInstance[];
  const next = [...list];
  [next[at], next[to]] = [next[to], next[at]];
  return next;
}

/**
 * An instance of a formula whose catalog entry changed: parameters that still exist keep their
 * values, new ones take their defaults, gone ones go; colours and widths of gone outputs go.
 */
export function refreshInstance(
  inst: IndicatorInstance,
  meta: IndicatorMetadata,
): IndicatorInstance {
  const params: Record<string, unknown> = {};
  for (const p of meta.params)
    params[p.key] = p.key in inst.params ? inst.params[p.key] : p.defaultValue;
  const keys = new Set(meta.outputs.map((o) => o.key));
  const keep = <T>(m: Record<string, T> | undefined) =>
    m ? Object.fromEntries(Object.entries(m).filter(([k]) => keys.has(k))) : undefined;
  const next: IndicatorInstance = { ...inst, params };
  const colors = keep(inst.colors);
  const widths = keep(inst.lineWidths);
  if (colors) next.colors = colors;
  if (widths) next.lineWidths = widths;
  return next;
}

// ---- combination templates

export interface PresetTemplate {
  id: string;
  name: string;
  items: IndicatorInstance[];
}

const item = (
  kind: string,
  params: Record<string, unknown>,
  extra: Partial<IndicatorInstance> = {},
): IndicatorInstance => ({
  instanceId: `${kind.toLowerCase()}-preset`,
  kind,
  params,
  visible: true,
  ...extra,
});

const VOL = item('VOL', { maPeriod: 20 });
const PDH = item('SESSION_HL', {}, { scaleBinding: 'NO_SCALE' });
const BOLL = item('BOLL', { period: 20, stdDev: 2, source: 'close' });
const ema = (period: number, color: string) =>
  item('EMA', { period, source: 'close' }, { colors: { value: color } });

export const PRESET_TEMPLATES: readonly PresetTemplate[] = [
  {
    id: 'builtin-classic-trend',
    name: 'Classic Trend (EMA 20/50 + MACD + RSI)',
    items: defaultIndicators(),
  },
  {
    id: 'builtin-exit-gate-stress',
    name: 'Pro Full Stack (EMA 20/50/200 + BOLL + VOL + MACD + RSI)',
    items: [
      ema(20, '#38bdf8'),
      ema(50, '#f59e0b'),
      ema(200, '#ec4899'),
      BOLL,
      VOL,
      item('MACD', { fast: 12, slow: 26, signal: 9, source: 'close' }),
      item('RSI', { period: 14, source: 'close' }),
    ],
  },
  {
    id: 'builtin-volatility-momentum',
    name: 'Volatility & Strength (BOLL + VWAP + KDJ + ATR + ADX)',
    items: [
      BOLL,
      item('VWAP', {}),
      item('KDJ', { period: 9, kSmooth: 3, dSmooth: 3 }),
      item('ATR', { period: 14 }),
      item('ADX', { period: 14 }),
    ],
  },
  {
    id: 'builtin-smc-trend-breakout',
    name: 'Trend Breakout (SuperTrend + EMA Ribbon + PDH/PDL + VOL)',
    items: [
      item('SUPERTREND', { period: 10, multiplier: 3 }),
      item('EMA_RIBBON', { fast: 8, mid1: 13, mid2: 21, slow: 55, source: 'close' }),
      PDH,
      VOL,
    ],
  },
  {
    id: 'builtin-ict-smc-fvg',
    name: 'Smart Money / ICT (SMC + FVG + PDH/PDL + VOL)',
    items: [
      item('SMC', {
        swingLength: 5,
        showStructure: true,
        showOrderBlocks: true,
        obMitigation: 'wick',
        maxOrderBlocks: 4,
        showSwings: true,
      }),
      item('FVG', {
        minGapPct: 0,
        mitigation: 'fill',
        showMitigated: false,
        showMidline: true,
        maxZones: 6,
      }),
      PDH,
      VOL,
    ],
  },
  { id: 'builtin-clean-price', name: 'Clean Price Action (No Indicators)', items: [] },
];
