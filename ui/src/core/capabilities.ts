// Which timeframes each market and exchange supports, from the provider statuses.

import type { ProviderStatus, TimeframeRange } from './types';

let capabilities = new Map<string, TimeframeRange[]>();

export function setTimeframeCapabilities(statuses: readonly ProviderStatus[]): void {
  const next = new Map<string, TimeframeRange[]>();
  for (const status of statuses) {
    if (!status.enabled || !status.timeframeRanges) continue;
    for (const route of status.chartRoutes ?? []) {
      if (route.selected) next.set(`${route.market}:${route.exchange}`, status.timeframeRanges);
    }
  }
  capabilities = next;
}

function rangesFor(symbolId: string): TimeframeRange[] | undefined {
  const cut = symbolId.lastIndexOf(':');
  return capabilities.get(cut >= 0 ? symbolId.slice(0, cut) : symbolId);
}

export function isTimeframeSupported(symbolId: string, timeframe: string): boolean {
  const ranges = rangesFor(symbolId);
  if (!ranges) return true;
  const count = Number(timeframe.slice(0, -1));
  const unit = timeframe.slice(-1);
  return ranges.some((r) => r.unit === unit && r.min <= count && count <= r.max);
}

export function nearestSupportedTimeframe(symbolId: string, timeframe: string): string {
  const ranges = rangesFor(symbolId);
  if (!ranges || isTimeframeSupported(symbolId, timeframe)) return timeframe;
  if (isTimeframeSupported(symbolId, '1m')) return '1m';
  return ranges.length ? `${ranges[0].min}${ranges[0].unit}` : timeframe;
}
