// Chart loading: the first page, earlier pages, session snapshots and indicator
// columns. Inside the shell the core answers with binary packets; outside it the
// preview simulates crypto bars and the fallback worker computes indicators.

import { timeframeDurationMs } from '../market/vocabulary';
import {
  decodeChartPage,
  decodeColumnarBars,
  decodeIndicatorPage,
  decodeIndicatorSnapshot,
  encodeColumnarBars,
  type ColumnarBars,
  type IndicatorSnapshot,
} from '../packets/packets';
import {
  MAX_SIM_BARS,
  SIM_META,
  simulateFirstPage,
  simulateOlderBars,
} from '../preview/simulation';
import { heldSeries } from '../preview/heldSeries';
import { workerClose, workerCompute, workerSetBars } from '../worker/client';
import { inShell, invoke } from './bridge';
import { toChartLoadError } from './chartLoadFailure';
import { isTimeframeSupported } from './capabilities';
import { readBarFetchMeta } from './chartMeta';
import { noteRejection, rejectionText } from './rejections';
import type { BarFetchMeta, IndicatorSpecRequest } from './types';

export interface ChartRequest {
  symbolId: string;
  timeframe: string;
  limit?: number;
  adjustment?: string;
  forceRefresh?: boolean;
  sessionKey?: string;
  progressive?: boolean;
  regularHours?: boolean;
  background?: boolean;
  filter?: string | null;
}

export interface ChartLoad {
  bars: ColumnarBars;
  ipcMs: number;
  byteLength: number;
  meta: BarFetchMeta | null;
}

export interface EarlierPage extends ChartLoad {
  page?: { indicators: IndicatorSnapshot[]; prefix: boolean; before: number; reason: number };
}

const DEFAULT_SESSION = 'main-pane';

function checkTimeframe(symbolId: string, timeframe: string): void {
  if (!isTimeframeSupported(symbolId, timeframe))
    throw new Error(`Unsupported timeframe: ${timeframe}`);
}

async function lastBarMeta(
  sessionKey: string,
  symbolId: string,
  timeframe: string,
): Promise<BarFetchMeta | null> {
  try {
    const reply = await invoke<unknown>('fetch_last_bar_meta', { sessionKey, symbolId, timeframe });
    return readBarFetchMeta(reply);
  } catch (e) {
    // The bars are shown without their metadata; the refusal is written down, not dropped.
    noteRejection('fetch_last_bar_meta', e);
    return null;
  }
}

async function timedBinary(
  cmd: string,
  args: Record<string, unknown>,
): Promise<{ bytes: ArrayBuffer; ipcMs: number }> {
  const started = performance.now();
  let bytes: ArrayBuffer;
  try {
    bytes = await invoke<ArrayBuffer>(cmd, args);
  } catch (e) {
    throw toChartLoadError(e);
  }
  return { bytes, ipcMs: performance.now() - started };
}

function holdAndEncode(
  sessionKey: string,
  symbolId: string,
  timeframe: string,
  bars: ReturnType<typeof simulateFirstPage>,
) {
  heldSeries.set(sessionKey, { symbolId, timeframe, bars });
  const bytes = encodeColumnarBars(bars);
  const decoded = decodeColumnarBars(bytes);
  workerSetBars(sessionKey, symbolId, decoded);
  return { bars: decoded, byteLength: bytes.byteLength };
}

