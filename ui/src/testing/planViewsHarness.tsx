// A page of the plan views alone, for their browser tests: the Trade Desk, the plan editor and
// the drawing bar's plan items over a real drawing manager, with a backend and an event source
// that the test scripts through `window.kxPlan` (records, signal pages, refusals, events). Every
// command the views call is recorded with its arguments.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { DrawingManager, type DrawingObject } from '../chart/drawingEngine';
import { injectBackend, type Backend } from '../core/backend';
import type { JournalEntry, PlanSignalItem, PlanView } from '../core/types';
import { loadChosenDictionary } from '../locale/locale';
import { LocaleProvider } from '../locale/LocaleProvider';
import { exportDocument } from '../plans/aiExport';
import { journalFigures, readJournalEntry, recomputeEntry } from '../plans/journal';
import { defaultWorkspace, type PaneConfig } from '../workspace/workspace';
import { DrawingViewsProvider } from '../views/drawings/DrawingViews';
import { FloatingBar } from '../views/drawings/FloatingBar';
import { useDrawingShell } from '../views/drawings/DrawingShell';
import { PlanBanner, PlanLayer, usePlans, type EditorRequest } from '../views/plans/PlanLayer';
import type { PlanRecordsPort } from '../views/plans/planRecords';
import { TradeDesk } from '../views/plans/TradeDesk';
import '../styles/theme.css';
import '../styles/app.css';
import '../styles/panes.css';
import '../styles/overlays.css';
import '../styles/sources.css';
import '../styles/drawings.css';
import '../styles/plans.css';

interface Harness {
  /** The journal's pure parts, for the benchmarks. */
  bench: {
    readJournalEntry: typeof readJournalEntry;
    recomputeEntry: typeof recomputeEntry;
    journalFigures: typeof journalFigures;
    exportDocument: typeof exportDocument;
  };
  plans: PlanView[];
  /** Pages of `list_plan_signals`, served in turn (the last one repeated). */
  signalPages: PlanSignalItem[][];
  journal: JournalEntry[];
  /** The text a command rejects with, by backend member. */
  refuse: Record<string, string>;
  calls: Array<[string, ...unknown[]]>;
  toasts: string[];
  scopes: unknown[];
  lastPrice: number | null;
  nextRevision: number;
  fire: (event: string, payload?: unknown) => void;
  openEditor: (request: EditorRequest) => void;
  manager: DrawingManager;
  mount: () => void;
}

declare global {
  interface Window {
    kxPlan: Harness;
  }
}

const SYMBOL = 'CRYPTO:BINANCE:BTCUSDT';
const T0 = Date.UTC(2026, 0, 5, 8);
const H = 3_600_000;

const drawing = (
  id: string,
  kind: DrawingObject['kind'],
  prices: number[],
  name?: string,
): DrawingObject => ({
  id,
  name,
  symbolId: SYMBOL,
  kind,
  anchors: prices.map((price, i) => ({ utcMs: T0 + i * 5 * H, price })),
  scaleMode: 'LINEAR',
  visibleTimeframes: [],
  style: { color: '#f59e0b', lineWidth: 1.2 },
  locked: false,
  hidden: false,
  revision: 1,
});

const manager = new DrawingManager({ persist: () => {} });
manager.setContext(SYMBOL, '1h', 1);
manager.loadDrawings([
  drawing('fib', 'Fib', [120, 100], 'Swing fib'),
  drawing('long', 'LongPosition', [100, 110, 95]),
  drawing('half', 'LongPosition', [100, 110]),
]);

const listeners = new Map<string, Set<(payload: unknown) => void>>();

const h: Harness = {
  bench: { readJournalEntry, recomputeEntry, journalFigures, exportDocument },
  plans: [],
  signalPages: [[]],
  journal: [],
  refuse: {},
  calls: [],
  toasts: [],
  scopes: [],
  lastPrice: 101,
  nextRevision: 1,
  fire: (event, payload = null) => listeners.get(event)?.forEach((fn) => fn(payload)),
  openEditor: () => {},
  manager,
  mount: () => {},
};
window.kxPlan = h;

