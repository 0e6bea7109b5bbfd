// The page hook of the desktop program's end-to-end test. It is part of the test build of the
// interface only (`npm run build:e2e`, where __NUVOR_TEST_HOOK__ is true); the shipped build
// leaves this module out. The test drives the real views through it: it opens a symbol and
// timeframe in the active pane the way the pane's own controls do, reads the pane back from the
// engine and the page, scrolls the chart with real wheel input and adds an indicator instance.

import type { PaneController } from '../views/chart/ChartPane';
import type {
  Adjustment,
  IndicatorInstance,
  PaneConfig,
  WorkspaceState,
} from '../workspace/workspace';
import { Projector, type DrawingKind, type DrawingObject } from '../chart/drawingEngine';
import type { ChartEngine } from '../chart/engine';
import { commandMissing } from '../core/availability';
import { getCoreRuntimeStats, listWorkspaceLayouts, updateProviderConfig } from '../core/commands';
import type { CoreRuntimeStats } from '../core/types';
import { storageGet } from '../locale/locale';
import { AUTOSAVE_ID, readTabSet, TABS_KEY } from '../workspace/tabs';
import { parseWorkspace } from '../workspace/workspace';
import type { DrawingSyncEvent } from '../workspace/drawingSync';
import type { SyncCoordinator } from '../workspace/sync';
import { whenChartFramesFree } from '../chart/firstPaint';

export interface ShellAccess {
  workspace: () => WorkspaceState;
  controller: (paneId: string) => PaneController | undefined;
  /** Sets a pane's symbol and timeframe as its symbol search and timeframe list do. */
  openChart: (paneId: string, symbolId: string, timeframe: string) => void;
  /** Applies a change to a pane; a function is given the pane as it is at that moment. */
  changePane: (
    paneId: string,
    change: Partial<PaneConfig> | ((pane: PaneConfig) => Partial<PaneConfig>),
  ) => void;
  /** The window's sync coordinator. */
  sync: SyncCoordinator;
}

export interface PaneReading {
  paneId: string;
  symbolId: string;
  timeframe: string;
  /** The pane's own state: "loading", "ready" or "error". */
  state: string;
  /** The feed status the pane shows. */
  status: string;
  errorMsg: string | null;
  banner: string | null;
  count: number;
  first: { time: number; close: number } | null;
  last: { time: number; close: number } | null;
}

export interface TestHook {
  /** Marks on the page's clock (performance.now()) and its origin in Unix ms. */
  marks: Record<string, number>;
  timeOrigin: number;
  open(symbolId: string, timeframe: string): void;
  pane(): PaneReading;
  /** Resolves once the active pane shows `symbolId`/`timeframe` in `state`, or rejects after `ms`. */
  waitFor(symbolId: string, timeframe: string, state: string, ms: number): Promise<PaneReading>;
  /** Scrolls the active chart back by `pixels` with wheel input over its plot. */
  scrollBack(pixels: number): void;
  addIndicator(kind: string, params: Record<string, unknown>): string;
  /** The active pane's indicator instances. */
  indicators(): IndicatorInstance[];
  setIndicators(list: IndicatorInstance[]): void;
  /** The last value of every output of an indicator instance, by output key. */
  indicatorLast(instanceId: string): Record<string, number> | null;
  configureSource(providerId: string, endpointUrl: string): Promise<unknown>;
  /**
   * What the next start would restore: the active pane of the stored tabs and of the core's
   * session autosave ("absent" when this core has no layout commands).
   */
  storedLayout(): Promise<{ tabs: StoredPane | null; autosave: StoredPane | null | 'absent' }>;
  /** The core's counts (chart sessions, sync-bus receivers, …). */
  runtimeStats(): Promise<CoreRuntimeStats>;
  /**
   * Waits until the shell has decided about onboarding; when it shows, presses its "Later"
   * button as a user would and waits until it has closed. Answers "passed" or what the shell
   * decided instead ("none"); rejects after `ms`.
   */
  passOnboarding(ms: number): Promise<string>;
  /** The drawing events of other windows that reached this window's drawing handlers, in order. */
  drawingEvents(): DrawingSyncEvent[];
  /** Sets the active pane's price adjustment as its adjustment choice does. */
  setAdjustment(adjustment: Adjustment): void;
  /**
   * Places a drawing of `kind` in the active pane as a user does: takes the tool, then clicks
   * with the pointer on each point (a bar time and a price in the chart's shown prices).
   * Resolves with the id of the drawing that the clicks added; rejects when none was added.
   */
  draw(kind: DrawingKind, points: Array<{ time: number; price: number }>): Promise<string>;
  /** Selects a drawing of the active pane as a click on it does (null: none). */
  select(id: string | null): void;
  /** The active pane's bar at `time` as shown, or null. */
  candle(time: number): { time: number; high: number; low: number; close: number } | null;
  /** The active pane's drawings: as stored, and as drawn (anchor prices as shown). */
  drawings(): { ready: boolean; stored: DrawingObject[]; drawn: DrawingObject[] };
}