export async function fetchChartBars(req: ChartRequest): Promise<ChartLoad> {
  checkTimeframe(req.symbolId, req.timeframe);
  const sessionKey = req.sessionKey ?? DEFAULT_SESSION;
  const limit = req.limit ?? 5000;
  if (!inShell()) {
    const started = performance.now();
    if (!req.symbolId.startsWith('CRYPTO:BINANCE:')) throw new Error('DESKTOP_MARKET_API_REQUIRED');
    const step = timeframeDurationMs(req.timeframe);
    const sim = simulateFirstPage(req.symbolId, step, limit, Date.now());
    const { bars, byteLength } = holdAndEncode(sessionKey, req.symbolId, req.timeframe, sim);
    return { bars, byteLength, ipcMs: performance.now() - started, meta: { ...SIM_META } };
  }
  const filter = req.filter && req.filter !== 'ALL' ? req.filter : null;
  const args = {
    regularHours: req.regularHours ?? false,
    background: req.background ?? false,
    filter,
    symbolId: req.symbolId,
    timeframe: req.timeframe,
    limit,
    adjustment: req.adjustment ?? 'NONE',
    forceRefresh: req.forceRefresh ?? false,
    sessionKey,
    progressive: req.progressive ?? false,
  };
  const { bytes, ipcMs } = await timedBinary(
    filter ? 'fetch_plan_chart_bars' : 'fetch_bars_binary',
    args,
  );
  const bars = decodeColumnarBars(bytes);
  const meta = await lastBarMeta(sessionKey, req.symbolId, req.timeframe);
  return { bars, ipcMs, byteLength: bytes.byteLength, meta };
}

export interface EarlierRequest {
  symbolId: string;
  timeframe: string;
  limit?: number;
  adjustment?: string;
  sessionKey?: string;
  background?: boolean;
  lookahead?: number;
}

export function canInflate(): boolean {
  return typeof DecompressionStream !== 'undefined';
}

