// The shell's answers for chart loads, indicator columns and the live stream:
// binary packets from the core, decoded here.

import { timeframeDurationMs } from '../../market/vocabulary';
import {
  decodeChartPage,
  decodeColumnarBars,
  decodeIndicatorPage,
  decodeIndicatorSnapshot,
} from '../../packets/packets';
import type { Backend } from '../backend';
import { Channel, invoke } from '../bridge';
import { toChartLoadError } from '../chartLoadFailure';
import { readBarFetchMeta } from '../chartMeta';
import { noteRejection, rejectionText } from '../rejections';
import type { BarFetchMeta, ChartLiveStreamEvent } from '../types';

type ChartMembers =
  | 'fetchChartBars'
  | 'fetchEarlierChartPage'
  | 'fetchLastBarMeta'
  | 'snapshotSessionBars'
  | 'indicatorWarmupBars'
  | 'computeChartIndicators'
  | 'closeChartSession'
  | 'getAdjustmentScale'
  | 'subscribeLiveChartStream';

/** Whether this page can inflate the compressed indicator block of an earlier page. */
export function canInflate(): boolean {
  return typeof DecompressionStream !== 'undefined';
}

async function inflate(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes as Uint8Array<ArrayBuffer>])
    .stream()
    .pipeThrough(new DecompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

/** A live message with a null bar volume read as NaN, the chart's "no volume". */
export function normalizeLiveMessage(message: ChartLiveStreamEvent): ChartLiveStreamEvent {
  const event = message?.event;
  if (
    event &&
    (event.type === 'BarClosed' || event.type === 'BarUpdated') &&
    event.bar &&
    event.bar.volume === null
  ) {
    return { ...message, event: { ...event, bar: { ...event.bar, volume: NaN } } };
  }
  return message;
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

export const shellChart: Pick<Backend, ChartMembers> = {
  fetchChartBars: async (req) => {
    const filter = req.filter && req.filter !== 'ALL' ? req.filter : null;
    const args = {
      regularHours: req.regularHours ?? false,
      background: req.background ?? false,
      filter,
      symbolId: req.symbolId,
      timeframe: req.timeframe,
      limit: req.limit,
      adjustment: req.adjustment ?? 'NONE',
      forceRefresh: req.forceRefresh ?? false,
      sessionKey: req.sessionKey,
      progressive: req.progressive ?? false,
    };
    const { bytes, ipcMs } = await timedBinary(
      filter ? 'fetch_plan_chart_bars' : 'fetch_bars_binary',
      args,
    );
    req.onBarsInSession?.();
    const bars = decodeColumnarBars(bytes);
    const meta = await lastBarMeta(req.sessionKey, req.symbolId, req.timeframe);
    return { bars, ipcMs, byteLength: bytes.byteLength, meta };
  },

  fetchEarlierChartPage: async (req) => {
    const args = {
      symbolId: req.symbolId,
      timeframe: req.timeframe,
      limit: req.limit,
      adjustment: req.adjustment ?? 'NONE',
      sessionKey: req.sessionKey,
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
  },

  fetchLastBarMeta: (sessionKey, symbolId, timeframe) =>
    invoke('fetch_last_bar_meta', { sessionKey, symbolId, timeframe }),

  snapshotSessionBars: async (sessionKey, symbolId, timeframe) => {
    const bytes = await invoke<ArrayBuffer>('snapshot_session_bars', { sessionKey });
    const bars = decodeColumnarBars(bytes);
    const intraday = !symbolId.startsWith('CRYPTO:') && timeframeDurationMs(timeframe) < 86_400_000;
    return { bars, meta: intraday ? await lastBarMeta(sessionKey, symbolId, timeframe) : null };
  },

  indicatorWarmupBars: (specs) => invoke('indicator_warmup_bars', { specs }),

  computeChartIndicators: async (sessionKey, specs) => {
    const started = performance.now();
    let bytes: ArrayBuffer;
    try {
      bytes = await invoke<ArrayBuffer>('compute_chart_indicators', { sessionKey, specs });
    } catch (e) {
      throw e instanceof Error ? e : new Error(rejectionText(e), { cause: e });
    }
    return {
      snapshot: decodeIndicatorSnapshot(bytes),
      ipcMs: performance.now() - started,
      byteLength: bytes.byteLength,
    };
  },

  closeChartSession: async (sessionKey) => {
    await invoke('close_chart_session', { sessionKey }).catch((e) =>
      noteRejection('close_chart_session', e),
    );
  },

  getAdjustmentScale: (args) => invoke('get_adjustment_scale', { ...args }),

  subscribeLiveChartStream: async (req, onEvent, onStatus) => {
    const eventChannel = new Channel<ChartLiveStreamEvent>((m) => onEvent(normalizeLiveMessage(m)));
    const statusChannel = new Channel<string>(onStatus);
    let subId: number;
    try {
      subId = await invoke<number>('subscribe_live_chart_stream', {
        subKey: req.subKey,
        symbolId: req.symbolId,
        timeframe: req.timeframe,
        adjustment: req.adjustment,
        onEvent: eventChannel,
        onStatus: statusChannel,
      });
    } catch (e) {
      eventChannel.close();
      statusChannel.close();
      throw new Error(rejectionText(e), { cause: e });
    }
    return () => {
      invoke('unsubscribe_live_bars', { subKey: req.subKey, subId }).catch((e) =>
        noteRejection('unsubscribe_live_bars', e),
      );
    };
  },
};
