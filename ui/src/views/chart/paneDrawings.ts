// The drawing side of one chart pane: the pane's drawing manager and its engine plug-in, the
// drawings and price basis of the pane's symbol, their writes through the per-symbol write
// queue, previews and commits for the pane's neighbours, and the one-minute bars of a volume
// profile that counts by minute.

import type { ChartEngine } from '../../chart/engine';
import { DRAWINGS } from '../../chart/types';
import type { BarSource } from '../../chart/drawings/frame';
import { DrawingImages } from '../../chart/drawings/images';
import { browserImageDatabase, imageLoader } from '../../chart/drawings/imageStore';
import { KINDS } from '../../chart/drawings/kinds';
import { DrawingManager, type DrawingManagerCallbacks } from '../../chart/drawings/manager';
import type { DrawingAdjustment, DrawingObject, PersistAction } from '../../chart/drawings/model';
import { DrawingPlugin } from '../../chart/drawings/plugin';
import { isNativeScale } from '../../chart/drawings/projection';
import { managersOf, registerDrawingManager } from '../../chart/drawings/remote';
import {
  browserTemplateBackend,
  DrawingTemplates,
  migrateBrowserTemplates,
  type TemplateBackend,
} from '../../chart/drawings/templates';
import { backendKind } from '../../core/backend';
import { listen } from '../../core/bridge';
import { fetchChartBars, getAdjustmentScale, closeChartSession } from '../../core/chart';
import { listDrawings } from '../../core/commands';
import { drawingWritesSettled } from '../../core/drawingQueue';
import { DrawingWriter } from './drawingWriter';
import { isTimeframeSupported } from '../../core/capabilities';
import {
  listDrawingTemplates,
  loadDrawingImage,
  publishDrawingPreview,
  publishDrawingPreviewCleared,
  saveDrawingImage,
  saveDrawingTemplate,
} from '../../core/userCommands';

export interface PaneDrawingsHost {
  windowId: string;
  paneId: string;
  /** "Drawing save failed: {err}" and the like, as a toast. */
  toast(text: string): void;
  /** The basis notice of a CN pane (null clears it). */
  basisNotice(text: string | null): void;
  text(key: string, params?: Record<string, string>): string;
  templates?: DrawingTemplates | null;
  /** Extra callbacks for the views (selection, tool, history, menus, editing). */
  callbacks?: Partial<DrawingManagerCallbacks>;
}

export interface PaneDrawingContext {
  symbolId: string;
  timeframe: string;
  /** The effective adjustment the core is asked for. */
  adjustment: string;
  scaleMode: 'LINEAR' | 'LOG';
  regularHours: boolean;
  sessionKey: string;
}

let windowTemplates: DrawingTemplates | null = null;

/**
 * The window's drawing templates: the core's inside the shell (browser templates of older
 * builds moved in once at start, reloaded on "drawing-templates-changed"), browser storage
 * in the preview.
 */
export function drawingTemplatesOfWindow(): DrawingTemplates {
  if (windowTemplates) return windowTemplates;
  const shell = backendKind() === 'shell';
  const core: TemplateBackend = { list: listDrawingTemplates, save: saveDrawingTemplate };
  const t = new DrawingTemplates(shell ? core : browserTemplateBackend(localStorage));
  windowTemplates = t;
  const reload = () => void t.reload().catch(() => {});
  if (shell) {
    void migrateBrowserTemplates(localStorage, core)
      .catch(() => {})
      .finally(reload);
    void listen('drawing-templates-changed', reload).catch(() => {});
  } else reload();
  return t;
}

const BASIS_RETRY_MS = 30_000;
const MINUTE_REFRESH_MS = 60_000;

/** The core's drawing scale reply as the manager takes it (no scale: factor 1). */
export function drawingAdjustmentOf(reply: unknown): DrawingAdjustment {
  if (typeof reply === 'number' && Number.isFinite(reply) && reply > 0) return reply;
  if (isNativeScale(reply as DrawingAdjustment)) return reply as DrawingAdjustment;
  return 1;
}

