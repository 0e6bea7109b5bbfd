// One chart pane: its engine, the load into a chart session, indicator columns,
// paging older history, the live stream and feed status, the header, value row,
// corner controls and the error banner.

import { useEffect, useMemo, useRef, useState } from 'react';
import {
  ChartEngine,
  COMPARE_COLORS,
  type BridgeMarker,
  type BridgeStudy,
  type CompareSeries,
  type LiveUpdate,
  type PaneBox,
  type Readout,
} from '../../chart/engine';
import { Legend, type CompareStatus } from './Legend';
import { AxisMenu, IndicatorMenu, type AxisMenuAt, type IndicatorMenuAt } from './ContextMenus';
import type { BarRecord } from '../../packets/packets';
import { formatCompact } from '../../chart/scales';
import {
  closeChartSession,
  computeChartIndicators,
  withoutRefusedKind,
  fetchChartBars,
  fetchEarlierChartPage,
  indicatorWarmupBars,
  snapshotSessionBars,
} from '../../core/chart';
import { subscribeLiveChartStream } from '../../core/live';
import {
  fetchBridgeStudies,
  quoteIssues,
  setWatchlistViewport,
  subscribeWatchlistQuotes,
} from '../../core/commands';
import {
  factsLine,
  quoteIsNewer,
  quotePriceText,
  readQuote,
  sessionLine,
  type QuoteSnapshot,
} from '../../market/quote';
import { symbolCode, timeframeDurationMs } from '../../market/vocabulary';
import { isTimeframeSupported } from '../../core/capabilities';
import { byDuration } from '../../workspace/tabs';
import { useLocale } from '../../locale/LocaleProvider';
import type { IndicatorMetadata } from '../../preview/indicatorCatalog';
import type { SyncCoordinator } from '../../workspace/sync';
import {
  LINK_GROUP_STYLE,
  LINK_GROUPS,
  type LinkGroup,
  type PaneConfig,
  type SyncFlag,
} from '../../workspace/workspace';
import {
  dataKey,
  defaultPrecision,
  defaultTimezone,
  engineIndicators,
  loadFailureText,
  pagingBackoffMs,
  PANE_BAR_LIMIT,
  paneIdentityKey,
  reloadDelayFor,
  RELOAD_AFTER_MS,
  statusFromChannel,
  type FeedSnapshot,
  type FeedStatus,
} from './paneLogic';

export interface PaneController {
  engine: () => ChartEngine | null;
  feed: () => FeedSnapshot;
  resetView: () => void;
  ready: () => boolean;
}

export type PaneAction =
  | { kind: 'splitRight' }
  | { kind: 'splitDown' }
  | { kind: 'close' }
  | { kind: 'maximize' }
  | { kind: 'detach' }
  | { kind: 'symbol' }
  | { kind: 'timeframe'; timeframe: string }
  | { kind: 'linkGroup'; group: LinkGroup }
  | { kind: 'syncFlag'; flag: SyncFlag; value: boolean }
  | { kind: 'change'; change: Partial<PaneConfig> }
  | { kind: 'removeCompare'; symbolId: string | null }
  | { kind: 'openDataSources'; market: string };

interface Props {
  windowId: string;
  tabId: string;
  pane: PaneConfig;
  active: boolean;
  multi: boolean;
  maximized: boolean;
  timeframes: string[];
  catalog: readonly IndicatorMetadata[];
  sync: SyncCoordinator;
  providerRevision: number;
  perfMonitor: boolean;
  /** Bar replay runs: live bars and older pages leave the engine alone. */
  replaying?: boolean;
  onActivate: () => void;
  onFeed: (paneId: string, feed: FeedSnapshot) => void;
  onAction: (paneId: string, action: PaneAction) => void;
  register: (paneId: string, controller: PaneController | null) => void;
}

const uuid = () =>
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;

const formatVolume = (v: number) => (Number.isFinite(v) ? formatCompact(v) : '—');

function volumeText(r: Readout): string {
  if (r.reportedVolume !== null && Number.isFinite(r.volume) && r.reportedVolume !== r.volume)
    return `≈${formatVolume(r.volume)} (source reported ${formatVolume(r.reportedVolume)})`;
  if (!Number.isFinite(r.volume) && r.reportedVolume !== null)
    return `— (conflict, reported ${formatVolume(r.reportedVolume)})`;
  if (r.compressed) return String(Math.round(r.volume));
  return formatVolume(r.volume);
}

