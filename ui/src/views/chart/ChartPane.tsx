// One chart pane: its engine, the load into a chart session, indicator columns,
// paging older history, the live stream and feed status, the header, value row,
// corner controls and the error banner.

import { useEffect, useMemo, useRef, useState } from 'react';
import {
  ChartEngine,
  COMPARE_COLORS,
  type BridgeMarker,
  type BridgeStudy,
  type PaneBox,
  type Readout,
} from '../../chart/engine';
import { Legend } from './Legend';
import { StructureOverlayPlugin } from '../../chart/structureOverlay';
import { whenChartFramesFree } from '../../chart/firstPaint';
import { AxisMenu, IndicatorMenu, type AxisMenuAt, type IndicatorMenuAt } from './ContextMenus';
import { fetchBridgeStudies } from '../../core/commands';
import { commandMissing, noteIfMissing } from '../../core/availability';
import { noteRejection } from '../../core/rejections';
import { chartText } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import type { PaneConfig } from '../../workspace/workspace';
import { keyLabel } from '../shell/keys';
import { CornerControls } from './CornerControls';
import type { PaneAction, PaneController } from './paneActions';
import { PaneDrawings, drawingTemplatesOfWindow } from '../../pane/paneDrawings';
import { PaneFeed, type Banner, type LoadState } from '../../pane/paneFeed';
import { indicatorSpecs } from '../../pane/paneIndicators';
import {
  effectiveAdjustment,
  engineIndicators,
  paneSessionKey,
  structureOverlays,
  type FeedSnapshot,
} from '../../pane/paneLogic';
import { PaneHeader } from './PaneHeader';
import { loadFailureView, sourceLabel } from './paneText';
import { explainFailure } from '../common/failureReason';
import { useServices } from '../services/ShellServices';
import { useCompareSeries } from './useCompareSeries';
import { useQuoteLine } from './useQuoteLine';
import { usePaintedEffect } from './paintedEffect';
import { ValueRow } from './ValueRow';
import { FloatingBar } from '../drawings/FloatingBar';
import { usePlansOptional } from '../plans/PlanLayer';
import { usePanePlans } from '../plans/usePanePlans';
import { PriceAxisPlus } from '../plans/PriceAxisPlus';
import { usePlanView } from '../plans/usePlanView';
import { sessionLabelKey } from '../../plans/planStatus';

export type { PaneAction, PaneController } from './paneActions';

interface Props {
  pane: PaneConfig;
  active: boolean;
  multi: boolean;
  maximized: boolean;
  timeframes: string[];
  perfMonitor: boolean;
  /** Bar replay runs: live bars and older pages leave the engine alone. */
  replaying?: boolean;
  onActivate: () => void;
  onFeed: (paneId: string, feed: FeedSnapshot) => void;
  onAction: (paneId: string, action: PaneAction) => void;
  register: (paneId: string, controller: PaneController | null) => void;
}

