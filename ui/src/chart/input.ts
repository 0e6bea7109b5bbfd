// Pointer, wheel, double-click and context-menu input. A point belongs to a region (the
// plot, a price axis, the time axis, a pane separator or the corner); a pointer-down on the
// plot is offered to the plug-ins, topmost first, and pans when none claims it. Drags on an
// axis zoom its scale, on a separator resize the panes; a pan released fast keeps moving.

import { hideCrosshair, setLocalCrosshair } from './crosshair';
import type { ChartModel } from './model';
import type { ChartPlugin, Gesture } from './plugin';
import { ALL, DRAWINGS, OVERLAY, type IndicatorHit, type Pane } from './types';

export type RegionKind = 'plot' | 'price' | 'time' | 'separator' | 'corner';

export interface Region {
  kind: RegionKind;
  pane?: Pane;
  sep?: number;
}

/** The region of a point: a separator within 4 px first, then plot, axes and corner. */
export function regionAt(m: ChartModel, x: number, y: number): Region {
  const ph = m.plotHeight;
  if (!m.maximized)
    for (let k = 1; k < m.panes.length; k += 1)
      if (Math.abs(y - m.panes[k].top) <= 4 && y < ph) return { kind: 'separator', sep: k };
  const inPlotY = y < ph;
  const inPlotX = x < m.plotWidth;
  if (inPlotX && inPlotY) return { kind: 'plot', pane: m.paneAt(y) ?? undefined };
  if (!inPlotX && inPlotY) return { kind: 'price', pane: m.paneAt(y) ?? undefined };
  if (inPlotX) return { kind: 'time' };
  return { kind: 'corner' };
}

const CURSORS: Record<RegionKind, string> = {
  separator: 'row-resize',
  price: 'ns-resize',
  time: 'ew-resize',
  plot: 'crosshair',
  corner: 'crosshair',
};

/** What the input needs of the engine. */
export interface InputHost {
  readonly m: ChartModel;
  /** The plug-ins in drawing order (the topmost last). */
  plugins(): readonly ChartPlugin[];
  invalidate(flags: number): void;
  panBy(dx: number): void;
  indicatorAt(x: number, y: number): IndicatorHit | null;
  resetHeights(): void;
  autoScale(pane: Pane): void;
  resetTime(): void;
  emitScaleState(pane: Pane): void;
}

type Drag =
  | { kind: 'plugin'; gesture: Gesture }
  | {
      kind: 'pan' | 'price' | 'time' | 'separator';
      x: number;
      y: number;
      pane?: Pane;
      sep?: number;
      samples: Array<[number, number]>;
    };

export class ChartInput {
  private drag: Drag | null = null;
  private inertia: { v: number; at: number } | null = null;
  private cleanup: Array<() => void> = [];

  constructor(
    private readonly host: InputHost,
    private readonly el: HTMLElement,
  ) {
    this.bind();
  }

  get dragging(): boolean {
    return this.drag !== null;
  }

  get inertiaActive(): boolean {
    return this.inertia !== null;
  }

  /** Whether a plug-in's gesture is editing a drawing. */
  get editing(): boolean {
    return this.drag?.kind === 'plugin' && this.drag.gesture.editing?.() === true;
  }

  destroy(): void {
    for (const off of this.cleanup) off();
  }

  /** A pointer's position in the container's layout pixels (those of the model). */
  private local(e: MouseEvent): [number, number] {
    const el = this.el;
    const r = el.getBoundingClientRect();
    // Scaled only under a transform (the two sizes also differ by a rounding pixel).
    const scale = (layout: number, shown: number) =>
      layout > 0 && shown > 0 && Math.abs(layout - shown) > 1 ? layout / shown : 1;
    const sx = scale(el.clientWidth, r.width);
    const sy = scale(el.clientHeight, r.height);
    return [(e.clientX - r.left) * sx, (e.clientY - r.top) * sy];
  }