export function ChainBadge({
  pane,
  onAction,
}: {
  pane: PaneConfig;
  onAction: (a: PaneAction) => void;
}) {
  const { locale } = useLocale();
  const [open, setOpen] = useState(false);
  const style = LINK_GROUP_STYLE[pane.linkGroup];
  const linked = pane.linkGroup !== 'NONE';
  const flags: Array<[SyncFlag, string, string]> = [
    ['syncSymbol', 'Symbol', 'Sync Symbol'],
    ['syncCrosshair', 'Crosshair', 'Sync Crosshair'],
    ['syncTimeframe', 'TF', 'Sync Timeframe'],
    ['syncViewport', 'Scroll', 'Sync Viewport'],
  ];
  const dims = linked
    ? ` (${flags
        .filter(([f]) => pane[f])
        .map(([, n]) => n)
        .join(' · ')})`
    : '';
  useEffect(() => {
    const close = (e: Event) => {
      if ((e as CustomEvent).detail !== pane.paneId) setOpen(false);
    };
    window.addEventListener('kx-close-link-popovers', close);
    return () => window.removeEventListener('kx-close-link-popovers', close);
  }, [pane.paneId]);
  return (
    <span className="kx-chain">
      <button
        type="button"
        className={linked ? 'kx-chain-badge' : 'kx-chain-badge off'}
        style={{ color: style.color, background: style.background }}
        title={`Chain Link: ${pane.linkGroup}${dims}`}
        data-link-group={pane.linkGroup}
        onClick={() => {
          if (!open)
            window.dispatchEvent(
              new CustomEvent('kx-close-link-popovers', { detail: pane.paneId }),
            );
          setOpen(!open);
        }}
      >
        ●
      </button>
      {open && (
        <div className="kx-popover kx-chain-popover" role="dialog">
          <div className="kx-popover-title">Color Chain Link Group</div>
          <LinkGroupPicker
            pane={pane}
            onAction={onAction}
            onNone={() => setOpen(false)}
            locale={locale}
          />
        </div>
      )}
    </span>
  );
}

export function LinkGroupPicker({
  pane,
  onAction,
  onNone,
  locale,
}: {
  pane: PaneConfig;
  onAction: (a: PaneAction) => void;
  onNone?: () => void;
  locale: string;
}) {
  const flags: Array<[SyncFlag, string]> = [
    ['syncSymbol', 'Sync Symbol'],
    ['syncCrosshair', 'Sync Crosshair'],
    ['syncTimeframe', 'Sync Timeframe'],
    ['syncViewport', 'Sync Viewport'],
  ];
  return (
    <>
      <div className="kx-swatches">
        {LINK_GROUPS.map((g) => (
          <button
            key={g}
            type="button"
            className={g === pane.linkGroup ? 'kx-swatch active' : 'kx-swatch'}
            data-group={g}
            title={locale === 'zh' ? LINK_GROUP_STYLE[g].zh : LINK_GROUP_STYLE[g].en}
            style={{ background: LINK_GROUP_STYLE[g].color }}
            onClick={() => {
              onAction({ kind: 'linkGroup', group: g });
              if (g === 'NONE') onNone?.();
            }}
          />
        ))}
      </div>
      {pane.linkGroup !== 'NONE' &&
        flags.map(([f, label]) => (
          <label key={f} className="kx-check">
            <input
              type="checkbox"
              data-flag={f}
              checked={pane[f]}
              onChange={(e) => onAction({ kind: 'syncFlag', flag: f, value: e.target.checked })}
            />
            {label}
          </label>
        ))}
    </>
  );
}

