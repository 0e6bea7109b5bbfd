// Decisions of the chart pane that do not need the page: keys, reload delays,
// the paging back-off and the feed status of a status-channel message.

import type { IndicatorMetadata } from '../core/types';
import {
  indicatorSpecHash,
  indicatorValueRef,
  type CustomIndicatorMeta,
} from '../packets/indicatorIdentity';
import type { ChartIndicatorSpec, PlotType } from '../chart/engine';
import type { StructureOverlay } from '../chart/structureOverlay';
import { isColorText } from '../chart/colorText';
import type { IndicatorInstance } from '../workspace/workspace';
import { ChartLoadFailure } from '../core/chartLoadFailure';
import { colorOr } from '../chart/colorText';

export type FeedStatus = 'LOADING' | 'LIVE' | 'POLL' | 'SIM' | 'QUIET' | 'STALE' | 'ERROR';

/** The part of a pane's feed that failed: its load, its live stream or its indicators. */
export type FailedPart = 'load' | 'live' | 'indicators';

export interface FeedSnapshot {
  status: FeedStatus;
  latencyMs: number | null;
  errorMsg: string | null;
  /** What failed, with the core's error as it came, when `errorMsg` is the core's text. */
  failure?: { part: FailedPart; error: unknown } | null;
}

export const PANE_BAR_LIMIT = 50000;
export const MAX_TIMER_MS = 2147483647;
export const RELOAD_AFTER_MS = 30000;

/** The adjustment the core is asked for: only US and CN stocks are adjusted. */
export function effectiveAdjustment(p: { symbolId: string; adjustment: string }): string {
  const market = p.symbolId.split(':')[0];
  return market === 'US' || market === 'CN' ? p.adjustment : 'NONE';
}

/**
 * The chart session of a pane's main series: the window's label and the pane id that the pane
 * publishes on the sync bus. Every load of the pane reuses it, so the core holds one session per
 * pane however often its symbol or timeframe changes.
 */
export const paneSessionKey = (windowId: string, paneId: string) => `${windowId}:${paneId}`;

/** The chart session of a compared symbol of a pane. */
export const compareSessionKey = (paneKey: string, symbolId: string) =>
  `${paneKey}:cmp:${symbolId}`;

export function dataKey(
  symbolId: string,
  timeframe: string,
  adjustment: string,
  regularHours: boolean,
  filter?: string | null,
): string {
  return [
    symbolId,
    timeframe,
    adjustment,
    filter && filter !== 'ALL' ? filter : regularHours ? 'chart-rth' : 'chart-eth',
  ].join('/');
}

/** Wait before the next earlier-page attempt after `failures` consecutive failures (counting from 0). */
export function pagingBackoffMs(failures: number, retryAfterMs: number | null | undefined): number {
  if (typeof retryAfterMs === 'number' && Number.isFinite(retryAfterMs) && retryAfterMs > 0)
    return Math.min(MAX_TIMER_MS, retryAfterMs);
  return Math.min(30000, 1000 * 2 ** Math.min(5, Math.max(0, failures)));
}

const TRANSIENT = [
  'incomplete candle history',
  'upstream request timed out',
  'upstream network error',
  'Waiting for an updated A-share',
  'No consistent native reference',
];

/**
 * Whether the core refused a load because a load of the same chart session that began after it
 * took the session. The core numbers loads in the order their tasks start, which need not be the
 * order in which the pane asked for them.
 */
export function isSupersededLoad(error: unknown): boolean {
  return (
    error instanceof ChartLoadFailure &&
    error.code === 'LOAD' &&
    error.message === 'chart load superseded'
  );
}

/** When a failed load reloads by itself, in ms; null when it waits for the user. */
export function reloadDelayFor(error: unknown): number | null {
  if (error instanceof ChartLoadFailure && error.retryAfterMs !== null)
    return Math.min(MAX_TIMER_MS, error.retryAfterMs);
  const message = error instanceof Error ? error.message : String(error);
  return TRANSIENT.some((t) => message.includes(t)) ? RELOAD_AFTER_MS : null;
}

export type StatusEffect =
  | { kind: 'gap'; from: number; to: number }
  | { kind: 'disconnected' }
  | { kind: 'status'; status: FeedStatus };

export function statusFromChannel(
  message: string,
  liveKind: FeedStatus,
  cacheNotice: boolean,
): StatusEffect {
  if (message.startsWith('gap:')) {
    const [from, to] = message.slice(4).split(':').map(Number);
    return { kind: 'gap', from, to };
  }
  if (message === 'disconnected') return { kind: 'disconnected' };
  if (message === 'stale' || cacheNotice) return { kind: 'status', status: 'STALE' };
  if (message === 'quiet') return { kind: 'status', status: 'QUIET' };
  if (message === 'waiting') return { kind: 'status', status: 'LOADING' };
  return { kind: 'status', status: liveKind };
}

