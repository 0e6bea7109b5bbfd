// The feed of one chart pane, free of any view framework: the load into the pane's chart
// session, indicator columns, paging older history with its back-off, the live stream, the
// resync that replays live bars over a fresh snapshot, and the timed reloads. It talks to the
// core through the command wrappers (so through whichever backend answers) and reports to a
// narrow sink; the pane view draws what the sink is told.

import type { ChartEngine, LiveUpdate } from '../chart/engine';
import {
  closeChartSession,
  fetchChartBars,
  fetchEarlierChartPage,
  snapshotSessionBars,
  type ChartLoad,
} from '../core/chart';
import { bandsAsTimes, reportedVolumeMap } from '../core/chartMeta';
import { subscribeLiveChartStream } from '../core/live';
import type {
  BarFetchMeta,
  ChartLiveStreamEvent,
  IndicatorMetadata,
  IndicatorSpecRequest,
} from '../core/types';
import type { TextParams } from '../locale/locale';
import { symbolCode } from '../market/vocabulary';
import type { BarRecord } from '../packets/packets';
import type { PaneConfig } from '../workspace/workspace';
import {
  firstPageRequest,
  takeEarlyFirstPage,
  type EarlyLoad,
  type FirstPageRequest,
} from './earlyFirstPage';
import { askIndicators, requestIndicators, type AskedIndicators } from './paneIndicators';
import {
  dataKey,
  defaultPrecision,
  defaultTimezone,
  effectiveAdjustment,
  engineIndicators,
  MAX_TIMER_MS,
  pagingBackoffMs,
  PANE_BAR_LIMIT,
  isSupersededLoad,
  reloadDelayFor,
  RELOAD_AFTER_MS,
  statusFromChannel,
  type FeedSnapshot,
  type FeedStatus,
} from './paneLogic';

/** What the feed drives of the chart engine. */
export type FeedEngine = Pick<
  ChartEngine,
  | 'buffer'
  | 'events'
  | 'setBars'
  | 'clearBars'
  | 'prependBars'
  | 'upsertBar'
  | 'setReportedVolumes'
  | 'setSessionBands'
  | 'setIndicators'
  | 'beginIndicatorSnapshot'
  | 'applyIndicatorValues'
  | 'setWarmupBars'
  | 'setTimezone'
  | 'setWatermark'
  | 'setPrecision'
  | 'drawBeforeWindowPaint'
  | 'notePageTime'
  | 'historyRequestSize'
  | 'prefetchLookahead'
  | 'needsHistory'
  | 'listensForHistory'
>;

/**
 * What the pane states over its chart, kept as data so it reads in the language shown: a failed
 * load (the core's error), or a notice by its text key.
 */
export type Banner = { failure: unknown } | { key: string; params?: TextParams; alert: boolean };

export type LoadState = 'loading' | 'ready' | 'error';

/** Where the feed reports: the pane view, or a test. */
export interface PaneFeedSink {
  /** A load opened ('loading') or closed ('ready', 'error'). */
  loadState(state: LoadState): void;
  feed(snapshot: FeedSnapshot): void;
  banner(banner: Banner | null): void;
  /** The bars held changed in number. */
  count(n: number): void;
  /** Live updates cannot be shown: the stream's failure text, or null. */
  liveNote(text: string | null): void;
  /** The indicator kinds not computed, with the core's text, or null. */
  refused(refused: { kinds: string[]; err: string } | null): void;
  /** Whether the loaded symbol trades outside regular hours. */
  extendedHours(on: boolean): void;
  /** The drawing price scale is due again (a new China trading day, older US bars). */
  drawingBasis?(asOfUtcMs?: number): void;
}

/** What the feed reads from the pane at the moment it needs it. */
export interface PaneFeedSource {
  pane(): PaneConfig;
  catalog(): readonly IndicatorMetadata[];
  specs(): IndicatorSpecRequest[];
  active(): boolean;
  replaying(): boolean;
  /** Whether an older page may be asked now: the page is shown and the chart has a size. */
  canPage(): boolean;
  /** The session filter of a plan view shown on the pane, or null. */
  filter?(): string | null;
  text(key: string): string;
}

