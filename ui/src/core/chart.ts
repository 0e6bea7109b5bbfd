// Chart loading: the first page, earlier pages, session snapshots and indicator
// columns. Inside the shell the core answers with binary packets; outside it the
// preview simulates crypto bars and the fallback worker computes indicators.

import { backend, via } from './backend';
import { isTimeframeSupported } from './capabilities';
import type { ChartRequest, EarlierRequest, IndicatorSpecRequest } from './types';

export type { ChartLoad, EarlierPage, IndicatorColumns } from './backend';
export type { ChartRequest, EarlierRequest } from './types';
export { canInflate } from './shell/shellChart';

/** The session key of a chart that names none. */
const DEFAULT_SESSION = 'main-pane';

function checkTimeframe(symbolId: string, timeframe: string): void {
  if (!isTimeframeSupported(symbolId, timeframe))
    throw new Error(`Unsupported timeframe: ${timeframe}`);
}

export async function fetchChartBars(req: ChartRequest) {
  checkTimeframe(req.symbolId, req.timeframe);
  return backend().fetchChartBars({
    ...req,
    sessionKey: req.sessionKey ?? DEFAULT_SESSION,
    limit: req.limit ?? 5000,
  });
}

export async function fetchEarlierChartPage(req: EarlierRequest) {
  checkTimeframe(req.symbolId, req.timeframe);
  return backend().fetchEarlierChartPage({
    ...req,
    sessionKey: req.sessionKey ?? DEFAULT_SESSION,
    limit: req.limit ?? 3000,
  });
}

export const fetchLastBarMeta = via('fetchLastBarMeta');
export const snapshotSessionBars = via('snapshotSessionBars');

export async function indicatorWarmupBars(specs: IndicatorSpecRequest[]): Promise<number> {
  if (specs.length === 0) return 0;
  return backend().indicatorWarmupBars(specs);
}

export const computeChartIndicators = via('computeChartIndicators');
export const closeChartSession = via('closeChartSession');

export async function getAdjustmentScale(args: {
  symbolId: string;
  timeframe: string;
  adjustment: string;
  sessionKey?: string;
  asOfUtcMs?: number;
}): Promise<unknown> {
  const market = args.symbolId.split(':')[0];
  if (market === 'CRYPTO' || (args.adjustment === 'NONE' && market !== 'CN')) return null;
  return backend().getAdjustmentScale({ ...args, sessionKey: args.sessionKey ?? DEFAULT_SESSION });
}
