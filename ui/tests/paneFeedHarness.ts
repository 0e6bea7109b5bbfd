// The pane feed's test bench: bar and reply fixtures, the part of the engine the feed drives,
// a scripted backend and a feed on one pane.

import { readFileSync } from 'node:fs';
import { vi } from 'vitest';
import { injectBackend, type Backend, type ChartLoad, type EarlierPage } from '../src/core/backend';
import { toChartLoadError } from '../src/core/chartLoadFailure';
import type { BarFetchMeta, ChartLiveStreamEvent, IndicatorSpecRequest } from '../src/core/types';
import { decodeColumnarBars, encodeColumnarBars } from '../src/packets/packets';
import {
  PaneFeed,
  type Banner,
  type FeedEngine,
  type LoadState,
  type PaneFeedSink,
} from '../src/pane/paneFeed';
import type { FeedSnapshot } from '../src/pane/paneLogic';
import { defaultPane } from '../src/workspace/workspace';

export const MIN = 60_000;
const replies =
  process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
/** The core's refusal of a load whose session a later-started load took, as the shell reads it. */
export const superseded = () =>
  toChartLoadError(
    JSON.parse(readFileSync(`${replies.replace(/\/?$/, '/')}chart_load_superseded.json`, 'utf8')),
  );
export const bars = (times: number[]) =>
  decodeColumnarBars(
    encodeColumnarBars(
      times.map((time) => ({ time, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10 })),
    ),
  );
export const meta = (over: Partial<BarFetchMeta> = {}) => ({ ...over }) as BarFetchMeta;
export const loaded = (times: number[], m: BarFetchMeta | null = meta()): ChartLoad => ({
  bars: bars(times),
  ipcMs: 1,
  byteLength: 0,
  meta: m,
});
export const page = (times: number[], reason = 0): EarlierPage => ({
  ...loaded(times, null),
  page: { indicators: [], prefix: false, before: 0, reason },
});
export const liveBar = (time: number): ChartLiveStreamEvent =>
  ({
    event: {
      type: 'BarUpdated',
      bar: { time, open: 1, high: 2, low: 1, close: 2, volume: 3 },
    },
    marketRevision: 7,
    indicatorPoints: [],
  }) as unknown as ChartLiveStreamEvent;

/** The part of the chart engine the feed drives, holding bar times only. */
export class FakeEngine {
  times: number[] = [];
  historyRevision = 0;
  wantsHistory = false;
  upserts: Array<{ time: number; marketRevision: number | undefined }> = [];
  events: FeedEngine['events'] = {};
  listensForHistory = false;
  get buffer() {
    return {
      length: this.times.length,
      timestamps: Float64Array.from(this.times),
      historyRevision: this.historyRevision,
    };
  }
  setBars(b: ReturnType<typeof bars>) {
    this.times = Array.from(b.timestamps.subarray(0, b.count));
  }
  clearBars() {
    this.times = [];
  }
  prependBars(b: ReturnType<typeof bars>) {
    this.times = [...b.timestamps.subarray(0, b.count), ...this.times];
    this.historyRevision += 1;
    return b.count;
  }
  upsertBar(bar: { time: number }, update: { marketRevision?: number }) {
    this.upserts.push({ time: bar.time, marketRevision: update.marketRevision });
    if (bar.time > (this.times.at(-1) ?? -Infinity)) this.times.push(bar.time);
    return true;
  }
  historyRequestSize = () => 100;
  prefetchLookahead = () => 0;
  needsHistory = () => this.wantsHistory;
  setReportedVolumes() {}
  setSessionBands() {}
  setIndicators() {}
  beginIndicatorSnapshot() {}
  /** The indicator snapshots applied (their revision, with the bars held then). */
  applied: Array<{ revision: number; bars: number }> = [];
  applyIndicatorValues(_series: unknown, revision: number) {
    this.applied.push({ revision, bars: this.times.length });
  }
  warmups: number[] = [];
  setWarmupBars(bars: number) {
    this.warmups.push(bars);
  }
  setTimezone() {}
  setWatermark() {}
  setPrecision() {}
  notePageTime() {}
  /** Whether the feed let the chart draw before the window's first paint. */
  drawsBeforeWindow = false;
  drawBeforeWindowPaint() {
    this.drawsBeforeWindow = true;
  }
}

/** A backend whose chart members are scripted per test; anything else is not expected. */
export function chartBackend(members: Partial<Backend>): Backend {
  return new Proxy({ kind: 'shell', closeChartSession: async () => {}, ...members } as Backend, {
    get(t, m: string) {
      const v = (t as unknown as Record<string, unknown>)[m];
      return v ?? (() => Promise.reject(new Error(`unexpected ${m}`)));
    },
  });
}

export interface Live {
  onEvent: (e: ChartLiveStreamEvent) => void;
  onStatus: (s: string) => void;
}

export function harness(
  members: Partial<Backend>,
  symbolId = 'CRYPTO:BINANCE:BTCUSDT',
  specs: () => IndicatorSpecRequest[] = () => [],
) {
  const engine = new FakeEngine();
  const seen = {
    states: [] as LoadState[],
    feeds: [] as FeedSnapshot[],
    banners: [] as Array<Banner | null>,
    notes: [] as Array<string | null>,
    basis: [] as Array<number | undefined>,
  };
  const sink: PaneFeedSink = {
    loadState: (s) => seen.states.push(s),
    feed: (f) => seen.feeds.push(f),
    banner: (b) => seen.banners.push(b),
    count: () => {},
    liveNote: (n) => seen.notes.push(n),
    refused: () => {},
    extendedHours: () => {},
    drawingBasis: (t) => seen.basis.push(t),
  };
  injectBackend(chartBackend(members));
  const pane = defaultPane('p1', { symbolId, timeframe: '1m' });
  const feed = new PaneFeed(
    engine as unknown as FeedEngine,
    'main:p1',
    {
      pane: () => pane,
      catalog: () => [],
      specs,
      active: () => true,
      replaying: () => false,
      canPage: () => true,
      text: (key) => key,
    },
    sink,
  );
  return { engine, feed, seen };
}

/** Lets the awaited replies settle without moving the clock. */
export const settle = () => vi.advanceTimersByTimeAsync(0);