type Timer = ReturnType<typeof setTimeout> | 0;

export class PaneFeed {
  private gen = 0;
  private loadedKey = '';
  private loading = false;
  private paging = false;
  private exhausted = false;
  private failures = 0;
  private backoffUntil = 0;
  /** The pane's loads whose replies have not arrived yet, of any generation. */
  private unsettledLoads = 0;
  private pageTimer: Timer = 0;
  private reloadTimer: Timer = 0;
  private stopLive: (() => void) | null = null;
  private indGen = 0;
  private signature = '';
  private liveKind: FeedStatus = 'LIVE';
  private cacheNotice = false;
  private resyncing = false;
  private resyncAgain = false;
  private recorded: Array<[BarRecord, LiveUpdate]> = [];
  private snapshot: FeedSnapshot = { status: 'LOADING', latencyMs: null, errorMsg: null };
  private shownCount = -1;
  private closed = false;

  constructor(
    private readonly engine: FeedEngine,
    private readonly sessionKey: string,
    private readonly source: PaneFeedSource,
    private readonly sink: PaneFeedSink,
  ) {
    engine.events.historyNeeded = () => void this.requestPage();
  }

  /** The feed's state as last reported. */
  feed(): FeedSnapshot {
    return this.snapshot;
  }

  /** Whether the current load has finished with bars. */
  ready(): boolean {
    return this.loadedKey !== '' && !this.loading;
  }

  /** The data key of the finished load ('' while one runs or none finished). */
  loadedDataKey(): string {
    return this.loading ? '' : this.loadedKey;
  }

  /** Stops everything and closes the pane's chart session. */
  close(): void {
    this.closed = true;
    this.gen += 1;
    this.stopLive?.();
    this.stopLive = null;
    clearTimeout(this.pageTimer);
    clearTimeout(this.reloadTimer);
    void closeChartSession(this.sessionKey);
  }

  /** The pane's indicator list changed: computed again when its requests did. */
  indicatorsChanged(): void {
    if (JSON.stringify(this.source.specs()) !== this.signature && this.loadedKey && !this.loading)
      void this.computeIndicators(this.gen);
  }

  /** The page became visible again: older history is asked if the chart wants it. */
  visible(): void {
    if (this.engine.needsHistory()) void this.requestPage();
  }

  /**
   * Reports the feed's state when a member of it changes. The same state told again (a stream
   * that says it is waiting while the pane is still loading) reports nothing: each report renders
   * the pane and reaches the window's feed pill.
   */
  private setFeed(next: Partial<FeedSnapshot>): void {
    const now = this.snapshot;
    const keys = Object.keys(next) as Array<keyof FeedSnapshot>;
    if (keys.every((k) => k in now && now[k] === next[k])) return;
    this.snapshot = { ...now, ...next };
    this.sink.feed(this.snapshot);
  }

  private showCount(): void {
    const n = this.engine.buffer.length;
    if (n === this.shownCount) return;
    this.shownCount = n;
    this.sink.count(n);
  }

  private scheduleReload(ms: number): void {
    clearTimeout(this.reloadTimer);
    const gen = this.gen;
    this.reloadTimer = setTimeout(
      () => {
        if (gen === this.gen) this.load();
      },
      Math.min(ms, MAX_TIMER_MS),
    );
  }