export const defaultPrecision = (symbolId: string) => (symbolId.includes('PEPE') ? 8 : 2);

export function defaultTimezone(symbolId: string): string {
  const market = symbolId.split(':')[0];
  return market === 'CN' ? 'Asia/Shanghai' : market === 'US' ? 'America/New_York' : 'UTC';
}

const PLOTS: readonly PlotType[] = [
  'LINE',
  'HISTOGRAM',
  'VOLUME_BAR',
  'DOT',
  'MARKER_ABOVE',
  'MARKER_BELOW',
  'STRUCTURE',
  'HIDDEN',
];

/** What a formula's spec hash is made of: its source hash and declared parameters. */
export function customIdentity(meta: IndicatorMetadata | undefined): CustomIndicatorMeta | null {
  if (!meta || !meta.kind.startsWith('CUSTOM:')) return null;
  return {
    formulaHash: meta.formulaHash,
    params: meta.params.map((p) => ({
      key: p.key,
      type: p.paramType,
      default: p.defaultValue,
      min: p.min,
      max: p.max,
    })),
  };
}

/** The engine's indicator list for a pane's indicator instances. */
export function engineIndicators(
  instances: readonly IndicatorInstance[],
  catalog: readonly IndicatorMetadata[],
): ChartIndicatorSpec[] {
  const out: ChartIndicatorSpec[] = [];
  for (const inst of instances) {
    const meta = catalog.find((m) => m.kind === inst.kind);
    const hash = indicatorSpecHash(inst.kind, inst.params, customIdentity(meta));
    if (!meta || !hash) continue;
    const hint = meta.scaleHint;
    const onMain = meta.placement === 'MAIN';
    out.push({
      instanceId: inst.instanceId,
      kind: inst.kind,
      paneId: onMain ? 'main' : `sub:${inst.instanceId}`,
      visible: inst.visible,
      showLabels: inst.showLabels !== false,
      scaleBinding: onMain ? (inst.scaleBinding ?? 'SHARED') : 'SHARED',
      scaleHint: hint && {
        includeZero: hint.includeZero,
        pinZero: hint.pinBottomZero,
        softMin: hint.softMin,
        softMax: hint.softMax,
        compact: hint.compactAxis,
        precision: hint.precision,
      },
      referenceLines: meta.referenceLines?.map((r) => ({
        value: r.value,
        solid: r.dashed === false,
        color: colorOr('rgba(148, 163, 184, 0.4)', r.color),
      })),
      referenceBand: meta.referenceBand && {
        high: meta.referenceBand.high,
        low: meta.referenceBand.low,
        color: meta.referenceBand.color,
      },
      bandFill: meta.bandFill && {
        upper: meta.bandFill.upperKey,
        lower: meta.bandFill.lowerKey,
        color: colorOr('rgba(56, 189, 248, 0.08)', meta.bandFill.color),
      },
      series: meta.outputs.map((o) => ({
        outputKey: o.key,
        valueRef: indicatorValueRef(hash, o.key),
        plot: PLOTS.includes(o.plotType as PlotType) ? (o.plotType as PlotType) : 'LINE',
        color: colorOr('#94a3b8', inst.colors?.[o.key], o.defaultColor),
        lineWidth: inst.lineWidths?.[o.key] ?? o.lineWidth,
        dash: o.lineDash,
        label: o.label,
      })),
    });
  }
  return out;
}

/** The pane's FVG and SMC instances as the structure overlay draws them. */
export function structureOverlays(
  instances: readonly IndicatorInstance[],
  catalog: readonly IndicatorMetadata[],
): StructureOverlay[] {
  const out: StructureOverlay[] = [];
  for (const inst of instances) {
    if (inst.kind !== 'FVG' && inst.kind !== 'SMC') continue;
    const meta = catalog.find((m) => m.kind === inst.kind);
    const color = (key: string) => {
      const c = inst.colors?.[key] ?? meta?.outputs.find((o) => o.key === key)?.defaultColor;
      return isColorText(c) ? c : null;
    };
    out.push({
      instanceId: inst.instanceId,
      kind: inst.kind,
      params: inst.params,
      visible: inst.visible,
      showLabels: inst.showLabels !== false,
      bull: color('bull'),
      bear: color('bear'),
    });
  }
  return out;
}
