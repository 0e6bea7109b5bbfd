// The drawing engine as one plug-in of the chart engine: it draws the manager's drawings on
// the drawings layer, claims pointer-downs the manager wants (tools, handles, bodies) and
// leaves the rest to the engine, and keys its picture by the manager's version.

import type { ChartBarBuffer } from '../buffer';
import type { ChartPlugin, ChartView, Gesture } from '../plugin';
import { SANS_FONT } from '../theme';
import { DRAWINGS } from '../types';
import { columnReaders, type BarSource, type Frame } from './frame';
import { cursorFor, hitTest, type Placed } from './hit';
import type { DrawingImages } from './images';
import { DrawingInteraction } from './interaction';
import { AnchorIndices } from './anchorIndices';
import type { PlaceOptions } from './layout';
import type { DrawingManager } from './manager';
import type { DrawingObject } from './model';
import { Placements } from './placements';
import { Projector } from './projection';
import { renderDrawings } from './renderer';

export interface DrawingPluginOptions {
  buffer: () => ChartBarBuffer;
  scaleMode: () => 'LINEAR' | 'LOG';
  minuteBars?: () => BarSource | null;
  images?: DrawingImages;
  /** Drawings referenced by an active plan. */
  planRefs?: () => ReadonlySet<string>;
  /** Drawings among the highlighted references. */
  highlighted?: () => ReadonlySet<string>;
  /** Time text of a vertical line's badge. */
  formatTime?: (ms: number) => string;
}

const EMPTY = new Set<string>();
const VOLUME_KINDS = new Set([
  'AnchoredVWAP',
  'AnchoredVP',
  'FixedRangeVP',
  'Regression',
  'BarsPattern',
]);

function barSource(b: ChartBarBuffer): BarSource {
  return {
    key: b,
    get revision() {
      return b.revision;
    },
    get history() {
      return b.historyRevision;
    },
    get length() {
      return b.length;
    },
    ...columnReaders(b),
  };
}

export class DrawingPlugin implements ChartPlugin {
  readonly layer = DRAWINGS;
  readonly interaction: DrawingInteraction;
  private view: ChartView | null = null;
  private unsubscribe: (() => void) | null = null;
  private placedCache: { key: string; list: Placed[] } | null = null;
  private shift = false;
  private domCleanup: Array<() => void> = [];
  private indices = new AnchorIndices();
  private placements = new Placements();
  /** The bars as the painters read them, made once per buffer. */
  private bars: { of: ChartBarBuffer; source: BarSource } | null = null;

  constructor(
    readonly manager: DrawingManager,
    private readonly opts: DrawingPluginOptions,
  ) {
    this.interaction = new DrawingInteraction(manager, {
      frame: () => this.frame(),
      projector: () => new Projector(this.manager.currentAdjustment),
      placed: () => this.placed(),
      pointAt: (x, y) => this.pointAt(x, y),
      inMainPlot: (x, y) => this.inMainPlot(x, y),
      scaleMode: () => this.opts.scaleMode(),
      invalidate: () => this.view?.invalidate(DRAWINGS),
    });
  }

  attach(view: ChartView): void {
    this.view = view;
    this.manager.attachPointer(this.interaction);
    this.unsubscribe = this.manager.subscribe(() => {
      this.syncImages();
      view.invalidate(DRAWINGS);
    });
    this.syncImages();
  }

  detach(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.manager.attachPointer(null);
    this.opts.images?.clear();
    for (const off of this.domCleanup) off();
    this.domCleanup = [];
    this.view = null;
  }