  /** Loads the pane's bars afresh into its session; any earlier load is overtaken. */
  load(): void {
    if (this.closed) return;
    const engine = this.engine;
    const gen = ++this.gen;
    this.stopLive?.();
    this.stopLive = null;
    clearTimeout(this.pageTimer);
    clearTimeout(this.reloadTimer);
    this.backoffUntil = 0;
    this.failures = 0;
    this.exhausted = false;
    this.paging = false;
    this.loading = true;
    this.loadedKey = '';
    this.cacheNotice = false;
    this.resyncing = false;
    this.resyncAgain = false;
    const p = this.source.pane();
    const filter = this.source.filter?.() ?? null;
    const key = dataKey(p.symbolId, p.timeframe, effectiveAdjustment(p), p.regularHours, filter);
    engine.clearBars();
    engine.setPrecision(defaultPrecision(p.symbolId));
    engine.setTimezone(defaultTimezone(p.symbolId));
    engine.setWatermark(`${symbolCode(p.symbolId)} · ${p.timeframe}`);
    engine.setIndicators(engineIndicators(p.indicators, this.source.catalog()), false);
    engine.listensForHistory = true;
    this.showCount();
    this.sink.loadState('loading');
    this.sink.banner(null);
    this.sink.liveNote(null);
    this.setFeed({ status: 'LOADING', latencyMs: null, errorMsg: null, failure: null });
    void this.run(gen, p, key, filter);
  }

  private async run(gen: number, p: PaneConfig, key: string, filter: string | null): Promise<void> {
    const engine = this.engine;
    const request = firstPageRequest(p, {
      sessionKey: this.sessionKey,
      limit: engine.historyRequestSize(),
      background: !this.source.active(),
      filter,
    });
    // The window's start may already have asked for this page (earlyFirstPage.ts).
    const taken = takeEarlyFirstPage(request);
    // An older load still on its way may start in the core after this one and take the session.
    const overtakable = this.unsettledLoads > 0 || taken.pending;
    // The indicator columns are asked for as soon as the session holds the bars, beside their
    // metadata rather than after it.
    const early: { asked?: AskedIndicators } = {};
    let load;
    try {
      if (taken.ready) {
        early.asked = taken.ready.asked;
        load = taken.ready.load;
      } else load = await this.fetchFirstPage(request, taken.load, early, gen);
    } catch (e) {
      if (gen !== this.gen) return;
      // The session went to one of this pane's older loads: ask again, so the newest request
      // is the one the pane shows.
      if (overtakable && isSupersededLoad(e)) {
        this.load();
        return;
      }
      this.loading = false;
      this.sink.banner({ failure: e });
      this.sink.loadState('error');
      this.setFeed({
        status: 'ERROR',
        errorMsg: e instanceof Error ? e.message : String(e),
        failure: { part: 'load', error: e },
      });
      const delay = reloadDelayFor(e);
      if (delay !== null) this.scheduleReload(delay);
      return;
    }
    if (gen !== this.gen) return;
    // Bars that came with the window's start are drawn in its first frame when they are in by then.
    if (taken.load) engine.drawBeforeWindowPaint();
    const meta = load.meta;
    this.sink.extendedHours(meta?.supportsExtendedHours === true);
    engine.setBars(load.bars, { resetView: true });
    if (meta) applyMeta(engine, meta, load.bars.timestamps, p.symbolId);
    this.showCount();
    await this.computeIndicators(gen, early.asked);
    if (gen !== this.gen) return;
    this.loading = false;
    this.loadedKey = key;
    // A change of the pane's indicators while the load ran was not asked for: it is now.
    this.indicatorsChanged();
    if (!meta?.fromCache) engine.notePageTime(load.ipcMs);
    this.sink.loadState('ready');
    this.liveKind = meta?.supportsWebsocket === false ? 'POLL' : 'LIVE';
    this.setFeed({ status: meta?.simulated ? 'SIM' : 'LOADING', latencyMs: load.ipcMs });
    const notice = meta?.cacheNotice ?? null;
    if (notice) {
      const [kind, ms] = notice.split(':');
      const at = Number(ms);
      const through = Number.isFinite(at) && at > 0 ? new Date(at).toLocaleString() : '—';
      this.cacheNotice = true;
      this.sink.banner({
        key: kind === 'cache' ? 'pane.cachedThrough' : 'pane.actionsThrough',
        params: { through },
        alert: false,
      });
      this.setFeed({ status: 'STALE' });
      this.scheduleReload(RELOAD_AFTER_MS);
      if (kind === 'cache') return;
    }
    if (engine.needsHistory()) void this.requestPage();
    await this.subscribe(gen, p);
  }