export interface StoredPane {
  symbolId: string;
  timeframe: string;
}

function activePaneOf(ws: WorkspaceState | null): StoredPane | null {
  const p = ws?.panes[ws.activePaneId];
  return p ? { symbolId: p.symbolId, timeframe: p.timeframe } : null;
}

declare global {
  interface Window {
    __NUVOR_TEST__?: TestHook;
  }
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function installPageHook(shell: ShellAccess): () => void {
  const marks: Record<string, number> = {};
  const activeId = () => shell.workspace().activePaneId;
  const element = (paneId: string) =>
    document.querySelector<HTMLElement>(`.kx-pane[data-pane-id="${CSS.escape(paneId)}"]`);

  const pane = (): PaneReading => {
    const id = activeId();
    const config = shell.workspace().panes[id];
    const c = shell.controller(id);
    const engine = c?.engine() ?? null;
    const el = element(id);
    const buf = engine?.buffer;
    const n = buf?.length ?? 0;
    return {
      paneId: id,
      symbolId: config?.symbolId ?? '',
      timeframe: config?.timeframe ?? '',
      state: el?.dataset.state ?? '',
      status: el?.dataset.status ?? '',
      errorMsg: c?.feed().errorMsg ?? null,
      // What the banner says, the core's own text (its detail) included.
      banner: el?.querySelector('.kx-pane-banner')?.textContent ?? null,
      count: n,
      first: buf && n > 0 ? { time: buf.timestamps[0], close: buf.closes[0] } : null,
      last: buf && n > 0 ? { time: buf.timestamps[n - 1], close: buf.closes[n - 1] } : null,
    };
  };

  // The first painted frame of the interface: the page's first contentful paint, which is the
  // shell's first frame (the hook comes in a chunk of its own, often after that frame), or the
  // next frame when the page has not painted yet. And the first painted frame of each ready
  // chart.
  const firstPaint = performance.getEntriesByName('first-contentful-paint')[0];
  if (firstPaint) marks.shellPainted = firstPaint.startTime;
  else void frame().then(() => (marks.shellPainted = performance.now()));
  // The active pane's finished loads when open() was last called; null when that open()
  // changed nothing, so no load was due.
  let loadsBefore: number | null = null;
  const finishedLoads = () => Number(element(activeId())?.dataset.loads ?? 0);
  // The end of the next frame in which `engine` has drawn what it was asked to draw (drawn more
  // than `drawnBefore` frames, or has no frame due): a task queued from a frame's callbacks runs
  // once that frame is painted.
  const paintedAfter = (engine: ChartEngine, drawnBefore: number, then: (at: number) => void) =>
    requestAnimationFrame(() =>
      setTimeout(() => {
        if (engine.framesDrawn > drawnBefore || !engine.frameDue) then(performance.now());
        else paintedAfter(engine, drawnBefore, then);
      }, 0),
    );
  let watching = true;
  const markCharts = () => {
    const r = pane();
    const key = `chartPainted:${r.symbolId}:${r.timeframe}`;
    // When each chart first read as ready, before any request its live feed makes.
    const ready = `chartReady:${r.symbolId}:${r.timeframe}`;
    if (r.state === 'ready' && marks[ready] === undefined) marks[ready] = performance.now();
    const engine = shell.controller(activeId())?.engine();
    if (r.state === 'ready' && r.count > 0 && engine && marks[key] === undefined) {
      marks[key] = -1;
      // Bars drawn before the window's first paint (they came with the start) were painted in
      // that paint.
      const drawn = engine.firstBarsDrawnAt;
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      if (drawn !== null && paint && drawn <= paint.startTime) marks[key] = paint.startTime;
      // Otherwise painted once the chart itself has drawn its bars, not only a frame after it
      // read ready (its frames may still be held then).
      else paintedAfter(engine, engine.framesDrawn, (at) => (marks[key] = at));
    } else if (r.state === 'ready' && !engine && marks[key] === undefined && watching) {
      // Ready before the pane has registered with the shell (which waits for the window's first
      // frame): no change of the pane's element may follow, so look again at the next frame.
      requestAnimationFrame(markCharts);
    }
  };
  const watch = new MutationObserver(markCharts);
  watch.observe(document.body, {
    subtree: true,
    attributes: true,
    attributeFilter: ['data-state', 'data-count'],
  });
  // A chart that was ready before the hook came (its first load may be in before the shell's
  // first effects run) is marked from here.
  markCharts();

  const drawingEvents: DrawingSyncEvent[] = [];
  const record = (e: DrawingSyncEvent) => void drawingEvents.push(e);
  const detachDrawings = shell.sync.attachDrawings({
    preview: record,
    previewCleared: record,
    committed: record,
  });

  // The pane's element says "ready" until its next render, while its workspace entry may name
  // a chart that another window's change put there a moment before: the pane is ready with that
  // chart only once its own load of it has finished.
  const showsItsLoad = (symbolId: string, timeframe: string) => {
    const c = shell.controller(activeId());
    return c !== undefined && c.ready() && c.loadedKey().startsWith(`${symbolId}/${timeframe}/`);
  };
  const hook: TestHook = {
    marks,
    timeOrigin: performance.timeOrigin,
    open(symbolId, timeframe) {
      const before = pane();
      const same = before.symbolId === symbolId && before.timeframe === timeframe;
      shell.openChart(activeId(), symbolId, timeframe);
      loadsBefore = same ? null : finishedLoads();
    },
    pane,
    async waitFor(symbolId, timeframe, state, ms) {
      const end = performance.now() + ms;
      // The pane reads as asked; a ready one, with its own finished load of that chart.
      const asAsked = (r: PaneReading) =>
        r.symbolId === symbolId &&
        r.timeframe === timeframe &&
        r.state === state &&
        (state !== 'ready' || showsItsLoad(symbolId, timeframe));
      for (;;) {
        const r = pane();
        // A state from before the load that open() started does not count.
        const loaded = loadsBefore === null || finishedLoads() > loadsBefore;
        if (asAsked(r) && loaded) {
          await frame();
          // A reload may have begun before the frame (a source switched on just before the
          // open reloads every pane): its cleared chart is not the reading asked for.
          const shown = pane();
          if (asAsked(shown)) return shown;
        }
        if (performance.now() > end)
          throw new Error(`pane is ${JSON.stringify(r)}, not ${symbolId} ${timeframe} ${state}`);
        await new Promise((f) => setTimeout(f, 25));
      }
    },
    scrollBack(pixels) {
      const engine = shell.controller(activeId())?.engine();
      const target = engine?.canvases[3]; // the input layer
      if (!engine || !target) throw new Error('no chart in the active pane');
      const r = target.getBoundingClientRect();
      const x = r.left + engine.plotWidth / 2;
      const y = r.top + engine.plotHeight / 2;
      for (let left = pixels; left > 0; left -= 200)
        target.dispatchEvent(
          new WheelEvent('wheel', {
            deltaX: -Math.min(200, left),
            deltaY: 0,
            clientX: x,
            clientY: y,
            bubbles: true,
            cancelable: true,
          }),
        );
    },
    addIndicator(kind, params) {
      const instanceId = `${kind.toLowerCase()}-${Object.values(params).join('-')}-e2e`;
      shell.changePane(activeId(), (pane) => ({
        indicators: [...pane.indicators, { instanceId, kind, params, visible: true }],
      }));
      return instanceId;
    },
    indicators() {
      return shell.workspace().panes[activeId()]?.indicators ?? [];
    },
    setIndicators(list) {
      shell.changePane(activeId(), { indicators: list });
    },
    indicatorLast(instanceId) {
      const engine = shell.controller(activeId())?.engine();
      if (!engine || engine.buffer.length === 0) return null;
      const entry = engine
        .indicatorValuesAt(engine.buffer.length - 1)
        .find((v) => v.instanceId === instanceId);
      if (!entry) return null;
      return Object.fromEntries(entry.values.map((v) => [v.outputKey, v.value]));
    },
    configureSource(providerId, endpointUrl) {
      return updateProviderConfig({ providerId, enabled: true, endpointUrl });
    },
    async storedLayout() {
      const set = readTabSet(storageGet(TABS_KEY));
      const tab = set?.tabs.find((x) => x.id === set.activeTabId) ?? set?.tabs[0];
      const tabs = activePaneOf(tab?.workspace ?? null);
      if (commandMissing('save_workspace_layout')) return { tabs, autosave: 'absent' };
      try {
        const saved = (await listWorkspaceLayouts()).find((l) => l.id === AUTOSAVE_ID);
        const payload = typeof saved?.payloadJson === 'string' ? saved.payloadJson : null;
        return { tabs, autosave: activePaneOf(payload ? parseWorkspace(payload) : null) };
      } catch {
        return { tabs, autosave: 'absent' };
      }
    },
    runtimeStats() {
      return getCoreRuntimeStats();
    },
    async passOnboarding(ms) {
      const end = performance.now() + ms;
      const state = () =>
        document.querySelector<HTMLElement>('.kx-app')?.dataset.onboarding ?? 'pending';
      const until = async (done: () => boolean, what: string) => {
        while (!done()) {
          if (performance.now() > end) throw new Error(`onboarding is ${state()}, ${what}`);
          await new Promise((f) => setTimeout(f, 25));
        }
      };
      await until(() => state() !== 'pending', 'not decided');
      if (state() !== 'open') return state();
      const later = document.querySelector<HTMLButtonElement>('[data-action="onboarding-later"]');
      if (!later) throw new Error('onboarding shows no "Later" button');
      later.click();
      await until(() => state() !== 'open', 'still open');
      return 'passed';
    },
    drawingEvents: () => [...drawingEvents],
    setAdjustment(adjustment) {
      const same = shell.workspace().panes[activeId()]?.adjustment === adjustment;
      if (same) return;
      loadsBefore = finishedLoads();
      shell.changePane(activeId(), { adjustment });
    },
    async draw(kind, points) {
      const c = shell.controller(activeId());
      const engine = c?.engine();
      const manager = c?.drawings?.();
      const target = engine?.canvases[3]; // the input layer
      if (!engine || !manager || !target) throw new Error('no chart in the active pane');
      // The clicks are placed from the chart's layout: let it draw its frame first (a busy
      // machine may still hold the charts' first frames).
      await new Promise<void>((resolve) => whenChartFramesFree(resolve));
      await frame();
      if (!manager.setActiveTool(kind)) throw new Error(`the ${kind} tool did not start`);
      const before = new Set(manager.drawings.map((d) => d.id));
      const times = engine.buffer.timestamps;
      const main = engine.mainPane();
      for (const p of points) {
        let i = 0;
        while (i < engine.buffer.length - 1 && times[i] < p.time) i += 1;
        const r = target.getBoundingClientRect();
        const at = {
          clientX: r.left + engine.time.indexToX(i),
          clientY: r.top + main.top + main.scale.priceToY(p.price),
          pointerId: 1,
          pointerType: 'mouse',
          isPrimary: true,
          bubbles: true,
          cancelable: true,
        };
        target.dispatchEvent(new PointerEvent('pointermove', { ...at, buttons: 0 }));
        target.dispatchEvent(new PointerEvent('pointerdown', { ...at, button: 0, buttons: 1 }));
        target.dispatchEvent(new PointerEvent('pointerup', { ...at, button: 0, buttons: 0 }));
        await frame();
      }
      // The drawing is added once the last click is handled, within a few frames.
      const end = performance.now() + 2000;
      let added = manager.drawings.find((d) => !before.has(d.id));
      while (!added) {
        if (performance.now() > end) throw new Error(`no ${kind} was added`);
        await frame();
        added = manager.drawings.find((d) => !before.has(d.id));
      }
      return added.id;
    },
    select(id) {
      shell.controller(activeId())?.drawings?.()?.select(id);
    },
    candle(time) {
      const b = shell.controller(activeId())?.engine()?.buffer;
      if (!b) return null;
      for (let i = 0; i < b.length; i += 1)
        if (b.timestamps[i] === time)
          return { time, high: b.highs[i], low: b.lows[i], close: b.closes[i] };
      return null;
    },
    drawings() {
      const manager = shell.controller(activeId())?.drawings?.();
      if (!manager) return { ready: false, stored: [], drawn: [] };
      const projector = new Projector(manager.currentAdjustment);
      return {
        ready: manager.priceBasisReady,
        stored: [...manager.drawings],
        drawn: manager.shownDrawings().map((d) => projector.shown(d)),
      };
    },
  };
  window.__NUVOR_TEST__ = hook;
  return () => {
    watching = false;
    watch.disconnect();
    detachDrawings();
    if (window.__NUVOR_TEST__ === hook) delete window.__NUVOR_TEST__;
  };
}