let signalCall = 0;
const answers: Partial<Record<keyof Backend, (...args: unknown[]) => unknown>> = {
  listTradePlans: () => structuredClone(h.plans),
  saveTradePlan: () => h.nextRevision++,
  deleteTradePlan: () => null,
  listPlanSignals: () =>
    structuredClone(h.signalPages[Math.min(signalCall++, h.signalPages.length - 1)]),
  planRunLog: () => ({ coverage: [], signals: [] }),
  planSessions: () => [],
  takePlanFocus: () => null,
  testPlanNotification: () => null,
  getPlanAccountProfile: () => ({ equity: 25000, currency: 'USD', maxRiskPct: 2 }),
  savePlanAccountProfile: (p) => p,
  listJournalEntries: () => structuredClone(h.journal),
  upsertJournalEntry: (e) => e,
  deleteJournalEntry: () => null,
  saveTextDownload: (name) => ({ path: `/home/user/Downloads/${String(name)}`, filename: name }),
  revealSavedFile: () => null,
};

const backend = new Proxy({ kind: 'shell' } as Backend, {
  get(target, member: string) {
    if (member === 'kind') return target.kind;
    return async (...args: unknown[]) => {
      h.calls.push([member, ...structuredClone(args)]);
      const refusal = h.refuse[member];
      if (refusal !== undefined) throw new Error(refusal);
      const answer = answers[member as keyof Backend];
      if (!answer) throw new Error(`${member} is not scripted`);
      return answer(...args);
    };
  },
});
injectBackend(backend);

const port: PlanRecordsPort = {
  listTradePlans: () => backend.listTradePlans(),
  takePlanFocus: () => backend.takePlanFocus(),
  listen: async (event, handler) => {
    const set = listeners.get(event) ?? new Set();
    set.add(handler);
    listeners.set(event, set);
    return () => set.delete(handler);
  },
};

const ws = defaultWorkspace({ symbolId: SYMBOL, timeframe: '1h' });
const pane: PaneConfig = ws.panes[ws.activePaneId];

const toast = (text: string) => void h.toasts.push(text);
const lastPrice = () => h.lastPrice;
const openScope = (scope: unknown, refs: readonly string[]) => {
  h.scopes.push({ scope, refs: [...refs] });
  return pane.paneId;
};
const capture = () => null;
const paneDrawings = () => manager.getState().drawings;

function EditorHook() {
  h.openEditor = usePlans().openEditor;
  return null;
}

function Page() {
  const shell = useDrawingShell(manager, toast, 'tab');
  return (
    <DrawingViewsProvider value={shell.value}>
      <PlanLayer
        activePane={pane}
        lastPrice={lastPrice}
        openScope={openScope}
        capture={capture}
        captureSymbol={capture}
        paneDrawings={paneDrawings}
        mainWindow
        openPush={() => void h.calls.push(['openPush'])}
        port={port}
      >
        <EditorHook />
        <div className="kx-app" style={{ height: '100vh', display: 'flex', flexDirection: 'row' }}>
          <div className="kx-stage" style={{ position: 'relative', flex: 1 }}>
            <div className="kx-pane active" style={{ position: 'absolute', inset: 0 }}>
              <FloatingBar />
            </div>
            <PlanBanner />
            <input
              id="kx-baseline"
              aria-label="baseline"
              style={{ position: 'absolute', left: 4, top: 4, zIndex: 1000 }}
            />
          </div>
          <aside className="kx-side-panel" style={{ width: 340 }}>
            <TradeDesk />
          </aside>
        </div>
        {shell.overlays}
      </PlanLayer>
    </DrawingViewsProvider>
  );
}

const root = createRoot(document.getElementById('root')!);
// As the window's start does, once the chosen language's texts are in.
h.mount = () =>
  void loadChosenDictionary().then(() =>
    root.render(
      <StrictMode>
        <LocaleProvider>
          <Page />
        </LocaleProvider>
      </StrictMode>,
    ),
  );