  /** Double-click, context menu and Shift reach the manager through the chart's element. */
  bindElement(el: HTMLElement): void {
    const local = (e: MouseEvent): [number, number] => {
      const r = el.getBoundingClientRect();
      return [e.clientX - r.left, e.clientY - r.top];
    };
    const on = <K extends keyof HTMLElementEventMap>(
      type: K,
      fn: (e: HTMLElementEventMap[K]) => void,
    ) => {
      el.addEventListener(type, fn as EventListener, true);
      this.domCleanup.push(() => el.removeEventListener(type, fn as EventListener, true));
    };
    on('pointermove', (e) => (this.shift = e.shiftKey));
    on('dblclick', (e) => {
      const [x, y] = local(e);
      if (this.manager.doubleClick(x, y)) e.stopPropagation();
    });
    on('contextmenu', (e) => {
      const [x, y] = local(e);
      if (this.manager.contextMenu(x, y, e.clientX, e.clientY)) {
        e.preventDefault();
        e.stopPropagation();
      }
    });
    on('pointerleave', () => this.manager.pointerLeave());
  }

  // ---- the chart as the painters see it

  frame(): Frame | null {
    const v = this.view;
    if (!v) return null;
    const b = this.opts.buffer();
    const times = b.timestamps.subarray(0, b.length);
    const main = v.panes().find((p) => p.id === 'main') ?? v.panes()[0];
    const top = main?.top ?? 0;
    const bottom = top + (main?.height ?? v.plotHeight());
    const at = this.indices.of(b);
    const interval = at.interval;
    if (this.bars?.of !== b) this.bars = { of: b, source: barSource(b) };
    const bars = this.bars.source;
    const sample = b.length ? v.formatPrice(b.closes[b.length - 1]) : '0';
    const dot = sample.indexOf('.');
    return {
      x: (ms) => v.indexToX(at.index(ms)),
      y: (p) => v.priceToY(p),
      priceAt: (y) => v.yToPrice(y),
      index: at.index,
      xOfIndex: (i) => v.indexToX(i),
      xToIndexApprox: (x) => v.xToIndex(x),
      timeOfIndex: (i) => timeOfIndex(times, i, interval),
      plot: { left: 0, top, right: v.plotWidth(), bottom },
      full: { left: 0, top: 0, right: v.plotWidth(), bottom: v.plotHeight() },
      barSpacing: v.indexToX(1) - v.indexToX(0),
      formatPrice: (p) => v.formatPrice(p),
      precision: dot < 0 ? 0 : sample.length - dot - 1,
      log: this.opts.scaleMode() === 'LOG',
      bars,
      minuteBars: this.opts.minuteBars?.() ?? null,
      image: (key) => this.opts.images?.get(key) ?? null,
      text: v.text(),
      formatTime: this.opts.formatTime,
    };
  }

  private pointAt(x: number, y: number): { index: number; price: number } {
    const v = this.view as ChartView;
    const c = v.crosshair();
    if (c.visible && !c.remote && Math.abs(c.rawX - x) < 1 && Math.abs(c.rawY - y) < 1)
      return { index: c.index, price: c.price };
    return { index: Math.round(v.xToIndex(x)), price: v.yToPrice(y) };
  }

  private inMainPlot(x: number, y: number): boolean {
    const f = this.frame();
    return !!f && x >= f.plot.left && x <= f.plot.right && y >= f.plot.top && y <= f.plot.bottom;
  }

  private options(): PlaceOptions {
    const s = this.manager.getState();
    return {
      timeframe: s.timeframe,
      hideAll: s.hideAll,
      selectedId: s.selectedId,
      hoveredId: s.hoveredId,
      draftId: this.interaction.draftDrawing()?.id ?? null,
    };
  }

  /** The drawings as drawn: the dragged copy in place of its stored drawing. */
  private shownList(): DrawingObject[] {
    const dragged = this.interaction.dragged();
    const list = this.manager.shownDrawings();
    return dragged ? list.map((d) => (d.id === dragged.id ? dragged : d)) : list;
  }