  /**
   * The pane's first page, counted among the unsettled loads until its reply arrives: the early
   * load when there is one to take, else asked for now. `early` gets the indicator columns asked
   * for beside it.
   */
  private async fetchFirstPage(
    req: FirstPageRequest,
    taken: Promise<EarlyLoad> | null,
    early: { asked?: AskedIndicators },
    gen: number,
  ): Promise<ChartLoad> {
    this.unsettledLoads += 1;
    try {
      if (taken) {
        const { load, asked } = await taken;
        early.asked = asked;
        return load;
      }
      return await fetchChartBars({
        ...req,
        onBarsInSession: () => {
          if (gen === this.gen) early.asked = askIndicators(this.sessionKey, this.source.specs());
        },
      });
    } finally {
      this.unsettledLoads -= 1;
    }
  }

  private async subscribe(gen: number, p: PaneConfig): Promise<void> {
    try {
      const stop = await subscribeLiveChartStream(
        {
          subKey: this.sessionKey,
          symbolId: p.symbolId,
          timeframe: p.timeframe,
          adjustment: effectiveAdjustment(p),
          sessionKey: this.sessionKey,
        },
        (message) => this.onLive(gen, message),
        (status) => this.onStatus(gen, status),
      );
      if (gen !== this.gen) stop();
      else this.stopLive = stop;
    } catch (e) {
      // No live stream: the chart stays as loaded, and the pane says so instead of syncing.
      if (gen !== this.gen) return;
      const text = e instanceof Error ? e.message : String(e);
      this.setFeed({ status: 'STALE', errorMsg: text, failure: { part: 'live', error: e } });
      this.sink.liveNote(text);
    }
  }

  private onLive(gen: number, message: ChartLiveStreamEvent): void {
    if (gen !== this.gen || this.source.replaying()) return;
    if (message.requiresResync) {
      void this.resync();
      return;
    }
    const ev = message.event;
    if (ev.type !== 'BarUpdated' && ev.type !== 'BarClosed') return;
    const bar = { ...ev.bar, volume: ev.bar.volume ?? NaN };
    const update: LiveUpdate = {
      points: message.indicatorPoints,
      marketRevision: message.marketRevision,
      sessionKind: message.sessionKind ?? null,
      reportedVolume: typeof message.reportedVolume === 'number' ? message.reportedVolume : null,
    };
    if (this.resyncing) this.recorded.push([bar, update]);
    const b = this.engine.buffer;
    const last = b.length ? b.timestamps[b.length - 1] : NaN;
    // a bar that opens a new China trading day moves the A-share price basis
    const chinaDay = (t: number) => Math.floor((t + 8 * 3_600_000) / 86_400_000);
    const newDay =
      this.source.pane().symbolId.startsWith('CN:') &&
      Number.isFinite(last) &&
      bar.time > last &&
      chinaDay(bar.time) !== chinaDay(last);
    this.engine.upsertBar(bar, update);
    if (newDay) this.sink.drawingBasis?.(bar.time);
    this.showCount();
  }

  private onStatus(gen: number, status: string): void {
    if (gen !== this.gen) return;
    const effect = statusFromChannel(status, this.liveKind, this.cacheNotice);
    if (effect.kind === 'gap') {
      const from = new Date(effect.from).toLocaleString();
      const to = new Date(effect.to).toLocaleString();
      this.sink.banner({ key: 'pane.repairGap', params: { from, to }, alert: false });
      this.setFeed({ status: 'STALE' });
    } else if (effect.kind === 'disconnected') {
      this.setFeed({
        status: 'ERROR',
        errorMsg: this.source.text('pane.disconnected'),
        failure: null,
      });
      this.sink.banner({ key: 'pane.disconnected', alert: true });
      this.scheduleReload(RELOAD_AFTER_MS);
    } else this.setFeed({ status: effect.status });
  }