export class PaneDrawings {
  readonly manager: DrawingManager;
  readonly plugin: DrawingPlugin;
  private readonly images: DrawingImages;
  private readonly writer: DrawingWriter;
  private planRefs: ReadonlySet<string> = new Set();
  private highlightedRefs: ReadonlySet<string> = new Set();
  private ctx: PaneDrawingContext | null = null;
  /** Bumped when the symbol changes or the pane closes: older results do nothing. */
  private gen = 0;
  private basisTimer: ReturnType<typeof setTimeout> | 0 = 0;
  /** The listing of the symbol's stored drawings, for the symbol generation that asked. */
  private listing: { gen: number; done: Promise<void> } | null = null;
  private unregister: (() => void) | null = null;
  private minute: {
    key: string;
    bars: BarSource | null;
    timer: ReturnType<typeof setInterval> | 0;
    session: string;
  } | null = null;

  constructor(
    private readonly engine: ChartEngine,
    private readonly host: PaneDrawingsHost,
  ) {
    this.images = new DrawingImages(
      imageLoader({ save: saveDrawingImage, load: loadDrawingImage }, browserImageDatabase()),
      () => this.engine.invalidate(DRAWINGS),
    );
    this.manager = new DrawingManager({
      ...host.callbacks,
      toolDefaults: (kind) => host.templates?.toolDefaults(kind, KINDS[kind].style) ?? null,
      persist: (a) => this.persist(a),
      previewChanged: (d) => this.previewChanged(d),
      previewEnded: (id) => this.previewEnded(id),
      styleChanged: (d, key) => {
        void host.templates?.followStyle(d, key !== undefined).catch(() => {});
        host.callbacks?.styleChanged?.(d, key);
      },
      listChanged: (list) => {
        this.syncMinuteProfile();
        host.callbacks?.listChanged?.(list);
      },
    });
    this.writer = new DrawingWriter({
      windowId: host.windowId,
      manager: this.manager,
      symbolId: () => this.ctx?.symbolId ?? null,
      toast: host.toast,
      text: host.text,
    });
    this.plugin = new DrawingPlugin(this.manager, {
      buffer: () => engine.buffer,
      scaleMode: () => this.ctx?.scaleMode ?? 'LINEAR',
      minuteBars: () => this.minute?.bars ?? null,
      images: this.images,
      formatTime: (ms) => engine.crosshairTimeText(ms),
      planRefs: () => this.planRefs,
      highlighted: () => this.highlightedRefs,
    });
    engine.addPlugin(this.plugin);
    this.plugin.bindElement(engine.container);
  }

  /** A load of the pane started: context, price basis and (for a new symbol) the drawings. */
  show(next: PaneDrawingContext): void {
    const prev = this.ctx;
    this.ctx = next;
    const symbolChanged = prev?.symbolId !== next.symbolId;
    if (symbolChanged) {
      this.gen++;
      this.writer.moveOn();
      this.unregister?.();
      this.unregister = registerDrawingManager(next.symbolId, this.manager);
    }
    const cn = next.symbolId.startsWith('CN:');
    const keepAdjustment = !symbolChanged;
    this.manager.setContext(
      next.symbolId,
      next.timeframe,
      keepAdjustment ? this.manager.currentAdjustment : 1,
      keepAdjustment ? this.manager.priceBasisReady && !cn : false,
    );
    void this.loadBasis();
    this.syncMinuteProfile();
  }

  /** Drawings referenced by an active plan (a bell) and those highlighted by a focused signal. */
  setPlanMarks(refs: Iterable<string>, highlighted: Iterable<string>): void {
    this.planRefs = new Set(refs);
    this.highlightedRefs = new Set(highlighted);
    this.manager.emit(false);
  }

  /** Asks for the drawing scale again (a new China trading day, a page of US history). */
  refreshBasis(asOfUtcMs?: number): void {
    void this.loadBasis(asOfUtcMs);
  }

  /**
   * The stored drawings of the pane's symbol, listed once the symbol's queued writes are in;
   * runs of the same symbol share one listing, and a failed one is tried again by the next run.
   * The list reaches the pane while it shows the symbol, whatever else changed meanwhile.
   */
  private listed(gen: number, symbolId: string): Promise<void> {
    if (this.listing?.gen === gen) return this.listing.done;
    const done = (async () => {
      await drawingWritesSettled(symbolId);
      const list = await listDrawings(symbolId);
      if (gen === this.gen) this.manager.loadDrawings(list);
    })();
    const entry = { gen, done };
    this.listing = entry;
    done.catch(() => {
      if (this.listing === entry) this.listing = null;
    });
    return done;
  }