export function ChartPane(props: Props) {
  const { windowId, tabId, pane, active, multi, catalog, sync, providerRevision } = props;
  const { themeMode, priceColors } = useLocale();
  const hostRef = useRef<HTMLDivElement>(null);
  const engineRef = useRef<ChartEngine | null>(null);
  const [count, setCount] = useState(0);
  const [state, setState] = useState<'loading' | 'ready' | 'error'>('loading');
  const [banner, setBanner] = useState<{ text: string; connect: boolean } | null>(null);
  const [readout, setReadout] = useState<Readout | null>(null);
  const [reload, setReload] = useState(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const [scale, setScale] = useState({ auto: true });
  const [boxes, setBoxes] = useState<PaneBox[]>([]);
  const [axisMenu, setAxisMenu] = useState<AxisMenuAt | null>(null);
  const [indicatorMenu, setIndicatorMenu] = useState<IndicatorMenuAt | null>(null);
  const [extendedHours, setExtendedHours] = useState(false);
  const [sessionMenu, setSessionMenu] = useState(false);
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
  const identity = paneIdentityKey(windowId, tabId, pane.paneId);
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
    if (current.length === 0 && (previous === '' || previous === '[]')) return;
    engine.beginIndicatorSnapshot();
    // A kind this build of the core cannot compute yet fails the whole request; the others are
    // asked for again without it, and the pane says which kinds were left out.
    let asked = current;
    const refused: string[] = [];
    for (;;) {
      try {
        const cols = await computeChartIndicators(l.sessionKey, asked);
        if (gen !== l.gen || mine !== l.indGen) return;
        engine.applyIndicatorValues(cols.snapshot.series, cols.snapshot.marketRevision);
        if (refused.length > 0)
          setFeed({
            errorMsg: `unsupported indicator kind ${refused.map((k) => `'${k}'`).join(', ')}`,
          });
      } catch (e) {
        const text = e instanceof Error ? e.message : String(e);
        const next = withoutRefusedKind(asked, text);
        if (next && gen === l.gen && mine === l.indGen) {
          refused.push(next.kind);
          asked = next.specs;
          continue;
        }
        if (gen === l.gen) setFeed({ errorMsg: text });
      }
      break;
    }
    indicatorWarmupBars(current)
      .then((n) => gen === l.gen && engine.setWarmupBars(n))
      .catch(() => {});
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
        engine.setReportedVolumes(snap.meta?.reportedVolumes as Record<string, number> | undefined);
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
    if (l.sessionKey) void closeChartSession(l.sessionKey);
    l.sessionKey = `${identity}:${uuid()}`;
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
        const failure = loadFailureText(e);
        setBanner(failure);
        setState('error');
        setFeed({ status: 'ERROR', errorMsg: failure.text });
        const delay = reloadDelayFor(e);
        if (delay !== null) scheduleReload(delay);
        return;
      }
      if (gen !== l.gen) return;
      const meta = load.meta;
      setExtendedHours(meta?.supportsExtendedHours === true);
      engine.setSessionBands(meta?.sessionBands as never);
      engine.setBars(load.bars, { resetView: true });
      engine.setReportedVolumes(meta?.reportedVolumes as Record<string, number> | undefined);
      setCount(engine.buffer.length);
      await computeIndicators(gen);
      if (gen !== l.gen) return;
      l.loading = false;
      l.loadedKey = key;
      if (!meta?.fromCache) engine.notePageTime(load.ipcMs);
      setState('ready');
      l.liveKind = meta?.supportsWebsocket === false ? 'POLL' : 'LIVE';
      setFeed({ status: meta?.simulated ? 'SIM' : 'LOADING', latencyMs: load.ipcMs });
      const notice = typeof meta?.cacheNotice === 'string' ? meta.cacheNotice : null;
      if (notice) {
        const [kind, ms] = notice.split(':');
        const t = Number(ms);
        const through = Number.isFinite(t) && t > 0 ? new Date(t).toLocaleString() : '—';
        const text =
          kind === 'cache'
            ? `Cached prices through ${through}`
            : `Corporate actions pending confirmation. Last verified ${through}`;
        l.cacheNotice = true;
        setBanner({ text, connect: false });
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
              const f = new Date(effect.from).toLocaleString();
              const t = new Date(effect.to).toLocaleString();
              setBanner({
                text: `Repairing candles from ${f} to ${t}. Indicators paused.`,
                connect: false,
              });
              setFeed({ status: 'STALE' });
            } else if (effect.kind === 'disconnected') {
              setFeed({ status: 'ERROR', errorMsg: 'Market subscription disconnected' });
              setBanner({ text: 'Market subscription disconnected', connect: false });
              scheduleReload(RELOAD_AFTER_MS);
            } else setFeed({ status: effect.status });
          },
        );
        if (gen !== l.gen) stop();
        else l.stopLive = stop;
      } catch {
        // The chart stays without live updates.
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pane.symbolId, pane.timeframe, pane.adjustment, pane.regularHours, reload, providerRevision]);

  // Compared symbols: 1500 bars each of the pane's timeframe, in sessions of their own.
  const [compareState, setCompareState] = useState<Record<string, CompareStatus['status']>>({});
  const compareCache = useRef(new Map<string, CompareSeries>());
  const compareKey = pane.compareSymbols.join(',');
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    let alive = true;
    const list = pane.compareSymbols;
    const keyOf = (sym: string) => {
      const adj = sym.startsWith('CRYPTO:') ? 'NONE' : pane.adjustment;
      return [sym, pane.timeframe, adj, pane.regularHours ? 'rth' : 'eth', providerRevision].join(
        '/',
      );
    };
    const cache = compareCache.current;
    for (const k of [...cache.keys()])
      if (!list.some((sym) => keyOf(sym) === k)) {
        cache.delete(k);
        void closeChartSession(`${identity}:cmp:${k.split('/')[0]}`);
      }
    const publish = () => {
      if (!alive) return;
      engine.setCompareSeries(
        list.flatMap((sym, i) => {
          const c = cache.get(keyOf(sym));
          return c ? [{ ...c, color: COMPARE_COLORS[i % COMPARE_COLORS.length] }] : [];
        }),
      );
    };
    publish();
    setCompareState((prev) =>
      Object.fromEntries(
        list.map((sym) => [sym, cache.has(keyOf(sym)) ? 'ready' : (prev[sym] ?? 'loading')]),
      ),
    );
    for (const sym of list) {
      const key = keyOf(sym);
      if (cache.has(key)) continue;
      setCompareState((prev) => ({ ...prev, [sym]: 'loading' }));
      fetchChartBars({
        symbolId: sym,
        timeframe: pane.timeframe,
        limit: 1500,
        adjustment: sym.startsWith('CRYPTO:') ? 'NONE' : pane.adjustment,
        sessionKey: `${identity}:cmp:${sym}`,
        progressive: false,
        regularHours: pane.regularHours,
        background: true,
      }).then(
        ({ bars }) => {
          if (!alive) return;
          if (bars.count === 0) {
            setCompareState((prev) => ({ ...prev, [sym]: 'error' }));
            return;
          }
          cache.set(key, {
            symbolId: sym,
            label: symbolCode(sym),
            color: '',
            times: bars.timestamps,
            closes: bars.closes,
            count: bars.count,
          });
          setCompareState((prev) => ({ ...prev, [sym]: 'ready' }));
          publish();
        },
        () => alive && setCompareState((prev) => ({ ...prev, [sym]: 'error' })),
      );
    }
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [compareKey, pane.timeframe, pane.adjustment, pane.regularHours, providerRevision]);
  useEffect(
    () => () => {
      for (const k of compareCache.current.keys())
        void closeChartSession(`${identity}:cmp:${k.split('/')[0]}`);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // Bridge studies: asked once the bars are loaded, and again from the value-row chip.
  const [bridgeCount, setBridgeCount] = useState(0);
  const [bridgeAsk, setBridgeAsk] = useState(0);
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine || state !== 'ready') return;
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
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [state, bridgeAsk, pane.symbolId, pane.timeframe]);
  useEffect(() => {
    engineRef.current?.setBridgeStudies([], []);
    setBridgeCount(0);
  }, [pane.symbolId, pane.timeframe]);

  // The quote line: a quote subscription of the pane's own for its one symbol, and the
  // source's issue (asked every 5 s) until the first quote arrives.
  const [quote, setQuote] = useState<QuoteSnapshot | null>(null);
  const [quoteIssue, setQuoteIssue] = useState<string | null>(null);
  useEffect(() => {
    const sym = pane.symbolId;
    let alive = true;
    let shown: QuoteSnapshot | null = null;
    let stop: () => void = () => {};
    setQuote(null);
    setQuoteIssue(null);
    const watcher = `${windowId}:quote:${uuid()}`;
    const take = (raw: unknown) => {
      const q = readQuote(raw);
      if (!alive || !q || q.symbol !== sym || !quoteIsNewer(q, shown)) return;
      shown = q;
      setQuote(q);
    };
    subscribeWatchlistQuotes(watcher, take)
      .then((off) => {
        if (!alive) return off();
        stop = off;
        return setWatchlistViewport(watcher, [sym]).then((list) => list.forEach(take));
      })
      .catch(() => {});
    const poll = () => {
      if (shown || !alive) return;
      quoteIssues([sym])
        .then((issues) => alive && !shown && setQuoteIssue(issues[sym] ?? null))
        .catch(() => {});
    };
    poll();
    const timer = setInterval(poll, 5000);
    return () => {
      alive = false;
      clearInterval(timer);
      stop();
    };
  }, [pane.symbolId, windowId]);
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
  const usIntraday =
    pane.symbolId.startsWith('US:') && timeframeDurationMs(pane.timeframe) < 86_400_000;
  const code = symbolCode(pane.symbolId);
  const precision = defaultPrecision(pane.symbolId);
  const r = readout;
  return (
    <div
      className={`kx-pane${active ? ' active' : ''}`}
      data-pane-id={pane.paneId}
      data-symbol={pane.symbolId}
      data-timeframe={pane.timeframe}
      data-link-group={pane.linkGroup}
      data-state={state}
      data-count={count}
      data-status={feed.status}
      onPointerDownCapture={() => !active && props.onActivate()}
    >
      {multi && (
        <div className="kx-pane-header">
          <ChainBadge pane={pane} onAction={act} />
          <button
            type="button"
            className="kx-pane-symbol"
            title="Switch symbol"
            onClick={() => act({ kind: 'symbol' })}
          >
            {code}
          </button>
          <select
            className="kx-pane-tf"
            value={pane.timeframe}
            onChange={(e) => act({ kind: 'timeframe', timeframe: e.target.value })}
          >
            {[...new Set([...props.timeframes, pane.timeframe])]
              .filter((tf) => tf === pane.timeframe || isTimeframeSupported(pane.symbolId, tf))
              .sort(byDuration)
              .map((tf) => (
                <option key={tf} value={tf}>
                  {tf}
                </option>
              ))}
          </select>
          <span className="kx-pane-status" title="Feed Status">
            <span className={`kx-dot ${feed.status.toLowerCase()}`} />: {feed.status}
          </span>
          <span className="kx-spacer" />
          <button
            type="button"
            className="kx-icon-btn"
            title="Maximize / Restore pane (Alt+Enter)"
            onClick={() => act({ kind: 'maximize' })}
          >
            {props.maximized ? '⤡' : '⤢'}
          </button>
          <span className="kx-menu-anchor">
            <button
              type="button"
              className="kx-icon-btn"
              title="Pane actions"
              onClick={() => setMenuOpen(!menuOpen)}
            >
              ⋯
            </button>
            {menuOpen && (
              <div
                className="kx-popover kx-pane-menu"
                role="menu"
                onClick={() => setMenuOpen(false)}
              >
                <button
                  type="button"
                  role="menuitem"
                  data-action="splitRight"
                  onClick={() => act({ kind: 'splitRight' })}
                >
                  Split Right
                </button>
                <button
                  type="button"
                  role="menuitem"
                  data-action="splitDown"
                  onClick={() => act({ kind: 'splitDown' })}
                >
                  Split Down
                </button>
                <button
                  type="button"
                  role="menuitem"
                  data-action="detach"
                  onClick={() => act({ kind: 'detach' })}
                >
                  Detach to independent native window
                </button>
                <button
                  type="button"
                  role="menuitem"
                  data-action="close"
                  onClick={() => act({ kind: 'close' })}
                >
                  Close pane
                </button>
              </div>
            )}
          </span>
        </div>
      )}
      <div className="kx-value-row">
        {!multi && <ChainBadge pane={pane} onAction={act} />}
        <span className="kx-value-code">
          {code} · {pane.timeframe}
        </span>
        {r && usIntraday && (
          <span className="kx-value" data-field="session">
            {SESSION_LABEL[r.sessionKind] ?? 'Regular'} {nyTime(r.time)} ET
          </span>
        )}
        {r && (
          <>
            {(['open', 'high', 'low', 'close'] as const).map((k) => (
              <span key={k} className="kx-value">
                {k[0].toUpperCase()}{' '}
                <b className={r.up ? 'up' : 'down'} data-field={k}>
                  {r[k].toFixed(precision)}
                </b>
              </span>
            ))}
            <span
              className="kx-value"
              title={`Reported volume ${formatVolume(r.reportedVolume ?? r.volume)}`}
            >
              V <b data-field="volume">{volumeText(r)}</b>
            </span>
            <span className="kx-value">
              Bar{' '}
              <b className={r.change >= 0 ? 'up' : 'down'}>
                {r.changePct >= 0 ? '+' : ''}
                {r.changePct.toFixed(2)}%
              </b>
            </span>
          </>
        )}
        {(quote || quoteIssue) && (
          <span
            className="kx-quote-line"
            title={
              quote
                ? [
                    [quote.symbol, quote.facts?.provider].filter(Boolean).join(' · '),
                    sessionLine(quote),
                    factsLine(quote, pane.symbolId),
                    quote.ts ? `Quote time ${new Date(quote.ts).toLocaleString()}` : '',
                    quote.facts?.error ?? '',
                  ]
                    .filter(Boolean)
                    .join('\n')
                : undefined
            }
          >
            Last{' '}
            {quote ? (
              <>
                <b>{quotePriceText(quote.last, pane.symbolId, precision)}</b>
                {[factsLine(quote, pane.symbolId), sessionLine(quote)]
                  .filter(Boolean)
                  .map((x) => ` · ${x}`)
                  .join('')}
              </>
            ) : (
              <>— · {quoteIssue === 'DISABLED' ? 'Source disabled' : 'Source connection error'}</>
            )}
          </span>
        )}
        {bridgeCount > 0 && (
          <button
            type="button"
            className="kx-bridge-chip"
            title="Bridge studies"
            onClick={() => setBridgeAsk((n) => n + 1)}
          >
            🐍 Py ({bridgeCount}) ↻
          </button>
        )}
      </div>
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
      {banner && (
        <div className="kx-pane-banner" role="alert">
          <span>{banner.text}</span>
          {banner.connect && (
            <button
              type="button"
              className="kx-btn"
              onClick={() => act({ kind: 'openDataSources', market: pane.symbolId.split(':')[0] })}
            >
              Connect data source
            </button>
          )}
        </div>
      )}
      <div className="kx-corner">
        {extendedHours && (
          <span className="kx-menu-anchor">
            <button
              type="button"
              className="kx-corner-btn"
              title="Chart trading session"
              onClick={() => setSessionMenu(!sessionMenu)}
            >
              {pane.regularHours ? 'RTH' : 'ETH'}
            </button>
            {sessionMenu && (
              <div className="kx-popover kx-session-menu" role="menu">
                {(
                  [
                    [true, 'Regular hours'],
                    [false, 'Extended hours'],
                  ] as const
                ).map(([rth, label]) => (
                  <button
                    key={label}
                    type="button"
                    role="menuitemradio"
                    aria-checked={pane.regularHours === rth}
                    className="kx-menu-item"
                    onClick={() => {
                      setSessionMenu(false);
                      act({ kind: 'change', change: { regularHours: rth } });
                    }}
                  >
                    <span className="kx-check-mark">{pane.regularHours === rth ? '✓' : ''}</span>
                    {label}
                  </button>
                ))}
              </div>
            )}
          </span>
        )}
        <button
          type="button"
          className={pane.scaleMode === 'LOG' ? 'kx-corner-btn active' : 'kx-corner-btn'}
          onClick={() =>
            act({
              kind: 'change',
              change: { scaleMode: pane.scaleMode === 'LOG' ? 'LINEAR' : 'LOG' },
            })
          }
        >
          LOG
        </button>
        <button
          type="button"
          className={pane.scaleMode === 'PERCENTAGE' ? 'kx-corner-btn active' : 'kx-corner-btn'}
          onClick={() =>
            act({
              kind: 'change',
              change: { scaleMode: pane.scaleMode === 'PERCENTAGE' ? 'LINEAR' : 'PERCENTAGE' },
            })
          }
        >
          %
        </button>
        <button
          type="button"
          className={scale.auto ? 'kx-corner-btn active' : 'kx-corner-btn'}
          title={scale.auto ? 'Auto scale: on' : 'Auto scale: manual'}
          onClick={() => engineRef.current?.autoScale('main')}
        >
          A
        </button>
        <button
          type="button"
          className="kx-corner-btn"
          title="Reset View & Auto Scale"
          onClick={() => engineRef.current?.resetView()}
        >
          ↺
        </button>
      </div>
    </div>
  );
}

const SESSION_LABEL: Record<string, string> = {
  PRE: 'Pre',
  POST: 'Post',
  OVERNIGHT: 'Overnight',
  REGULAR: 'Regular',
};

const NY_TIME = new Intl.DateTimeFormat('en-US', {
  timeZone: 'America/New_York',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});
const nyTime = (ms: number) => NY_TIME.format(ms);

function effectiveAdjustment(p: PaneConfig): string {
  const market = p.symbolId.split(':')[0];
  return market === 'US' || market === 'CN' ? p.adjustment : 'NONE';
}