  /**
   * Computes the pane's indicators and applies them to the engine's bars; `asked` is a request
   * already made for this load, taken when it was made for the list the pane has now.
   */
  private async computeIndicators(gen: number, asked?: AskedIndicators): Promise<void> {
    const engine = this.engine;
    if (gen !== this.gen || engine.buffer.length === 0) return;
    const current = this.source.specs();
    const previous = this.signature;
    this.signature = JSON.stringify(current);
    const mine = ++this.indGen;
    // With no indicators there is nothing to ask for, unless the session still runs the ones
    // just removed: an empty list clears them there, so their live points stop too.
    if (current.length === 0 && (previous === '' || previous === '[]')) {
      this.sink.refused(null);
      return;
    }
    engine.beginIndicatorSnapshot();
    const requests =
      asked?.signature === this.signature ? asked : requestIndicators(this.sessionKey, current);
    // Only the newest request of the current load is applied.
    const newest = () => gen === this.gen && mine === this.indGen;
    try {
      const { snapshot } = await requests.reply;
      if (!newest()) return;
      engine.applyIndicatorValues(snapshot.series, snapshot.marketRevision);
      this.sink.refused(null);
    } catch (e) {
      // The request failed: none of the pane's indicators is computed, and it says so.
      if (!newest()) return;
      const err = e instanceof Error ? e.message : String(e);
      this.setFeed({ errorMsg: err, failure: { part: 'indicators', error: e } });
      this.sink.refused({ kinds: [...new Set(current.map((s) => s.kind))], err });
    }
    const warmup = await requests.warmup;
    if (warmup !== null && gen === this.gen) engine.setWarmupBars(warmup);
  }

  /** The session's bars replace the buffer without a view reset; one resync at a time. */
  async resync(): Promise<void> {
    const engine = this.engine;
    if (this.resyncing) {
      this.resyncAgain = true;
      return;
    }
    this.resyncing = true;
    this.recorded = [];
    const gen = this.gen;
    try {
      do {
        this.resyncAgain = false;
        const p = this.source.pane();
        const historyBefore = engine.buffer.historyRevision;
        const snap = await snapshotSessionBars(this.sessionKey, p.symbolId, p.timeframe);
        if (gen !== this.gen) return;
        const prepended = engine.buffer.historyRevision !== historyBefore;
        if (
          prepended &&
          snap.bars.count > 0 &&
          snap.bars.timestamps[0] > engine.buffer.timestamps[0]
        ) {
          this.resyncAgain = true;
          continue;
        }
        engine.setBars(snap.bars, { resetView: false });
        if (snap.meta) applyMeta(engine, snap.meta, snap.bars.timestamps, p.symbolId);
        for (const [bar, update] of this.recorded)
          engine.upsertBar(bar, { ...update, marketRevision: undefined });
        this.showCount();
        await this.computeIndicators(gen);
      } while (this.resyncAgain && gen === this.gen);
      this.recorded = [];
    } catch {
      if (gen === this.gen) this.load();
    } finally {
      this.resyncing = false;
    }
  }

