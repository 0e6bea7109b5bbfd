// The plan layer of a window: the plan records with their events and poll, the opener of the
// plan editor, the signal banner and the opening of a signal on a chart. The views below the
// shell (the Trade Desk, the panes, the top bar) read it with `usePlans()`.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from 'react';
import { listen } from '../../core/bridge';
import type { DrawingObject } from '../../chart/drawingEngine';
import type { PlanSignalItem, PlanView } from '../../core/types';
import { listJournalEntries } from '../../core/commands';
import {
  listTradePlans,
  planRunLog,
  takePlanFocus,
  upsertJournalEntry,
} from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { signalKindKey } from '../../plans/planStatus';
import type { PositionLevels } from '../../plans/planDraft';
import { planReferences, readPlan, type PlanScope } from '../../plans/planTypes';
import type { PaneConfig } from '../../workspace/workspace';
import { later } from '../common/later';
import { PlanChartViews } from './planChartViews';
import { PlanRecords, type PlanRecordsPort, type PlanRecordsState } from './planRecords';
import { ChartSignalsBanner, SignalBanner } from './SignalBanner';
import { SignalSnapshots } from './signalSnapshots';

const PlanEditor = later('PlanEditor');

/** What the editor opens with: a new plan from the active pane, or a stored one. */
export interface EditorRequest {
  record?: PlanView;
  reference?: string | null;
  price?: number | null;
  position?: PositionLevels | null;
}

export interface PlanLayerValue {
  store: PlanRecords;
  /** The plan view of the window's chart (a plan's rule chart with its signals). */
  chartViews: PlanChartViews;
  openEditor: (request?: EditorRequest) => void;
  /** Opens a signal on a chart: the pane takes its scope and its indicator references. */
  openSignal: (item: PlanSignalItem) => void;
  /** Opens a plan's scope on a chart with its references. */
  openPlanChart: (view: PlanView) => void;
  /** Switches a pane to a symbol and (when supported) timeframe. */
  openChart: (symbol: string, timeframe: string) => void;
  /** The pane the editor seeds from, and its last price. */
  activePane: () => PaneConfig;
  lastPrice: () => number | null;
  /** The active pane's picture as a PNG data URL with the caption, or null. */
  capture: (caption: string) => string | null;
  /** The drawings of the active pane (its chart references). */
  paneDrawings: () => readonly DrawingObject[];
  /** App-wide events, as the layer hears them. */
  listen: PlanRecordsPort['listen'];
  /** Opens the push channels (the Trade Desk's "Push / Webhooks"); null where none can open. */
  openPush: (() => void) | null;
}

const PlanLayerContext = createContext<PlanLayerValue | null>(null);

export function usePlans(): PlanLayerValue {
  const v = useContext(PlanLayerContext);
  if (!v) throw new Error('usePlans outside the plan layer');
  return v;
}

/** The plan layer, or null in a page without one (the drawing views' own test page). */
export function usePlansOptional(): PlanLayerValue | null {
  return useContext(PlanLayerContext);
}

/** The records, re-read on every change of the store. */
export function usePlanRecords(): PlanRecordsState {
  const { store } = usePlans();
  return useSyncExternalStore(store.subscribe, store.snapshot);
}

/** Keeps the records polled while the calling view is shown. */
export function usePlanPoll(on = true): void {
  const { store } = usePlans();
  useEffect(() => (on ? store.hold() : undefined), [store, on]);
}

const DEFAULT_PORT: PlanRecordsPort = {
  listTradePlans: () => listTradePlans(),
  takePlanFocus: () => takePlanFocus(),
  listen: (event, handler) => listen(event, handler),
};