export function ChartPane(props: Props) {
  const { pane, active, multi } = props;
  // The window's services: its label, sync coordinator, catalog and the sources' revision.
  const { windowId, sync, indicatorCatalog: catalog, providerRevision } = useServices();
  const catalogRef = useRef(catalog);
  catalogRef.current = catalog;
  const { themeMode, priceColors, locale, t } = useLocale();
  const plans = usePlansOptional();
  const textRef = useRef({ locale, t });
  textRef.current = { locale, t };
  const hostRef = useRef<HTMLDivElement>(null);
  const engineRef = useRef<ChartEngine | null>(null);
  const [count, setCount] = useState(0);
  const [state, setState] = useState<LoadState>('loading');
  // Loads finished (ready or failed) since the pane was made: a load that starts and ends
  // between two renders still counts.
  const [finished, setFinished] = useState(0);
  const [banner, setBanner] = useState<Banner | null>(null);
  // What the pane cannot show: live updates without a stream, indicators the core refused.
  const [liveNote, setLiveNote] = useState<string | null>(null);
  const [refused, setRefused] = useState<{ kinds: string[]; err: string } | null>(null);
  const [readout, setReadout] = useState<Readout | null>(null);
  const [scale, setScale] = useState({ auto: true });
  const [boxes, setBoxes] = useState<PaneBox[]>([]);
  const [axisMenu, setAxisMenu] = useState<AxisMenuAt | null>(null);
  const [indicatorMenu, setIndicatorMenu] = useState<IndicatorMenuAt | null>(null);
  const [extendedHours, setExtendedHours] = useState(false);
  const [feed, setFeedState] = useState<FeedSnapshot>({
    status: 'LOADING',
    latencyMs: null,
    errorMsg: null,
  });
  const feedRef = useRef<PaneFeed | null>(null);
  const structureRef = useRef<StructureOverlayPlugin | null>(null);
  const drawingsRef = useRef<PaneDrawings | null>(null);
  const [basisNote, setBasisNote] = useState<string | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  // The session filter of a plan view on the pane, read by each load.
  const planFilterRef = useRef<string | null>(null);
  const paneKey = paneSessionKey(windowId, pane.paneId);
  const specs = useMemo(() => indicatorSpecs(pane.indicators), [pane.indicators]);
  const specsRef = useRef(specs);
  specsRef.current = specs;

  // The engine and its feed live as long as the pane. They are made at once, and the feed's first
  // load asks for the bars at once (the engine's frames wait for the window's first paint anyway);
  // the drawings, the links to the window and what else the pane asks of the core come once that
  // paint has been made (see paintedEffect.ts).
  useEffect(() => {
    const engine = new ChartEngine(hostRef.current!, {
      compact: propsRef.current.multi,
      text: chartText(textRef.current.locale),
    });
    engineRef.current = engine;
    engine.events.readout = setReadout;
    engine.events.scaleState = (s) => setScale({ auto: s.auto });
    engine.events.paneLayout = setBoxes;
    engine.events.priceAxisMenu = setAxisMenu;
    engine.events.indicatorMenu = setIndicatorMenu;
    engine.events.indicatorOpen = (hit) =>
      propsRef.current.onAction(propsRef.current.pane.paneId, {
        kind: 'indicatorSettings',
        instanceId: hit.instanceId,
      });
    const structure = new StructureOverlayPlugin(() => engine.buffer);
    structureRef.current = structure;
    engine.addPlugin(structure);
    setBoxes(engine.paneBoxes());
    engine.events.crosshair = (c) => {
      const p = propsRef.current.pane;
      if (c.visible) sync.reportCrosshair(p.paneId, true, c.time);
      else sync.clearForGroup(p.paneId, p.linkGroup);
    };
    engine.events.viewportCenter = (t) => sync.reportViewport(propsRef.current.pane.paneId, t);
    const host = hostRef.current!;
    const feed = new PaneFeed(
      engine,
      paneKey,
      {
        pane: () => propsRef.current.pane,
        catalog: () => catalogRef.current,
        specs: () => specsRef.current,
        active: () => propsRef.current.active,
        replaying: () => propsRef.current.replaying === true,
        canPage: () => !document.hidden && host.clientWidth > 0 && host.clientHeight > 0,
        text: (key) => textRef.current.t(key),
        filter: () => planFilterRef.current,
      },
      {
        loadState: (s) => {
          setState(s);
          if (s !== 'loading') setFinished((n) => n + 1);
        },
        feed: (snapshot) => {
          setFeedState(snapshot);
          propsRef.current.onFeed(propsRef.current.pane.paneId, snapshot);
        },
        banner: setBanner,
        count: setCount,
        liveNote: setLiveNote,
        refused: setRefused,
        extendedHours: setExtendedHours,
        drawingBasis: (asOf) => drawingsRef.current?.refreshBasis(asOf),
      },
    );
    feedRef.current = feed;
    // The engine's drawings and links to the window; returns their undoing.
    function wire(): () => void {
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
      const drawings = new PaneDrawings(engine, {
        windowId,
        paneId: pane.paneId,
        toast: (text) =>
          propsRef.current.onAction(propsRef.current.pane.paneId, { kind: 'toast', text }),
        basisNotice: setBasisNote,
        text: (key, params) => textRef.current.t(key, params),
        templates: drawingTemplatesOfWindow(),
        // A right-click or double-click on a drawing opens the shell's drawing menu or settings.
        callbacks: {
          contextMenu: (clientX, clientY, d) =>
            d &&
            propsRef.current.onAction(propsRef.current.pane.paneId, {
              kind: 'drawingMenu',
              id: d.id,
              clientX,
              clientY,
            }),
          requestEdit: (d) =>
            propsRef.current.onAction(propsRef.current.pane.paneId, {
              kind: 'drawingSettings',
              id: d.id,
            }),
        },
      });
      drawingsRef.current = drawings;
      propsRef.current.register(pane.paneId, {
        drawings: () => drawingsRef.current?.manager ?? null,
        engine: () => engineRef.current,
        feed: () => feed.feed(),
        resetView: () => engineRef.current?.resetView(),
        ready: () => feed.ready(),
        loadedKey: () => feed.loadedDataKey(),
      });
      return () => {
        unbind();
        propsRef.current.register(pane.paneId, null);
        drawings.destroy();
        drawingsRef.current = null;
      };
    }
    let unwire: (() => void) | null = null;
    const cancelWiring = whenChartFramesFree(() => (unwire = wire()));
    return () => {
      cancelWiring();
      unwire?.();
      feed.close();
      feedRef.current = null;
      engine.destroy();
      engineRef.current = null;
    };
    // The pane id never changes for a mounted pane.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const planView = usePlanView(
    engineRef,
    pane,
    state === 'ready' ? (feedRef.current?.loadedDataKey() ?? '') : '',
  );
  planFilterRef.current = planView.filter;
  usePanePlans(engineRef, drawingsRef, pane, finished, planView.highlighted);
  // A change of the active pane closes the indicator menu.
  useEffect(() => {
    if (!active) setIndicatorMenu(null);
  }, [active]);

  // (After the pane's link to the window, made once the window has painted.)
  usePaintedEffect(() => {
    sync.refreshPane(pane.paneId);
  }, [sync, pane.paneId, pane.linkGroup, pane.syncCrosshair]);

  useEffect(
    () => engineRef.current?.setTheme(themeMode, priceColors === 'redUp'),
    [themeMode, priceColors],
  );
  useEffect(() => engineRef.current?.setText(chartText(locale)), [locale]);
  useEffect(() => engineRef.current?.setCandleStyle(pane.candleStyle), [pane.candleStyle]);
  useEffect(() => engineRef.current?.setMagnetMode(pane.magnetMode), [pane.magnetMode]);
  useEffect(() => engineRef.current?.setScaleMode(pane.scaleMode), [pane.scaleMode]);
  useEffect(() => engineRef.current?.setShowVolume(pane.showVolume), [pane.showVolume]);
  useEffect(() => engineRef.current?.setScalePriceOnly(pane.scalePriceOnly), [pane.scalePriceOnly]);
  useEffect(() => engineRef.current?.setShowStats(props.perfMonitor), [props.perfMonitor]);
  // Panes of a multi-pane workspace share one canvas per pane while idle.
  useEffect(() => engineRef.current?.setCompact(multi), [multi]);

  // Indicator list changes: the engine's list at once, a computation when the signature changed.
  // (Made before the first load, as that load asks for the list's columns.)
  useEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    engine.setIndicators(engineIndicators(pane.indicators, catalog), true);
    structureRef.current?.set(structureOverlays(pane.indicators, catalog));
    feedRef.current?.indicatorsChanged();
  }, [pane.indicators, catalog, specs]);

  useEffect(() => {
    const onVisible = () => {
      if (!document.hidden) feedRef.current?.visible();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, []);

  // The load: again whenever the data the pane shows changes, or the providers do.
  useEffect(() => {
    feedRef.current?.load();
  }, [
    pane.symbolId,
    pane.timeframe,
    pane.adjustment,
    pane.regularHours,
    planView.filter,
    providerRevision,
  ]);

  // The drawings follow the data the pane shows (and the scale mode new drawings take).
  usePaintedEffect(() => {
    drawingsRef.current?.show({
      symbolId: pane.symbolId,
      timeframe: pane.timeframe,
      adjustment: effectiveAdjustment(pane),
      scaleMode: pane.scaleMode === 'LOG' ? 'LOG' : 'LINEAR',
      regularHours: pane.regularHours,
      sessionKey: paneKey,
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    pane.symbolId,
    pane.timeframe,
    pane.adjustment,
    pane.regularHours,
    pane.scaleMode,
    providerRevision,
  ]);

  const compareState = useCompareSeries(engineRef, pane, paneKey, providerRevision);

  // Bridge studies: asked once the bars are loaded, and again from the value-row chip.
  const [bridgeCount, setBridgeCount] = useState(0);
  const [bridgeAsk, setBridgeAsk] = useState(0);
  usePaintedEffect(() => {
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
        // A failed call leaves no studies of an earlier answer on the chart.
        if (alive) {
          engine.setBridgeStudies([], []);
          setBridgeCount(0);
        }
        if (!noteIfMissing('fetch_bridge_studies', e)) noteRejection('fetch_bridge_studies', e);
      });
    return () => {
      alive = false;
    };
  }, [state, bridgeAsk, pane.symbolId, pane.timeframe]);
  usePaintedEffect(() => {
    engineRef.current?.setBridgeStudies([], []);
    setBridgeCount(0);
  }, [pane.symbolId, pane.timeframe]);

  const { quote, issue: quoteIssue } = useQuoteLine(windowId, pane.symbolId, providerRevision);
  usePaintedEffect(() => {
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
  const live = liveNote
    ? explainFailure(t('failure.live'), liveNote, {
        source: sourceLabel(pane.symbolId, locale),
        locale,
        t,
      })
    : null;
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
        <PriceAxisPlus engine={engineRef.current} hostRef={hostRef} />
        {planView.view && (
          <button
            type="button"
            className="kx-rule-chart"
            data-plan={planView.view.planId}
            data-marks={planView.marks}
            onClick={planView.close}
          >
            {t('plan.chart.ruleChart', {
              session: t(sessionLabelKey(planView.view.scope.session)),
            })}
          </button>
        )}
        {engineRef.current && (
          <Legend
            indicators={pane.indicators}
            values={engineRef.current.indicatorValuesAt(r ? r.index : count - 1)}
            boxes={boxes}
            onChange={(indicators) => act({ kind: 'change', change: { indicators } })}
            onSettings={(instanceId) => act({ kind: 'indicatorSettings', instanceId })}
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
        {/* The selected drawing's bar belongs to the active pane, under its header. */}
        {active && <FloatingBar />}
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
              onSettings={() => act({ kind: 'indicatorSettings', instanceId: inst.instanceId })}
              onAddToPlan={
                plans && indicatorMenu.valueRef
                  ? () => plans.openEditor({ reference: indicatorMenu.valueRef })
                  : undefined
              }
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
          {'connectMarket' in shown && shown.connectMarket && (
            <button
              type="button"
              className="kx-btn"
              data-action="connect-source"
              onClick={() => act({ kind: 'openDataSources', market: shown.connectMarket ?? 'ALL' })}
            >
              {'network' in shown && shown.network
                ? t('failure.openSources')
                : t('pane.connectSource')}
            </button>
          )}
        </div>
      )}
      {(liveNote || refused || basisNote) && (
        <div className="kx-pane-notes" role="status">
          {basisNote && <span data-note="drawings">{basisNote}</span>}
          {live && (
            <span data-note="live">
              {live.text} <small>{live.detail}</small>
            </span>
          )}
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
        extendedHours={extendedHours && !planView.view}
        autoScale={scale.auto}
        act={act}
      />
    </div>
  );
}