  /**
   * The placement for the current view and state (reused until either changes; the list and
   * its records are the ones the next placement fills again).
   */
  placed(): Placed[] {
    const f = this.frame();
    if (!f || !this.manager.priceBasisReady) return [];
    const v = this.view as ChartView;
    const key = `${this.stateKey()}|${v.indexToX(0)}|${v.indexToX(1)}|${v.priceToY(1)}|${v.priceToY(2)}|${f.plot.bottom}|${f.plot.right}`;
    if (this.placedCache?.key === key) return this.placedCache.list;
    const list = this.placements.place(
      this.shownList(),
      this.interaction.draftDrawing(),
      f,
      new Projector(this.manager.currentAdjustment),
      this.options(),
    );
    this.placedCache = { key, list };
    return list;
  }

  draw(ctx: CanvasRenderingContext2D): void {
    const v = this.view;
    if (!v || !this.manager.priceBasisReady) return;
    const placed = this.placed();
    const f = this.frame() as Frame;
    const s = this.manager.getState();
    renderDrawings(ctx, placed, {
      plot: f.plot,
      full: f.full,
      selectedId: s.selectedId,
      hoveredId: s.hoveredId,
      hoveredHandle: this.interaction.hoveredHandle,
      draftId: this.interaction.draftDrawing()?.id ?? null,
      planRefs: this.opts.planRefs?.() ?? EMPTY,
      highlighted: this.opts.highlighted?.() ?? EMPTY,
      magnetColor: v.theme().magnet,
      font: SANS_FONT,
      images: (key) => this.opts.images?.get(key) ?? null,
      indexOf: f.index,
      yOf: f.y,
    });
  }

  pointerDown(x: number, y: number, e: PointerEvent): Gesture | null {
    const mods = { shift: e.shiftKey, button: e.button, clientX: e.clientX, clientY: e.clientY };
    if (!this.manager.pointerDown(x, y, mods)) return null;
    return {
      move: (mx, my, me) => this.manager.pointerMove(mx, my, { shift: me.shiftKey }),
      end: (ex, ey, _e, cancelled) => {
        if (cancelled) this.interaction.cancelDrag();
        this.manager.pointerUp(ex, ey);
      },
      editing: () => this.interaction.busy().dragging,
    };
  }

  cursor(x: number, y: number): string | null {
    this.manager.pointerMove(x, y, { shift: this.shift });
    if (!this.manager.priceBasisReady) return null;
    if (this.manager.activeTool) return 'crosshair';
    const s = this.manager.getState();
    const hit = hitTest(this.placed(), { x, y }, s.selectedId, this.inMainPlot(x, y));
    return cursorFor(hit, hit ? this.manager.byId(hit.id) : undefined);
  }

  stateKey(): string {
    const m = this.manager;
    if (!m.priceBasisReady) return '';
    const b = this.opts.buffer();
    const live = this.readsBars(m.drawings) ? b.revision : 0;
    return `${m.version}|${live}|${this.opts.scaleMode()}|${this.view?.text().lang ?? ''}`;
  }

  private barsReader: { list: readonly DrawingObject[]; reads: boolean } | null = null;

  /** Whether a drawing of the list is laid out from the bars' values (asked twice a frame). */
  private readsBars(list: readonly DrawingObject[]): boolean {
    if (this.barsReader?.list !== list)
      this.barsReader = { list, reads: list.some((d) => VOLUME_KINDS.has(d.kind)) };
    return this.barsReader.reads;
  }

  private syncImages(): void {
    const images = this.opts.images;
    if (!images) return;
    const keys = new Set<string>();
    for (const d of this.manager.drawings) {
      const k = d.kind === 'Image' ? d.style.annotation?.assetKey : undefined;
      if (k) keys.add(k);
    }
    images.sync(keys);
  }
}

/** The time at a bar index: a bar's time inside the data, extrapolated by the interval outside. */
export function timeOfIndex(times: ArrayLike<number>, i: number, interval: number): number {
  const n = times.length;
  if (n === 0 || !Number.isFinite(i)) return NaN;
  if (i <= 0) return times[0] + i * interval;
  if (i >= n - 1) return times[n - 1] + (i - (n - 1)) * interval;
  const k = Math.floor(i);
  return times[k] + (i - k) * (times[k + 1] - times[k]);
}