  private async loadBasis(asOfUtcMs?: number): Promise<void> {
    const ctx = this.ctx;
    if (!ctx) return;
    const gen = this.gen;
    clearTimeout(this.basisTimer);
    const cn = ctx.symbolId.startsWith('CN:');
    // The list is asked beside the scale; a failed one is asked again by the next run.
    const listed = this.listed(gen, ctx.symbolId);
    listed.catch(() => {});
    try {
      let scale: unknown = null;
      try {
        scale = await getAdjustmentScale({
          symbolId: ctx.symbolId,
          timeframe: ctx.timeframe,
          adjustment: ctx.adjustment,
          sessionKey: ctx.sessionKey,
          asOfUtcMs,
        });
      } catch (e) {
        if (cn) throw e;
        scale = null; // other markets: a failed scale counts as none
      }
      await listed;
      if (gen !== this.gen || this.ctx !== ctx) return;
      this.manager.setAdjustmentScale(drawingAdjustmentOf(scale));
      this.host.basisNotice(null);
    } catch (e) {
      if (gen !== this.gen || this.ctx !== ctx) return;
      this.manager.setPriceBasisPending();
      this.host.basisNotice(
        cn
          ? this.host.text('pane.drawingBasisChecking')
          : e instanceof Error
            ? e.message
            : String(e),
      );
      this.basisTimer = setTimeout(() => {
        if (this.ctx === ctx) void this.loadBasis();
      }, BASIS_RETRY_MS);
    }
  }

  // ---- writes

  private persist(action: PersistAction): void {
    const symbolId = this.ctx?.symbolId;
    if (symbolId) this.writer.persist(symbolId, action);
  }

  // ---- previews for the neighbours

  private previewChanged(d: DrawingObject): void {
    publishDrawingPreview(this.host.windowId, this.host.paneId, d);
    for (const m of managersOf(d.symbolId)) if (m !== this.manager) m.applyRemotePreview(d);
  }

  private previewEnded(id: string): void {
    const symbolId = this.ctx?.symbolId ?? '';
    publishDrawingPreviewCleared(this.host.windowId, this.host.paneId, symbolId, id);
    for (const m of managersOf(symbolId)) if (m !== this.manager) m.clearRemotePreview(id);
  }

  // ---- minute profile

  /** One-minute bars while a shown volume profile counts by minute on a longer timeframe. */
  private syncMinuteProfile(): void {
    const ctx = this.ctx;
    const wanted =
      !!ctx &&
      ctx.timeframe !== '1m' &&
      isTimeframeSupported(ctx.symbolId, '1m') &&
      this.manager.drawings.some(
        (d) =>
          (d.kind === 'AnchoredVP' || d.kind === 'FixedRangeVP') &&
          !d.hidden &&
          d.style.profile?.source === 'minute',
      );
    const key = wanted && ctx ? `${ctx.symbolId}|${ctx.adjustment}|${ctx.regularHours}` : '';
    if (this.minute?.key === key) return;
    this.stopMinute();
    if (!wanted || !ctx) return;
    const session = `${ctx.sessionKey}:profile-1m`;
    const m: NonNullable<typeof this.minute> = { key, bars: null, timer: 0, session };
    this.minute = m;
    const load = async () => {
      try {
        const r = await fetchChartBars({
          symbolId: ctx.symbolId,
          timeframe: '1m',
          limit: 5000,
          adjustment: ctx.adjustment,
          sessionKey: session,
          progressive: false,
          regularHours: ctx.regularHours,
          background: true,
        });
        if (this.minute !== m) return;
        const b = r.bars;
        m.bars = {
          length: b.count,
          time: (i) => b.timestamps[i],
          open: (i) => b.opens[i],
          high: (i) => b.highs[i],
          low: (i) => b.lows[i],
          close: (i) => b.closes[i],
          volume: (i) => b.volumes[i],
        };
        this.engine.invalidate(DRAWINGS);
      } catch {
        // the profile counts the chart's bars meanwhile
      }
    };
    void load();
    m.timer = setInterval(() => void load(), MINUTE_REFRESH_MS);
  }

  private stopMinute(): void {
    const m = this.minute;
    if (!m) return;
    clearInterval(m.timer);
    void closeChartSession(m.session).catch(() => {});
    this.minute = null;
  }

  destroy(): void {
    this.gen++;
    this.writer.moveOn();
    clearTimeout(this.basisTimer);
    this.stopMinute();
    this.unregister?.();
    this.engine.removePlugin(this.plugin);
  }
}