  /** The first plug-in, topmost first, that claims a pointer-down. */
  private claim(x: number, y: number, e: PointerEvent): Gesture | null {
    const list = this.host.plugins();
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const g = list[i].pointerDown?.(x, y, e);
      if (g) return g;
    }
    return null;
  }

  private cursorAt(x: number, y: number, r: Region): string {
    if (r.kind === 'plot') {
      const list = this.host.plugins();
      for (let i = list.length - 1; i >= 0; i -= 1) {
        const c = list[i].cursor?.(x, y);
        if (c) return c;
      }
    }
    return CURSORS[r.kind];
  }

  private bind(): void {
    const el = this.el;
    const on = <K extends keyof HTMLElementEventMap>(
      type: K,
      fn: (e: HTMLElementEventMap[K]) => void,
      opts?: AddEventListenerOptions,
    ) => {
      el.addEventListener(type, fn as EventListener, opts);
      this.cleanup.push(() => el.removeEventListener(type, fn as EventListener));
    };
    on('pointerdown', (e) => this.down(e));
    on('pointermove', (e) => this.move(e));
    on('pointerup', (e) => this.end(e));
    on('pointercancel', (e) => this.end(e));
    on('pointerleave', () => {
      if (!this.drag) hideCrosshair(this.host.m);
    });
    on('wheel', (e) => this.wheel(e), { passive: false });
    on('contextmenu', (e) => this.contextMenu(e));
    on('dblclick', (e) => this.doubleClick(e));
  }

  private down(e: PointerEvent): void {
    if (e.button !== 0) return;
    const [x, y] = this.local(e);
    const r = regionAt(this.host.m, x, y);
    this.inertia = null;
    if (r.kind === 'corner') return;
    const gesture = r.kind === 'plot' ? this.claim(x, y, e) : null;
    try {
      this.el.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured.
    }
    this.drag = gesture
      ? { kind: 'plugin', gesture }
      : {
          kind: r.kind === 'plot' ? 'pan' : r.kind,
          x,
          y,
          pane: r.pane,
          sep: r.sep,
          samples: [[performance.now(), x]],
        };
  }

  private move(e: PointerEvent): void {
    const { m } = this.host;
    const [x, y] = this.local(e);
    const d = this.drag;
    if (!d) {
      const r = regionAt(m, x, y);
      const sep = r.kind === 'separator' ? (r.sep ?? -1) : -1;
      if (sep !== m.hoverSeparator) {
        m.hoverSeparator = sep;
        this.host.invalidate(OVERLAY);
      }
      this.el.style.cursor = this.cursorAt(x, y, r);
      setLocalCrosshair(m, x, y);
      return;
    }
    if (d.kind === 'plugin') {
      d.gesture.move(x, y, e);
      return;
    }
    const dx = x - d.x;
    const dy = y - d.y;
    d.x = x;
    d.y = y;
    if (d.kind === 'pan') {
      this.host.panBy(dx);
      if (d.pane && !d.pane.scale.auto) d.pane.scale.pan(dy);
      const now = performance.now();
      d.samples.push([now, x]);
      while (d.samples.length > 2 && now - d.samples[0][0] > 60) d.samples.shift();
      setLocalCrosshair(m, x, y);
    } else if (d.kind === 'price' && d.pane) {
      d.pane.scale.zoom(dy);
      this.host.emitScaleState(d.pane);
    } else if (d.kind === 'time') {
      m.time.zoomAt(m.plotWidth, Math.exp(-dx * 0.008));
    } else if (d.kind === 'separator' && d.sep !== undefined) {
      m.moveSeparator(d.sep, dy);
    }
    this.host.invalidate(ALL);
  }

  private end(e: PointerEvent): void {
    const d = this.drag;
    this.drag = null;
    if (d?.kind === 'plugin') {
      const [x, y] = this.local(e);
      d.gesture.end(x, y, e, e.type !== 'pointerup');
      // The drawings layer goes back to its place (compact mode) and is drawn without the edit.
      this.host.invalidate(DRAWINGS);
      return;
    }
    if (!d || d.kind !== 'pan') return;
    const now = performance.now();
    const s = d.samples.filter(([t]) => now - t <= 60);
    if (s.length >= 2 && now - s[s.length - 1][0] <= 45) {
      const [t0, x0] = s[0];
      const [t1, x1] = s[s.length - 1];
      const v = t1 > t0 ? (x1 - x0) / (t1 - t0) : 0;
      if (Math.abs(v) > 0.12) {
        this.inertia = { v: Math.max(-6, Math.min(6, v)), at: now };
        this.host.invalidate(ALL);
      }
    }
  }

  /** Moves a released pan on, slowing down; stops under 0.015 px/ms. */
  stepInertia(now: number): void {
    const i = this.inertia;
    if (!i) return;
    const dt = Math.min(48, now - i.at);
    i.at = now;
    if (dt <= 0) return;
    const v = i.v * Math.exp(-0.0055 * dt);
    this.host.panBy(v * dt);
    i.v = v;
    if (Math.abs(v) < 0.015) this.inertia = null;
  }

  private wheel(e: WheelEvent): void {
    e.preventDefault();
    const { m } = this.host;
    const unit = e.deltaMode === 1 ? 18 : e.deltaMode === 2 ? 120 : 1;
    const dx = e.deltaX * unit;
    const dy = e.deltaY * unit;
    const [x, y] = this.local(e);
    const r = regionAt(m, x, y);
    if (r.kind === 'price' && !e.shiftKey && r.pane) {
      r.pane.scale.zoom(0.55 * dy);
    } else if (Math.abs(dx) > Math.abs(dy) || e.shiftKey) {
      this.host.panBy(-(e.shiftKey && dx === 0 ? dy : dx));
    } else {
      m.time.zoomAt(Math.min(x, m.plotWidth), Math.exp(-dy * (e.ctrlKey ? 0.0085 : 0.0018)));
    }
    this.host.invalidate(ALL);
    setLocalCrosshair(m, x, y);
  }

  private contextMenu(e: MouseEvent): void {
    const [x, y] = this.local(e);
    const r = regionAt(this.host.m, x, y);
    const events = this.host.m.events;
    if (r.kind === 'plot') {
      const hit = this.host.indicatorAt(x, y);
      if (!hit || !events.indicatorMenu) return;
      e.preventDefault();
      events.indicatorMenu({ ...hit, clientX: e.clientX, clientY: e.clientY });
      return;
    }
    if (r.kind !== 'price' || !r.pane || !events.priceAxisMenu) return;
    e.preventDefault();
    events.priceAxisMenu({ paneId: r.pane.id, clientX: e.clientX, clientY: e.clientY });
  }

  private doubleClick(e: MouseEvent): void {
    const [x, y] = this.local(e);
    const r = regionAt(this.host.m, x, y);
    if (r.kind === 'plot') {
      const hit = this.host.indicatorAt(x, y);
      if (hit) this.host.m.events.indicatorOpen?.(hit);
    } else if (r.kind === 'separator') this.host.resetHeights();
    else if (r.kind === 'price' && r.pane) this.host.autoScale(r.pane);
    else if (r.kind === 'time') this.host.resetTime();
  }
}