async function inflate(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes as Uint8Array<ArrayBuffer>])
    .stream()
    .pipeThrough(new DecompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

const EMPTY_BARS = (): ColumnarBars => decodeColumnarBars(encodeColumnarBars([]));

export async function fetchEarlierChartPage(req: EarlierRequest): Promise<EarlierPage> {
  checkTimeframe(req.symbolId, req.timeframe);
  const sessionKey = req.sessionKey ?? DEFAULT_SESSION;
  const limit = req.limit ?? 3000;
  if (!inShell()) {
    const started = performance.now();
    const held = heldSeries.get(sessionKey);
    if (!held || held.bars.length === 0 || held.bars.length >= MAX_SIM_BARS) {
      return { bars: EMPTY_BARS(), byteLength: 0, ipcMs: 0, meta: null };
    }
    const n = Math.min(limit, MAX_SIM_BARS - held.bars.length);
    const older = simulateOlderBars(held.bars[0], timeframeDurationMs(req.timeframe), n);
    const all = older.concat(held.bars);
    const { bars, byteLength } = holdAndEncode(sessionKey, held.symbolId, held.timeframe, all);
    return { bars, byteLength, ipcMs: performance.now() - started, meta: { ...SIM_META } };
  }
  const args = {
    symbolId: req.symbolId,
    timeframe: req.timeframe,
    limit,
    adjustment: req.adjustment ?? 'NONE',
    sessionKey,
    background: req.background ?? false,
    lookahead: req.lookahead ?? 0,
    acceptCompression: canInflate(),
  };
  const { bytes, ipcMs } = await timedBinary('fetch_earlier_chart_page', args);
  const page = decodeChartPage(bytes);
  let block = page.indicatorPayload;
  if (block.byteLength > 0 && page.compressedIndicators) block = await inflate(block);
  return {
    bars: page.bars,
    meta: readBarFetchMeta(page.meta),
    byteLength: bytes.byteLength,
    ipcMs,
    page: {
      indicators: decodeIndicatorPage(block),
      prefix: page.prefix,
      before: page.before,
      reason: page.reason,
    },
  };
}

export async function snapshotSessionBars(
  sessionKey: string,
  symbolId: string,
  timeframe: string,
): Promise<{ bars: ColumnarBars; meta: BarFetchMeta | null }> {
  if (!inShell()) {
    const held = heldSeries.get(sessionKey);
    return { bars: decodeColumnarBars(encodeColumnarBars(held?.bars ?? [])), meta: null };
  }
  const bytes = await invoke<ArrayBuffer>('snapshot_session_bars', { sessionKey });
  const bars = decodeColumnarBars(bytes);
  const intraday = !symbolId.startsWith('CRYPTO:') && timeframeDurationMs(timeframe) < 86_400_000;
  return { bars, meta: intraday ? await lastBarMeta(sessionKey, symbolId, timeframe) : null };
}

export async function indicatorWarmupBars(specs: IndicatorSpecRequest[]): Promise<number> {
  if (specs.length === 0) return 0;
  if (!inShell()) return 5000;
  return invoke<number>('indicator_warmup_bars', { specs });
}

export interface IndicatorColumns {
  snapshot: IndicatorSnapshot;
  ipcMs: number;
  byteLength: number;
}

export async function computeChartIndicators(
  sessionKey: string,
  specs: IndicatorSpecRequest[],
): Promise<IndicatorColumns> {
  const started = performance.now();
  let bytes: ArrayBuffer;
  if (inShell()) {
    try {
      bytes = await invoke<ArrayBuffer>('compute_chart_indicators', { sessionKey, specs });
    } catch (e) {
      throw toIndicatorError(e);
    }
  } else {
    const pending = workerCompute(sessionKey, specs);
    if (!pending)
      return { snapshot: { barCount: 0, marketRevision: 0, series: [] }, ipcMs: 0, byteLength: 0 };
    bytes = await pending;
  }
  return {
    snapshot: decodeIndicatorSnapshot(bytes),
    ipcMs: performance.now() - started,
    byteLength: bytes.byteLength,
  };
}

/** The core refused kinds of indicator that it cannot compute: the others may still be asked for. */
export class IndicatorRefusal extends Error {
  readonly kinds: string[];
  constructor(message: string, kinds: string[]) {
    super(message);
    this.name = 'IndicatorRefusal';
    this.kinds = kinds;
  }
}

// The member of the core's refusal that lists the refused kinds.
const REFUSED_KINDS_MEMBERS = ['refusedKinds'] as const;

/** The kinds listed by a refusal of `compute_chart_indicators`, or null for any other failure. */
export function refusedIndicatorKinds(reason: unknown): string[] | null {
  if (typeof reason !== 'object' || reason === null || reason instanceof Error) return null;
  const r = reason as Record<string, unknown>;
  for (const member of REFUSED_KINDS_MEMBERS) {
    const list = r[member];
    if (Array.isArray(list) && list.length > 0 && list.every((k) => typeof k === 'string'))
      return list as string[];
  }
  return null;
}

/** A rejection of `compute_chart_indicators` as an error: a refusal of kinds keeps its list. */
export function toIndicatorError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  const message = rejectionText(reason);
  const kinds = refusedIndicatorKinds(reason);
  return kinds ? new IndicatorRefusal(message, kinds) : new Error(message);
}

/** The specs without the refused kinds; null when none of them is refused. */
export function withoutKinds(
  specs: IndicatorSpecRequest[],
  kinds: readonly string[],
): IndicatorSpecRequest[] | null {
  const left = specs.filter((s) => !kinds.includes(s.kind));
  return left.length < specs.length ? left : null;
}

export async function closeChartSession(sessionKey: string): Promise<void> {
  if (!inShell()) {
    heldSeries.delete(sessionKey);
    workerClose(sessionKey);
    return;
  }
  await invoke('close_chart_session', { sessionKey }).catch((e) =>
    noteRejection('close_chart_session', e),
  );
}

export async function getAdjustmentScale(args: {
  symbolId: string;
  timeframe: string;
  adjustment: string;
  sessionKey?: string;
  asOfUtcMs?: number;
}): Promise<unknown> {
  const market = args.symbolId.split(':')[0];
  if (market === 'CRYPTO' || (args.adjustment === 'NONE' && market !== 'CN')) return null;
  if (!inShell()) return 1;
  return invoke('get_adjustment_scale', {
    ...args,
    sessionKey: args.sessionKey ?? DEFAULT_SESSION,
  });
}
