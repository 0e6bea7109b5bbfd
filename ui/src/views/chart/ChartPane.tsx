// One chart pane: its engine, the load into a chart session, indicator columns,
// paging older history, the live stream and feed status, the header, value row,
// corner controls and the error banner.

import { useEffect, useMemo, useRef, useState } from 'react';
import {
  ChartEngine,
  COMPARE_COLORS,
  type BridgeMarker,
  type BridgeStudy,
  type LiveUpdate,
  type PaneBox,
  type Readout,
} from '../../chart/engine';
import { Legend } from './Legend';
import { AxisMenu, IndicatorMenu, type AxisMenuAt, type IndicatorMenuAt } from './ContextMenus';
import type { BarRecord } from '../../packets/packets';
import {
  closeChartSession,
  fetchChartBars,
  fetchEarlierChartPage,
  snapshotSessionBars,
} from '../../core/chart';
import { bandsAsTimes, reportedVolumeMap } from '../../core/chartMeta';
import type { BarFetchMeta } from '../../core/types';
import { subscribeLiveChartStream } from '../../core/live';
import { fetchBridgeStudies } from '../../core/commands';
import { commandMissing, noteIfMissing } from '../../core/availability';
import { noteRejection } from '../../core/rejections';
import { symbolCode } from '../../market/vocabulary';
import { useLocale } from '../../locale/LocaleProvider';
import type { IndicatorMetadata } from '../../preview/indicatorCatalog';
import type { SyncCoordinator } from '../../workspace/sync';
import type { PaneConfig } from '../../workspace/workspace';
import { keyLabel } from '../shell/keys';
import { CornerControls } from './CornerControls';
import type { PaneAction, PaneController } from './paneActions';
import {
  dataKey,
  defaultPrecision,
  defaultTimezone,
  engineIndicators,
  pagingBackoffMs,
  PANE_BAR_LIMIT,
  paneSessionKey,
  reloadDelayFor,
  RELOAD_AFTER_MS,
  statusFromChannel,
  type FeedSnapshot,
  type FeedStatus,
} from './paneLogic';
import { PaneHeader } from './PaneHeader';
import { loadFailureView } from './paneText';
import type { TextParams } from '../../locale/locale';
import { computeWithoutRefused, warmupBars } from './paneIndicators';
import { useCompareSeries } from './useCompareSeries';
import { useQuoteLine } from './useQuoteLine';
import { ValueRow } from './ValueRow';

export type { PaneAction, PaneController } from './paneActions';

interface Props {
  windowId: string;
  pane: PaneConfig;
  active: boolean;
  multi: boolean;
  maximized: boolean;
  timeframes: string[];
  catalog: readonly IndicatorMetadata[];
  sync: SyncCoordinator;
  providerRevision: number;
  perfMonitor: boolean;
  /** Whether detached windows exist in this build (the pane menu's entry). */
  canDetach: boolean;
  /** Bar replay runs: live bars and older pages leave the engine alone. */
  replaying?: boolean;
  onActivate: () => void;
  onFeed: (paneId: string, feed: FeedSnapshot) => void;
  onAction: (paneId: string, action: PaneAction) => void;
  register: (paneId: string, controller: PaneController | null) => void;
}

/**
 * What the pane states over its chart, kept as data so it reads in the language shown: a failed
 * load (the core's error), or a notice by its text key.
 */
type Banner = { failure: unknown } | { key: string; params?: TextParams; alert: boolean };