export function PlanLayer({
  activePane,
  lastPrice,
  openScope,
  capture,
  captureSymbol,
  paneDrawings,
  mainWindow,
  openPush = null,
  port = DEFAULT_PORT,
  children,
}: {
  activePane: PaneConfig;
  lastPrice: () => number | null;
  capture: (caption: string) => string | null;
  /**
   * Puts a scope on the pane that shows it (else the active one), adding the references; the
   * pane it chose.
   */
  openScope: (scope: PlanScope, references: readonly string[]) => string | null;
  /** The picture of a pane of the workspace showing `symbol`, or null when none does. */
  captureSymbol: (symbol: string, caption: string) => string | null;
  paneDrawings: () => readonly DrawingObject[];
  mainWindow: boolean;
  openPush?: (() => void) | null;
  port?: PlanRecordsPort;
  children: ReactNode;
}) {
  const [editor, setEditor] = useState<EditorRequest | null>(null);
  const paneRef = useRef(activePane);
  paneRef.current = activePane;
  const openScopeRef = useRef(openScope);
  openScopeRef.current = openScope;
  const focusRef = useRef<(item: PlanSignalItem) => void>(() => {});

  const store = useMemo(
    () => new PlanRecords(port, mainWindow ? (item) => focusRef.current(item) : null),
    [port, mainWindow],
  );
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  // The open plan view reads its plan's signals again whenever the signal history moves.
  const chartViews = useMemo(() => new PlanChartViews({ planRunLog: (id) => planRunLog(id) }), []);
  useEffect(() => {
    let revision = store.snapshot().historyRevision;
    return store.subscribe(() => {
      const next = store.snapshot().historyRevision;
      if (next === revision) return;
      revision = next;
      void chartViews.reload();
    });
  }, [store, chartViews]);

  // Signal snapshots: the pane of a new latest signal's symbol, attached to its journal entry.
  const { t } = useLocale();
  const captureRef = useRef(captureSymbol);
  captureRef.current = captureSymbol;
  const snapshots = useMemo(
    () =>
      new SignalSnapshots({
        capture: (symbol, caption) => captureRef.current(symbol, caption),
        listJournalEntries: (limit) => listJournalEntries(limit),
        upsertJournalEntry: (entry) => upsertJournalEntry(entry),
      }),
    [],
  );
  const latestId = useRef<number | null>(null);
  useEffect(
    () =>
      store.subscribe(() => {
        const latest = store.snapshot().latest;
        if (!latest || latest.id === latestId.current) return;
        latestId.current = latest.id;
        const s = latest.signal as {
          scope?: { symbol?: string; timeframe?: string };
          kind?: unknown;
          side?: unknown;
        };
        const caption = [
          symbolCode(s.scope?.symbol ?? ''),
          s.scope?.timeframe ?? '',
          t(signalKindKey(s.kind, s.side)),
          'Nuvor',
        ].join(' · ');
        void snapshots.signal(latest, caption);
      }),
    [store, snapshots, t],
  );
  useEffect(() => {
    let off: (() => void) | null = null;
    let alive = true;
    port
      .listen('journal-changed', () => void snapshots.journalChanged())
      .then(
        (u) => (alive ? (off = u) : u()),
        () => {},
      );
    return () => {
      alive = false;
      off?.();
    };
  }, [port, snapshots]);

  const openSignal = useCallback(
    (item: PlanSignalItem) => {
      const signal = item.signal as { scope?: PlanScope; references?: unknown; planId: string };
      const view = store.snapshot().records.find((r) => r.plan.id === signal.planId);
      const refs = Array.isArray(signal.references)
        ? signal.references.filter((r): r is string => typeof r === 'string')
        : [];
      const planRefs = view ? planReferences(readPlan(view.plan)) : [];
      const scope = signal.scope ?? (view ? readPlan(view.plan).scope : null);
      if (scope) {
        const paneId = openScopeRef.current(scope, refs.length > 0 ? refs : planRefs);
        chartViews.open({ planId: signal.planId, scope, paneId, planRefs, signal: item });
      }
      setEditor(null);
    },
    [store, chartViews],
  );
  focusRef.current = openSignal;

  const value = useMemo<PlanLayerValue>(
    () => ({
      store,
      chartViews,
      openEditor: (request = {}) => setEditor(request),
      openSignal,
      openPlanChart: (view) => {
        const plan = readPlan(view.plan);
        const planRefs = planReferences(plan);
        const paneId = openScopeRef.current(plan.scope, planRefs);
        chartViews.open({ planId: plan.id, scope: plan.scope, paneId, planRefs, signal: null });
        setEditor(null);
      },
      openChart: (symbol, timeframe) =>
        openScopeRef.current({ symbol, timeframe, adjustment: paneRef.current.adjustment }, []),
      activePane: () => paneRef.current,
      lastPrice,
      capture,
      paneDrawings,
      listen: port.listen,
      openPush,
    }),
    [store, chartViews, openSignal, lastPrice, capture, paneDrawings, port, openPush],
  );

  return (
    <PlanLayerContext.Provider value={value}>
      {children}
      {editor && <PlanEditor request={editor} onClose={() => setEditor(null)} />}
    </PlanLayerContext.Provider>
  );
}

/**
 * The banner at the bottom of the chart stage: the latest signal, else the open plan view's
 * signal count; dismissing it clears both.
 */
export function PlanBanner() {
  const { store, chartViews, openSignal } = usePlans();
  const { latest } = usePlanRecords();
  const view = useSyncExternalStore(chartViews.subscribe, chartViews.snapshot);
  const dismiss = () => {
    store.dismissLatest();
    chartViews.close();
  };
  if (latest)
    return <SignalBanner item={latest} onOpen={() => openSignal(latest)} onDismiss={dismiss} />;
  if (view) return <ChartSignalsBanner count={view.signals.length} onDismiss={dismiss} />;
  return null;
}
