// The preview's chart: simulated crypto bars held per session, earlier pages
// simulated back to a cap, indicators and live ticks from the fallback worker.

import type { Backend } from '../core/backend';
import { DesktopOnly } from '../core/backend';
import { timeframeDurationMs } from '../market/vocabulary';
import {
  decodeColumnarBars,
  decodeIndicatorSnapshot,
  encodeColumnarBars,
  type BarRecord,
  type ColumnarBars,
} from '../packets/packets';
import { workerClose, workerCompute, workerSetBars } from '../worker/client';
import { heldSeries } from './heldSeries';
import { startSimulatedFeed } from './liveFeed';
import { MAX_SIM_BARS, SIM_META, simulateFirstPage, simulateOlderBars } from './simulation';

type ChartMembers = keyof typeof import('../core/shell/shellChart').shellChart;

/** The preview's stand-in for the warm-up the core would ask: every simulated bar. */
const PREVIEW_WARMUP_BARS = 5000;

const EMPTY_BARS = (): ColumnarBars => decodeColumnarBars(encodeColumnarBars([]));

function holdAndEncode(sessionKey: string, symbolId: string, timeframe: string, bars: BarRecord[]) {
  heldSeries.set(sessionKey, { symbolId, timeframe, bars });
  const bytes = encodeColumnarBars(bars);
  const decoded = decodeColumnarBars(bytes);
  workerSetBars(sessionKey, symbolId, decoded);
  return { bars: decoded, byteLength: bytes.byteLength };
}

export const previewChart: Pick<Backend, ChartMembers> = {
  fetchChartBars: async (req) => {
    const started = performance.now();
    if (!req.symbolId.startsWith('CRYPTO:BINANCE:')) throw new Error('DESKTOP_MARKET_API_REQUIRED');
    const step = timeframeDurationMs(req.timeframe);
    const sim = simulateFirstPage(req.symbolId, step, req.limit, Date.now());
    const { bars, byteLength } = holdAndEncode(req.sessionKey, req.symbolId, req.timeframe, sim);
    req.onBarsInSession?.();
    return { bars, byteLength, ipcMs: performance.now() - started, meta: { ...SIM_META } };
  },

  fetchEarlierChartPage: async (req) => {
    const started = performance.now();
    const held = heldSeries.get(req.sessionKey);
    if (!held || held.bars.length === 0 || held.bars.length >= MAX_SIM_BARS) {
      return { bars: EMPTY_BARS(), byteLength: 0, ipcMs: 0, meta: null };
    }
    const n = Math.min(req.limit, MAX_SIM_BARS - held.bars.length);
    const older = simulateOlderBars(held.bars[0], timeframeDurationMs(req.timeframe), n);
    const all = older.concat(held.bars);
    const { bars, byteLength } = holdAndEncode(req.sessionKey, held.symbolId, held.timeframe, all);
    return { bars, byteLength, ipcMs: performance.now() - started, meta: { ...SIM_META } };
  },

  fetchLastBarMeta: () => Promise.reject(new DesktopOnly('fetch_last_bar_meta')),

  snapshotSessionBars: async (sessionKey) => {
    const held = heldSeries.get(sessionKey);
    return { bars: decodeColumnarBars(encodeColumnarBars(held?.bars ?? [])), meta: null };
  },

  indicatorWarmupBars: async () => PREVIEW_WARMUP_BARS,

  computeChartIndicators: async (sessionKey, specs) => {
    const started = performance.now();
    const pending = workerCompute(sessionKey, specs);
    if (!pending)
      return { snapshot: { barCount: 0, marketRevision: 0, series: [] }, ipcMs: 0, byteLength: 0 };
    const bytes = await pending;
    return {
      snapshot: decodeIndicatorSnapshot(bytes),
      ipcMs: performance.now() - started,
      byteLength: bytes.byteLength,
    };
  },

  closeChartSession: async (sessionKey) => {
    heldSeries.delete(sessionKey);
    workerClose(sessionKey);
  },

  // Simulated bars are never adjusted.
  getAdjustmentScale: async () => 1,

  subscribeLiveChartStream: async (req, onEvent) => startSimulatedFeed(req, onEvent),
};