export function ChartPane(props: Props) {
  const { windowId, pane, active, multi, catalog, sync, providerRevision } = props;
  const { themeMode, priceColors, locale, t } = useLocale();
  const textRef = useRef({ locale, t });
  textRef.current = { locale, t };
  const hostRef = useRef<HTMLDivElement>(null);
  const engineRef = useRef<ChartEngine | null>(null);
  const [count, setCount] = useState(0);
  const [state, setState] = useState<'loading' | 'ready' | 'error'>('loading');
  // Loads finished (ready or failed) since the pane was made: a load that starts and ends
  // between two renders still counts.
  const [finished, setFinished] = useState(0);
  const [banner, setBanner] = useState<Banner | null>(null);
  // What the pane cannot show: live updates without a stream, indicators the core refused.
  const [liveNote, setLiveNote] = useState<string | null>(null);
  const [refused, setRefused] = useState<{ kinds: string[]; err: string } | null>(null);
  const [readout, setReadout] = useState<Readout | null>(null);
  const [reload, setReload] = useState(0);
  const [scale, setScale] = useState({ auto: true });
  const [boxes, setBoxes] = useState<PaneBox[]>([]);
  const [axisMenu, setAxisMenu] = useState<AxisMenuAt | null>(null);
  const [indicatorMenu, setIndicatorMenu] = useState<IndicatorMenuAt | null>(null);
  const [extendedHours, setExtendedHours] = useState(false);
  const feedRef = useRef<FeedSnapshot>({ status: 'LOADING', latencyMs: null, errorMsg: null });
  const [feed, setFeedState] = useState<FeedSnapshot>(feedRef.current);
  const live = useRef({
    gen: 0,
    sessionKey: '',
    loadedKey: '',
    loading: false,
    paging: false,
    exhausted: false,
    failures: 0,
    backoffUntil: 0,
    timer: 0 as ReturnType<typeof setTimeout> | 0,
    reloadTimer: 0 as ReturnType<typeof setTimeout> | 0,
    stopLive: null as (() => void) | null,
    indGen: 0,
    signature: '',
    liveKind: 'LIVE' as FeedStatus,
    cacheNotice: false,
    resyncing: false,
    resyncAgain: false,
    recorded: [] as Array<[BarRecord, LiveUpdate]>,
  });
  const propsRef = useRef(props);
  propsRef.current = props;
  const paneKey = paneSessionKey(windowId, pane.paneId);
  const specs = useMemo(
    () =>
      pane.indicators
        .filter((i) => i.visible !== false)
        .map((i) => ({ kind: i.kind, params: i.params })),
    [pane.indicators],
  );
  const specsRef = useRef(specs);
  specsRef.current = specs;

  const setFeed = (next: Partial<FeedSnapshot>) => {
    feedRef.current = { ...feedRef.current, ...next };
    setFeedState(feedRef.current);
    propsRef.current.onFeed(pane.paneId, feedRef.current);
  };

  // The engine lives as long as the pane.
  useEffect(() => {
    const engine = new ChartEngine(hostRef.current!, { compact: propsRef.current.multi });
    engineRef.current = engine;
    engine.events.readout = setReadout;
    engine.events.scaleState = (s) => setScale({ auto: s.auto });
    engine.events.paneLayout = setBoxes;
    engine.events.priceAxisMenu = setAxisMenu;
    engine.events.indicatorMenu = setIndicatorMenu;
    setBoxes(engine.paneBoxes());
    engine.events.crosshair = (c) => {
      const p = propsRef.current.pane;
      if (c.visible) sync.reportCrosshair(p.paneId, true, c.time);
      else sync.clearForGroup(p.paneId, p.linkGroup);
    };
    engine.events.viewportCenter = (t) => sync.reportViewport(propsRef.current.pane.paneId, t);
    const unbind = sync.bind({
      paneId: pane.paneId,
      target: engine,
      symbol: () => propsRef.current.pane.symbolId,
      linkGroup: () => propsRef.current.pane.linkGroup,
      timeframe: () => propsRef.current.pane.timeframe,
      syncCrosshair: () => propsRef.current.pane.syncCrosshair,
      syncTimeframe: () => propsRef.current.pane.syncTimeframe,
      syncViewport: () => propsRef.current.pane.syncViewport,
    });
    propsRef.current.register(pane.paneId, {
      engine: () => engineRef.current,
      feed: () => feedRef.current,
      resetView: () => engineRef.current?.resetView(),
      ready: () => live.current.loadedKey !== '' && !live.current.loading,
    });
    const l = live.current;
    return () => {
      unbind();
      propsRef.current.register(pane.paneId, null);
      l.gen += 1;
      l.stopLive?.();
      clearTimeout(l.timer);
      clearTimeout(l.reloadTimer);
      if (l.sessionKey) void closeChartSession(l.sessionKey);
      engine.destroy();
      engineRef.current = null;
    };
    // The pane id never changes for a mounted pane.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    sync.refreshPane(pane.paneId);
  }, [sync, pane.paneId, pane.linkGroup, pane.syncCrosshair]);

  useEffect(
    () => engineRef.current?.setTheme(themeMode, priceColors === 'redUp'),
    [themeMode, priceColors],
  );
  useEffect(() => engineRef.current?.setCandleStyle(pane.candleStyle), [pane.candleStyle]);
  useEffect(() => engineRef.current?.setMagnetMode(pane.magnetMode), [pane.magnetMode]);
  useEffect(() => engineRef.current?.setScaleMode(pane.scaleMode), [pane.scaleMode]);
  useEffect(() => engineRef.current?.setShowVolume(pane.showVolume), [pane.showVolume]);
  useEffect(() => engineRef.current?.setScalePriceOnly(pane.scalePriceOnly), [pane.scalePriceOnly]);
  useEffect(() => engineRef.current?.setShowStats(props.perfMonitor), [props.perfMonitor]);
  // Panes of a multi-pane workspace share one canvas per pane while idle.
  useEffect(() => engineRef.current?.setCompact(multi), [multi]);

  const computeIndicators = async (gen: number) => {
    const engine = engineRef.current;
    const l = live.current;
    if (!engine || gen !== l.gen || engine.buffer.length === 0) return;
    const current = specsRef.current;
    const previous = l.signature;
    l.signature = JSON.stringify(current);
    const mine = ++l.indGen;
    // With no indicators there is nothing to ask for, unless the session still runs the ones
    // just removed: an empty list clears them there, so their live points stop too.
    if (current.length === 0 && (previous === '' || previous === '[]')) {
      setRefused(null);
      return;
    }
    engine.beginIndicatorSnapshot();
    try {
      const outcome = await computeWithoutRefused(
        l.sessionKey,
        current,
        () => gen === l.gen && mine === l.indGen,
      );
      if (!outcome) return;
      const { snapshot } = outcome.columns;
      engine.applyIndicatorValues(snapshot.series, snapshot.marketRevision);
      setRefused(
        outcome.refused.length > 0 ? { kinds: outcome.refused, err: outcome.refusal ?? '' } : null,
      );
    } catch (e) {
      // The whole request failed: none of the pane's indicators is computed, and it says so.
      if (gen !== l.gen) return;
      const err = e instanceof Error ? e.message : String(e);
      setFeed({ errorMsg: err });
      setRefused({ kinds: [...new Set(current.map((s) => s.kind))], err });
    }
    const warmup = await warmupBars(current);
    if (warmup !== null && gen === l.gen) engine.setWarmupBars(warmup);
  };

  // Indicator list changes: the engine's list at once, a computation when the signature changed.
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    engine.setIndicators(engineIndicators(pane.indicators, catalog), true);
    const l = live.current;
    if (JSON.stringify(specs) !== l.signature && l.loadedKey && !l.loading)
      void computeIndicators(l.gen);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pane.indicators, catalog, specs]);

  // Resync: the session's bars replace the buffer without a view reset; one at a time.
  const resync = async () => {
    const engine = engineRef.current;
    const l = live.current;
    if (!engine) return;
    if (l.resyncing) {
      l.resyncAgain = true;
      return;
    }
    l.resyncing = true;
    l.recorded = [];
    const gen = l.gen;
    try {
      do {
        l.resyncAgain = false;
        const p = propsRef.current.pane;
        const historyBefore = engine.buffer.historyRevision;
        const snap = await snapshotSessionBars(l.sessionKey, p.symbolId, p.timeframe);
        if (gen !== l.gen) return;
        const prepended = engine.buffer.historyRevision !== historyBefore;
        if (
          prepended &&
          snap.bars.count > 0 &&
          snap.bars.timestamps[0] > engine.buffer.timestamps[0]
        ) {
          l.resyncAgain = true;
          continue;
        }
        engine.setBars(snap.bars, { resetView: false });
        if (snap.meta) applyMeta(engine, snap.meta, snap.bars.timestamps, p.symbolId);
        for (const [bar, update] of l.recorded)
          engine.upsertBar(bar, { ...update, marketRevision: undefined });
        setCount(engine.buffer.length);
        await computeIndicators(gen);
      } while (l.resyncAgain && gen === l.gen);
      l.recorded = [];
    } catch {
      if (gen === l.gen) setReload((r) => r + 1);
    } finally {
      l.resyncing = false;
    }
  };

  const requestPage = async () => {
    const engine = engineRef.current;
    const l = live.current;
    const host = hostRef.current;
    if (!engine || !host) return;
    if (document.hidden || l.loading || l.paging || l.exhausted) return;
    if (propsRef.current.replaying) return;
    if (engine.buffer.length >= PANE_BAR_LIMIT || Date.now() < l.backoffUntil) return;
    if (host.clientWidth === 0 || host.clientHeight === 0) return;
    const p = propsRef.current.pane;
    const gen = l.gen;
    l.paging = true;
    const started = performance.now();
    try {
      const page = await fetchEarlierChartPage({
        symbolId: p.symbolId,
        timeframe: p.timeframe,
        limit: engine.historyRequestSize(),
        adjustment: effectiveAdjustment(p),
        sessionKey: l.sessionKey,
        background: !propsRef.current.active,
        lookahead: engine.prefetchLookahead(),
      });
      if (gen !== l.gen) return;
      l.paging = false;
      const first = engine.buffer.timestamps[0];
      const info = page.page;
      if (page.bars.count === 0) {
        const reason = info?.reason ?? 3;
        if (reason === 1 || reason === 2 || reason === 3) l.exhausted = true;
        else if (reason === 5) backOff(null);
        return;
      }
      if (info?.prefix && info.before !== first) {
        void resync();
        return;
      }
      // Only bars older than the first one on screen are taken.
      const ts = page.bars.timestamps;
      let older = 0;
      while (older < page.bars.count && ts[older] < first) older += 1;
      if (older === 0) {
        l.exhausted = true;
        return;
      }
      l.failures = 0;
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
      setCount(engine.buffer.length);
      const columns = info?.indicators ?? [];
      if (columns.length > 0 && info && !info.prefix) {
        for (const snap of columns) engine.applyIndicatorValues(snap.series, snap.marketRevision);
      } else if (specsRef.current.length > 0) {
        await computeIndicators(gen);
      }
      if (gen === l.gen && engine.needsHistory()) void requestPage();
    } catch (e) {
      if (gen !== l.gen) return;
      l.paging = false;
      const message = e instanceof Error ? e.message : String(e);
      if (message.includes('CHART_SOURCE_CHANGED')) {
        setReload((r) => r + 1);
        return;
      }
      const retry = (e as { retryAfterMs?: number | null }).retryAfterMs ?? null;
      backOff(retry);
    }
  };

  const backOff = (retryAfterMs: number | null) => {
    const l = live.current;
    const wait = pagingBackoffMs(l.failures, retryAfterMs);
    l.failures += 1;
    l.backoffUntil = Date.now() + wait;
    clearTimeout(l.timer);
    const gen = l.gen;
    l.timer = setTimeout(() => {
      if (gen !== l.gen) return;
      l.backoffUntil = 0;
      void requestPage();
    }, wait);
  };

  useEffect(() => {
    const onVisible = () => {
      if (!document.hidden && engineRef.current?.needsHistory()) void requestPage();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The load.
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    const l = live.current;
    const gen = ++l.gen;
    l.stopLive?.();
    l.stopLive = null;
    clearTimeout(l.timer);
    clearTimeout(l.reloadTimer);
    l.backoffUntil = 0;
    l.failures = 0;
    l.exhausted = false;
    l.paging = false;
    l.loading = true;
    l.loadedKey = '';
    l.cacheNotice = false;
    l.resyncing = false;
    l.resyncAgain = false;
    const p = pane;
    const key = dataKey(p.symbolId, p.timeframe, effectiveAdjustment(p), p.regularHours);
    // One session per pane: every load replaces what the pane's session holds.
    l.sessionKey = paneKey;
    const sessionKey = l.sessionKey;
    engine.clearBars();
    engine.setPrecision(defaultPrecision(p.symbolId));
    engine.setTimezone(defaultTimezone(p.symbolId));
    engine.setWatermark(`${symbolCode(p.symbolId)} · ${p.timeframe}`);
    engine.setIndicators(engineIndicators(p.indicators, catalog), false);
    engine.events.historyNeeded = () => void requestPage();
    engine.listensForHistory = true;
    setCount(0);
    setState('loading');
    setBanner(null);
    setLiveNote(null);
    setFeed({ status: 'LOADING', latencyMs: null, errorMsg: null });
    const scheduleReload = (ms: number) => {
      clearTimeout(l.reloadTimer);
      l.reloadTimer = setTimeout(
        () => {
          if (gen === l.gen) setReload((r) => r + 1);
        },
        Math.min(ms, 2147483647),
      );
    };
    (async () => {
      let load;
      try {
        load = await fetchChartBars({
          symbolId: p.symbolId,
          timeframe: p.timeframe,
          limit: engine.historyRequestSize(),
          adjustment: effectiveAdjustment(p),
          sessionKey,
          progressive: true,
          regularHours: p.regularHours,
          background: !propsRef.current.active,
        });
      } catch (e) {
        if (gen !== l.gen) return;
        l.loading = false;
        setBanner({ failure: e });
        setState('error');
        setFinished((n) => n + 1);
        setFeed({ status: 'ERROR', errorMsg: e instanceof Error ? e.message : String(e) });
        const delay = reloadDelayFor(e);
        if (delay !== null) scheduleReload(delay);
        return;
      }
      if (gen !== l.gen) return;
      const meta = load.meta;
      setExtendedHours(meta?.supportsExtendedHours === true);
      engine.setBars(load.bars, { resetView: true });
      if (meta) applyMeta(engine, meta, load.bars.timestamps, p.symbolId);
      setCount(engine.buffer.length);
      await computeIndicators(gen);
      if (gen !== l.gen) return;
      l.loading = false;
      l.loadedKey = key;
      if (!meta?.fromCache) engine.notePageTime(load.ipcMs);
      setState('ready');
      setFinished((n) => n + 1);
      l.liveKind = meta?.supportsWebsocket === false ? 'POLL' : 'LIVE';
      setFeed({ status: meta?.simulated ? 'SIM' : 'LOADING', latencyMs: load.ipcMs });
      const notice = meta?.cacheNotice ?? null;
      if (notice) {
        const [kind, ms] = notice.split(':');
        const at = Number(ms);
        const through = Number.isFinite(at) && at > 0 ? new Date(at).toLocaleString() : '—';
        const key = kind === 'cache' ? 'pane.cachedThrough' : 'pane.actionsThrough';
        l.cacheNotice = true;
        setBanner({ key, params: { through }, alert: false });
        setFeed({ status: 'STALE' });
        scheduleReload(RELOAD_AFTER_MS);
        if (kind === 'cache') return;
      }
      if (engine.needsHistory()) void requestPage();
      try {
        const stop = await subscribeLiveChartStream(
          {
            subKey: sessionKey,
            symbolId: p.symbolId,
            timeframe: p.timeframe,
            adjustment: effectiveAdjustment(p),
            sessionKey,
          },
          (message) => {
            if (gen !== l.gen || propsRef.current.replaying) return;
            if (message.requiresResync) {
              void resync();
              return;
            }
            const ev = message.event;
            if (ev.type !== 'BarUpdated' && ev.type !== 'BarClosed') return;
            const bar = { ...ev.bar, volume: ev.bar.volume ?? NaN };
            const update: LiveUpdate = {
              points: message.indicatorPoints,
              marketRevision: message.marketRevision,
              sessionKind: message.sessionKind ?? null,
              reportedVolume:
                typeof message.reportedVolume === 'number' ? message.reportedVolume : null,
            };
            if (l.resyncing) l.recorded.push([bar, update]);
            engine.upsertBar(bar, update);
            if (engine.buffer.length !== count) setCount(engine.buffer.length);
          },
          (status) => {
            if (gen !== l.gen) return;
            const effect = statusFromChannel(status, l.liveKind, l.cacheNotice);
            if (effect.kind === 'gap') {
              const from = new Date(effect.from).toLocaleString();
              const to = new Date(effect.to).toLocaleString();
              setBanner({ key: 'pane.repairGap', params: { from, to }, alert: false });
              setFeed({ status: 'STALE' });
            } else if (effect.kind === 'disconnected') {
              setFeed({ status: 'ERROR', errorMsg: textRef.current.t('pane.disconnected') });
              setBanner({ key: 'pane.disconnected', alert: true });
              scheduleReload(RELOAD_AFTER_MS);
            } else setFeed({ status: effect.status });
          },
        );
        if (gen !== l.gen) stop();
        else l.stopLive = stop;
      } catch (e) {
        // No live stream: the chart stays as loaded, and the pane says so instead of syncing.
        if (gen !== l.gen) return;
        const text = e instanceof Error ? e.message : String(e);
        setFeed({ status: 'STALE', errorMsg: text });
        setLiveNote(text);
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pane.symbolId, pane.timeframe, pane.adjustment, pane.regularHours, reload, providerRevision]);

  const compareState = useCompareSeries(engineRef, pane, paneKey, providerRevision);

  // Bridge studies: asked once the bars are loaded, and again from the value-row chip.
  const [bridgeCount, setBridgeCount] = useState(0);
  const [bridgeAsk, setBridgeAsk] = useState(0);
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine || state !== 'ready' || commandMissing('fetch_bridge_studies')) return;
    let alive = true;
    fetchBridgeStudies(pane.symbolId, pane.timeframe)
      .then((reply) => {
        if (!alive) return;
        const studies = (Array.isArray(reply.studies) ? reply.studies : []) as BridgeStudy[];
        const markers = (Array.isArray(reply.markers) ? reply.markers : []) as BridgeMarker[];
        const on = reply.enabled === true && (studies.length > 0 || markers.length > 0);
        engine.setBridgeStudies(on ? studies : [], on ? markers : []);
        setBridgeCount(on ? studies.length + (markers.length > 0 ? 1 : 0) : 0);
      })
      .catch((e) => {
        if (!noteIfMissing('fetch_bridge_studies', e)) noteRejection('fetch_bridge_studies', e);
      });
    return () => {
      alive = false;
    };
  }, [state, bridgeAsk, pane.symbolId, pane.timeframe]);
  useEffect(() => {
    engineRef.current?.setBridgeStudies([], []);
    setBridgeCount(0);
  }, [pane.symbolId, pane.timeframe]);

  const { quote, issue: quoteIssue } = useQuoteLine(windowId, pane.symbolId);
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    const market = pane.symbolId.split(':')[0];
    const session = (quote?.facts?.session ?? '').toUpperCase();
    const extended = session === 'PRE' || session === 'POST' || session === 'OVERNIGHT';
    const backAdjusted = pane.adjustment === 'HFQ' && (market === 'US' || market === 'CN');
    engine.setLatestQuote(
      quote && !backAdjusted && !(extended && pane.regularHours) ? quote.last : null,
    );
  }, [quote, pane.symbolId, pane.adjustment, pane.regularHours]);

  const act = (a: PaneAction) => props.onAction(pane.paneId, a);
  const r = readout;
  const shown = !banner
    ? null
    : 'failure' in banner
      ? {
          ...loadFailureView(banner.failure, pane.symbolId, locale, t, keyLabel('⌘K')),
          alert: true,
        }
      : { text: t(banner.key, banner.params), detail: null, alert: banner.alert };
  return (
    <div
      className={`kx-pane${active ? ' active' : ''}`}
      data-pane-id={pane.paneId}
      data-symbol={pane.symbolId}
      data-timeframe={pane.timeframe}
      data-link-group={pane.linkGroup}
      data-state={state}
      data-count={count}
      data-loads={finished}
      data-status={feed.status}
      onPointerDownCapture={() => !active && props.onActivate()}
    >
      {multi && (
        <PaneHeader
          pane={pane}
          status={feed.status}
          timeframes={props.timeframes}
          maximized={props.maximized}
          canDetach={props.canDetach}
          act={act}
        />
      )}
      <ValueRow
        pane={pane}
        multi={multi}
        readout={readout}
        quote={quote}
        quoteIssue={quoteIssue}
        bridgeCount={bridgeCount}
        onBridgeRefresh={() => setBridgeAsk((n) => n + 1)}
        act={act}
      />
      <div className="kx-plot-wrap">
        <div className="kx-pane-plot" ref={hostRef} />
        {engineRef.current && (
          <Legend
            indicators={pane.indicators}
            catalog={catalog}
            values={engineRef.current.indicatorValuesAt(r ? r.index : count - 1)}
            boxes={boxes}
            onChange={(indicators) => act({ kind: 'change', change: { indicators } })}
            onCollapse={(id, c) => engineRef.current?.setPaneCollapsed(id, c)}
            onMaximize={(id) => engineRef.current?.setPaneMaximized(id)}
            compares={pane.compareSymbols.map((sym, i) => ({
              symbolId: sym,
              color: COMPARE_COLORS[i % COMPARE_COLORS.length],
              status: compareState[sym] ?? 'loading',
            }))}
            onRemoveCompare={(symbolId) => act({ kind: 'removeCompare', symbolId })}
          />
        )}
      </div>
      {indicatorMenu &&
        (() => {
          const inst = pane.indicators.find((i) => i.instanceId === indicatorMenu.instanceId);
          if (!inst) return null;
          const meta = catalog.find((m) => m.kind === inst.kind);
          return (
            <IndicatorMenu
              at={indicatorMenu}
              instance={inst}
              hasMarkers={!!meta?.outputs.some((o) => o.plotType.startsWith('MARKER'))}
              onChange={(change) =>
                act({
                  kind: 'change',
                  change: {
                    indicators:
                      change === null
                        ? pane.indicators.filter((i) => i !== inst)
                        : pane.indicators.map((i) => (i === inst ? { ...i, ...change } : i)),
                  },
                })
              }
              onClose={() => setIndicatorMenu(null)}
            />
          );
        })()}
      {axisMenu && engineRef.current && (
        <AxisMenu
          at={axisMenu}
          engine={engineRef.current}
          pane={pane}
          onChange={(change) => act({ kind: 'change', change })}
          onClose={() => setAxisMenu(null)}
        />
      )}
      {shown && (
        <div className="kx-pane-banner" role={shown.alert ? 'alert' : 'status'}>
          <span>{shown.text}</span>
          {shown.detail && <small className="kx-pane-banner-detail">{shown.detail}</small>}
        </div>
      )}
      {(liveNote || refused) && (
        <div className="kx-pane-notes" role="status">
          {liveNote && <span data-note="live">{t('pane.liveUnavailable', { err: liveNote })}</span>}
          {refused && (
            <span data-note="indicators">
              {t('pane.indicatorsRefused', { kinds: refused.kinds.join(', '), err: refused.err })}
            </span>
          )}
        </div>
      )}
      <CornerControls
        pane={pane}
        engine={() => engineRef.current}
        extendedHours={extendedHours}
        autoScale={scale.auto}
        act={act}
      />
    </div>
  );
}

function effectiveAdjustment(p: PaneConfig): string {
  const market = p.symbolId.split(':')[0];
  return market === 'US' || market === 'CN' ? p.adjustment : 'NONE';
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
  engine: ChartEngine,
  meta: BarFetchMeta,
  times: ArrayLike<number>,
  symbolId: string,
): void {
  if (!symbolId.startsWith('CRYPTO:'))
    engine.setSessionBands(bandsAsTimes(meta.sessionBands, times));
  engine.setReportedVolumes(reportedVolumeMap(meta));
}