  /** Asks the page of bars before the first one held, unless paging may not run now. */
  async requestPage(): Promise<void> {
    const engine = this.engine;
    if (this.loading || this.paging || this.exhausted || this.closed) return;
    if (!this.source.canPage() || this.source.replaying()) return;
    if (engine.buffer.length >= PANE_BAR_LIMIT || Date.now() < this.backoffUntil) return;
    const p = this.source.pane();
    const gen = this.gen;
    this.paging = true;
    const started = performance.now();
    try {
      const page = await fetchEarlierChartPage({
        symbolId: p.symbolId,
        timeframe: p.timeframe,
        limit: engine.historyRequestSize(),
        adjustment: effectiveAdjustment(p),
        sessionKey: this.sessionKey,
        background: !this.source.active(),
        lookahead: engine.prefetchLookahead(),
      });
      if (gen !== this.gen) return;
      this.paging = false;
      const first = engine.buffer.timestamps[0];
      const info = page.page;
      if (page.bars.count === 0) {
        const reason = info?.reason ?? 3;
        if (reason === 1 || reason === 2 || reason === 3) this.exhausted = true;
        else if (reason === 5) this.backOff(null);
        return;
      }
      if (info?.prefix && info.before !== first) {
        void this.resync();
        return;
      }
      // Only bars older than the first one on screen are taken.
      const ts = page.bars.timestamps;
      let older = 0;
      while (older < page.bars.count && ts[older] < first) older += 1;
      if (older === 0) {
        this.exhausted = true;
        return;
      }
      this.failures = 0;
      if (!page.meta?.fromCache) engine.notePageTime(performance.now() - started);
      // A prefix page's bands count over its bars followed by the bars held before it.
      const held = info?.prefix ? engine.buffer.timestamps.slice(0, engine.buffer.length) : null;
      const slice = (a: Float64Array) => a.subarray(0, older);
      engine.prependBars({
        count: older,
        timestamps: slice(page.bars.timestamps),
        opens: slice(page.bars.opens),
        highs: slice(page.bars.highs),
        lows: slice(page.bars.lows),
        closes: slice(page.bars.closes),
        volumes: slice(page.bars.volumes),
      });
      if (page.meta) {
        const times = held ? concatTimes(page.bars.timestamps, held) : page.bars.timestamps;
        applyMeta(engine, page.meta, times, p.symbolId);
      }
      if (p.symbolId.startsWith('US:') && effectiveAdjustment(p) !== 'NONE')
        this.sink.drawingBasis?.();
      this.showCount();
      const columns = info?.indicators ?? [];
      if (columns.length > 0 && info && !info.prefix) {
        for (const snap of columns) engine.applyIndicatorValues(snap.series, snap.marketRevision);
      } else if (this.source.specs().length > 0) {
        await this.computeIndicators(gen);
      }
      if (gen === this.gen && engine.needsHistory()) void this.requestPage();
    } catch (e) {
      if (gen !== this.gen) return;
      this.paging = false;
      const message = e instanceof Error ? e.message : String(e);
      if (message.includes('CHART_SOURCE_CHANGED')) {
        this.load();
        return;
      }
      const retry = (e as { retryAfterMs?: number | null }).retryAfterMs ?? null;
      this.backOff(retry);
    }
  }

  private backOff(retryAfterMs: number | null): void {
    const wait = pagingBackoffMs(this.failures, retryAfterMs);
    this.failures += 1;
    this.backoffUntil = Date.now() + wait;
    clearTimeout(this.pageTimer);
    const gen = this.gen;
    this.pageTimer = setTimeout(() => {
      if (gen !== this.gen) return;
      this.backoffUntil = 0;
      void this.requestPage();
    }, wait);
  }
}

/** The bars' concatenation of two time columns. */
function concatTimes(front: Float64Array, back: Float64Array): Float64Array {
  const out = new Float64Array(front.length + back.length);
  out.set(front);
  out.set(back, front.length);
  return out;
}

/**
 * What the chart takes from the session's metadata: its session bands (crypto trades around the
 * clock and has none), counted over `times`, and the reported volumes.
 */
function applyMeta(
  engine: FeedEngine,
  meta: BarFetchMeta,
  times: ArrayLike<number>,
  symbolId: string,
): void {
  if (!symbolId.startsWith('CRYPTO:'))
    engine.setSessionBands(bandsAsTimes(meta.sessionBands, times));
  engine.setReportedVolumes(reportedVolumeMap(meta));
}
