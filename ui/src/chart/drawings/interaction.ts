// Pointer input of a drawing manager: placing new drawings with the active tool (drafts,
// freehand strokes, positions), and selecting, moving and reshaping drawings by their
// handles. Every move reports a preview; a release that changed a drawing is one history step.

import type { Frame } from './frame';
import { dist, type Pt } from './geometry';
import { handleMoves } from './handles';
import { hitTest, type Hit, type Placed } from './hit';
import { kindSpec, opensEditorOnPlace } from './kinds';
import type { DrawingManager, DrawingPointerInput, PointerMods } from './manager';
import { cloneDrawing, type DrawingKind, type DrawingObject, type LogicalAnchor } from './model';
import { positionDirection } from './positions';
import type { Projector } from './projection';

export const FREEHAND_MAX_POINTS = 200;
const FREEHAND_STEP_PX = 5;

/** What the interaction needs of the pane's chart. */
export interface InteractionEnv {
  frame(): Frame | null;
  projector(): Projector;
  /** The geometry last drawn (placed again when stale). */
  placed(): readonly Placed[];
  /** The crosshair's bar and (magnet-snapped) shown price at a point. */
  pointAt(x: number, y: number): { index: number; price: number };
  inMainPlot(x: number, y: number): boolean;
  scaleMode(): 'LINEAR' | 'LOG';
  invalidate(): void;
}

interface Draft {
  d: DrawingObject;
  /** Anchors fixed by clicks; the one after them follows the pointer. */
  fixed: number;
  /** The screen point of each fixed anchor (for the 2 px and closing rules). */
  screen: Pt[];
}

interface Drag {
  id: string;
  handle: string | null;
  orig: DrawingObject;
  current: DrawingObject;
  startIndex: number;
  startY: number;
  startX: number;
}

export class DrawingInteraction implements DrawingPointerInput {
  private draft: Draft | null = null;
  private freehand: { d: DrawingObject; last: Pt } | null = null;
  private drag: Drag | null = null;
  private hoverHandle: string | null = null;

  constructor(
    private readonly m: DrawingManager,
    private readonly env: InteractionEnv,
  ) {}

  // ---- state the plug-in draws

  /** The drawing being placed or drawn freehand, if any. */
  draftDrawing(): DrawingObject | null {
    return this.draft?.d ?? this.freehand?.d ?? null;
  }
  /** The dragged copy, drawn in place of the stored drawing. */
  dragged(): DrawingObject | null {
    return this.drag?.current ?? null;
  }
  get hoveredHandle(): string | null {
    return this.hoverHandle;
  }

  busy() {
    return {
      dragging: this.drag !== null,
      drafting: this.draft !== null || this.freehand !== null,
      draggedId: this.drag?.id ?? null,
    };
  }

  // ---- anchors from the pointer

  private timeOfIndex(f: Frame, i: number): number {
    return f.timeOfIndex(i);
  }

  /** An anchor at a plot point: the bar's time and the shown price, stored in the drawing's basis. */
  private anchorAt(d: DrawingObject, x: number, y: number): LogicalAnchor | null {
    const f = this.env.frame();
    if (!f) return null;
    const p = this.env.pointAt(x, y);
    const t = this.timeOfIndex(f, p.index);
    if (!Number.isFinite(t) || !Number.isFinite(p.price)) return null;
    return this.env.projector().anchor(d, t, p.price);
  }

  private newDrawing(kind: DrawingKind): DrawingObject {
    const spec = kindSpec(kind);
    const defaults = this.m.callbacks.toolDefaults?.(kind) ?? null;
    const style = structuredClone(defaults?.style ?? spec.style);
    if (spec.style.text !== undefined && style.text === undefined) style.text = spec.style.text;
    return {
      id: this.m.newId(),
      symbolId: this.m.currentSymbol,
      kind,
      anchors: [],
      scaleMode: this.env.scaleMode(),
      ...this.env.projector().newDrawingBasis(),
      visibleTimeframes: [...(defaults?.visibleTimeframes ?? [])],
      style,
      locked: false,
      hidden: false,
      revision: 1,
    };
  }

  // ---- pointer

  pointerDown(x: number, y: number, mods: PointerMods): boolean {
    if (!this.m.priceBasisReady || this.m.flags.hideAll) return false;
    const tool = this.m.activeTool;
    const f = this.env.frame();
    if (tool) {
      if (!f || f.bars.length === 0 || !this.env.inMainPlot(x, y)) return false;
      if (this.draft) return this.clickDraft(x, y, mods);
      return this.startTool(tool, x, y);
    }
    const hit = hitTest(
      this.env.placed(),
      { x, y },
      this.m.getState().selectedId,
      this.env.inMainPlot(x, y),
    );
    if (!hit) {
      this.m.select(null);
      return false;
    }
    const d = this.m.byId(hit.id);
    if (!d) return false;
    if (this.m.flags.eraseMode) {
      this.m.delete(d.id, true);
      return true;
    }
    this.m.select(d.id);
    if (d.locked || this.m.flags.lockAll) return true;
    this.startDrag(d, hit, x, y);
    return true;
  }

  private startTool(kind: DrawingKind, x: number, y: number): boolean {
    const spec = kindSpec(kind);
    const d = this.newDrawing(kind);
    if (spec.plotAnchored) {
      const f = this.env.frame() as Frame;
      const w = f.plot.right - f.plot.left || 1;
      const h = f.plot.bottom - f.plot.top || 1;
      d.style.annotation = {
        ...d.style.annotation,
        x: (x - f.plot.left) / w,
        y: (y - f.plot.top) / h,
      };
      const a = this.anchorAt(d, x, y);
      if (!a) return false;
      d.anchors = [a];
      this.finish(d);
      return true;
    }
    const a = this.anchorAt(d, x, y);
    if (!a) return false;
    if (spec.freehand) {
      d.anchors = [a];
      this.freehand = { d, last: { x, y } };
      this.m.emit(false);
      return true;
    }
    if (positionDirection(d) !== 0) {
      d.anchors = this.positionAnchors(d, a);
      this.finish(d);
      return true;
    }
    if (spec.anchors === 1 && !spec.openEnded) {
      d.anchors = [a];
      this.finish(d);
      return true;
    }
    d.anchors = [a, { ...a }];
    this.draft = { d, fixed: 1, screen: [{ x, y }] };
    this.m.emit(false);
    return true;
  }

  /** Entry at the click; target two and stop one K away; both F bars later. */
  private positionAnchors(d: DrawingObject, entry: LogicalAnchor): LogicalAnchor[] {
    const f = this.env.frame() as Frame;
    const proj = this.env.projector();
    const e = proj.price(d, entry);
    const h = f.plot.bottom - f.plot.top;
    const span = Math.abs(f.priceAt(f.plot.top + 0.15 * h) - f.priceAt(f.plot.top + 0.85 * h));
    let k = 0.11 * span;
    if (!Number.isFinite(k) || k <= 0) k = Math.max(1e-6, Math.abs(e) * 0.012);
    const dir = positionDirection(d);
    let target = e + dir * 2 * k;
    let stop = e - dir * k;
    if (d.scaleMode === 'LOG') {
      target = Math.max(target, e / 1000);
      stop = Math.max(stop, e / 1000);
    }
    const bars = Math.min(40, Math.max(8, Math.round(140 / Math.max(f.barSpacing, 1e-6))));
    const t = this.timeOfIndex(f, Math.round(f.index(entry.utcMs)) + bars);
    return [entry, proj.anchor(d, t, target), proj.anchor(d, t, stop)];
  }

  private clickDraft(x: number, y: number, mods: PointerMods): boolean {
    const dr = this.draft as Draft;
    const spec = kindSpec(dr.d.kind);
    const a = this.followAnchor(dr, x, y, mods);
    if (!a) return true;
    const first = dr.d.anchors[0];
    if (dr.fixed === 1) {
      const onFirst = a.utcMs === first.utcMs && a.price === first.price;
      if (onFirst || dist({ x, y }, dr.screen[0]) < 2) return true;
      if (dr.d.kind === 'Channel' && a.utcMs === first.utcMs) return true;
    }
    if (dr.d.kind === 'Polyline' && dr.fixed >= 4 && dist({ x, y }, dr.screen[0]) <= 7) {
      const d = cloneDrawing(dr.d);
      d.anchors = [...d.anchors.slice(0, dr.fixed), { ...first }];
      this.draft = null;
      this.finish(d);
      return true;
    }
    dr.d.anchors[dr.fixed] = a;
    dr.fixed += 1;
    dr.screen.push({ x, y });
    if (!spec.openEnded && dr.fixed >= spec.anchors) {
      const d = cloneDrawing(dr.d);
      d.anchors = d.anchors.slice(0, spec.anchors);
      this.draft = null;
      this.finish(d);
      return true;
    }
    dr.d.anchors[dr.fixed] = { ...a };
    this.m.emit(false);
    return true;
  }

  /** The following anchor at a point; Shift lets the kind constrain it. */
  private followAnchor(dr: Draft, x: number, y: number, mods: PointerMods): LogicalAnchor | null {
    let px = x;
    let py = y;
    if (mods.shift && dr.fixed >= 1) {
      const prev = dr.screen[dr.fixed - 1];
      const dx = x - prev.x;
      const dy = y - prev.y;
      const squareKinds = ['Rect', 'Ellipse', 'Circle', 'GannSquare', 'GannBox'];
      if (squareKinds.includes(dr.d.kind)) {
        const s = Math.max(Math.abs(dx), Math.abs(dy));
        px = prev.x + Math.sign(dx || 1) * s;
        py = prev.y + Math.sign(dy || 1) * s;
      } else {
        // horizontal, vertical or 45°, whichever is nearest
        const ang = Math.round(Math.atan2(dy, dx) / (Math.PI / 4)) * (Math.PI / 4);
        const len = Math.hypot(dx, dy);
        px = prev.x + len * Math.cos(ang);
        py = prev.y + len * Math.sin(ang);
        if (Math.abs(Math.sin(ang)) < 1e-9) py = prev.y;
      }
      const f = this.env.frame();
      if (!f) return null;
      const idx = this.env.pointAt(px, py).index;
      return this.env.projector().anchor(dr.d, this.timeOfIndex(f, idx), f.priceAt(py));
    }
    return this.anchorAt(dr.d, px, py);
  }

  pointerMove(x: number, y: number, mods: PointerMods): void {
    if (this.drag) return this.dragTo(x, y);
    if (this.freehand) return this.freehandTo(x, y);
    if (this.draft) {
      const a = this.followAnchor(this.draft, x, y, mods);
      if (a) {
        this.draft.d.anchors[this.draft.fixed] = a;
        this.m.emit(false);
      }
      return;
    }
    if (this.m.activeTool || !this.m.priceBasisReady) return;
    const hit = hitTest(
      this.env.placed(),
      { x, y },
      this.m.getState().selectedId,
      this.env.inMainPlot(x, y),
    );
    const handle = hit?.handle ?? null;
    if (handle !== this.hoverHandle) {
      this.hoverHandle = handle;
      this.m.emit(false);
    }
    this.m.setHovered(hit?.id ?? null);
  }

  pointerUp(): void {
    if (this.freehand) return this.endFreehand();
    if (this.drag) this.endDrag();
  }

  pointerLeave(): void {
    this.hoverHandle = null;
    this.m.setHovered(null);
  }

  doubleClick(x: number, y: number): boolean {
    if (this.draft && kindSpec(this.draft.d.kind).openEnded) return this.finishPath();
    const hit = hitTest(
      this.env.placed(),
      { x, y },
      this.m.getState().selectedId,
      this.env.inMainPlot(x, y),
    );
    const d = hit ? this.m.byId(hit.id) : undefined;
    if (!d) return false;
    this.m.callbacks.requestEdit?.(d);
    return true;
  }

  contextMenu(x: number, y: number, clientX: number, clientY: number): boolean {
    if (this.draft && kindSpec(this.draft.d.kind).openEnded) return this.finishPath();
    if (this.draft) return this.cancelDraft();
    const hit = hitTest(
      this.env.placed(),
      { x, y },
      this.m.getState().selectedId,
      this.env.inMainPlot(x, y),
    );
    const d = hit ? this.m.byId(hit.id) : undefined;
    if (!d) return false;
    this.m.select(d.id);
    this.m.callbacks.contextMenu?.(clientX, clientY, d);
    return true;
  }

  // ---- finishing

  /** Ends an open-ended path: the fixed points without consecutive duplicates, at least two. */
  finishPath(): boolean {
    const dr = this.draft;
    if (!dr || !kindSpec(dr.d.kind).openEnded) return false;
    const pts: LogicalAnchor[] = [];
    for (const a of dr.d.anchors.slice(0, dr.fixed)) {
      const last = pts[pts.length - 1];
      if (!last || last.utcMs !== a.utcMs || last.price !== a.price) pts.push(a);
    }
    this.draft = null;
    if (pts.length < 2) {
      this.m.emit(false);
      return true;
    }
    const d = cloneDrawing(dr.d);
    d.anchors = pts;
    this.finish(d);
    return true;
  }

  private finish(d: DrawingObject): void {
    this.m.add(d, `Add ${d.kind}`);
    if (!this.m.flags.keepDrawing) this.m.setActiveTool(null);
    if (kindSpec(d.kind).anchors === 1 && opensEditorOnPlace(d.kind)) {
      const added = this.m.byId(d.id);
      if (added) this.m.callbacks.requestEdit?.(added);
    }
  }

  cancelDraft(): boolean {
    if (this.freehand) {
      this.freehand = null;
      this.m.emit(false);
      return true;
    }
    if (!this.draft) return false;
    if (kindSpec(this.draft.d.kind).openEnded) return this.finishPath();
    this.draft = null;
    this.m.emit(false);
    return true;
  }

  // ---- freehand

  private freehandTo(x: number, y: number): void {
    const fh = this.freehand as { d: DrawingObject; last: Pt };
    if (dist(fh.last, { x, y }) < FREEHAND_STEP_PX || fh.d.anchors.length >= FREEHAND_MAX_POINTS)
      return;
    const a = this.anchorAt(fh.d, x, y);
    if (!a) return;
    fh.d.anchors.push(a);
    fh.last = { x, y };
    this.m.emit(false);
  }

  private endFreehand(): void {
    const d = (this.freehand as { d: DrawingObject }).d;
    this.freehand = null;
    const n = d.anchors.length;
    const ends =
      n > 1 &&
      (d.anchors[0].utcMs !== d.anchors[n - 1].utcMs ||
        d.anchors[0].price !== d.anchors[n - 1].price);
    if (n > 2 || ends) this.finish(d);
    else this.m.emit(false);
  }

  // ---- editing

  private startDrag(d: DrawingObject, hit: Hit, x: number, y: number): void {
    const f = this.env.frame();
    if (!f) return;
    this.drag = {
      id: d.id,
      handle: hit.handle,
      orig: cloneDrawing(d),
      current: cloneDrawing(d),
      startIndex: this.env.pointAt(x, y).index,
      startX: x,
      startY: y,
    };
    this.m.emit(false);
  }

  private dragTo(x: number, y: number): void {
    const dr = this.drag as Drag;
    const f = this.env.frame();
    if (!f) return;
    const next = dr.handle ? this.reshape(dr, x, y, f) : this.moveBody(dr, x, y, f);
    if (!next) return;
    dr.current = next;
    this.m.callbacks.previewChanged?.(next);
    this.m.emit(false);
  }

  private reshape(dr: Drag, x: number, y: number, f: Frame): DrawingObject | null {
    const d = cloneDrawing(dr.orig);
    const proj = this.env.projector();
    const p = this.env.pointAt(x, y);
    const t = this.timeOfIndex(f, p.index);
    const moves = handleMoves(d, dr.handle as string);
    for (const mv of moves) {
      const a = d.anchors[mv.anchor];
      const shown = proj.price(d, a);
      d.anchors[mv.anchor] = proj.anchor(d, mv.time ? t : a.utcMs, mv.price ? p.price : shown);
      if (!mv.price && a.hfqPrice === undefined) delete d.anchors[mv.anchor].hfqPrice;
    }
    const dir = positionDirection(d);
    if (dir !== 0) {
      // target and stop share their time; neither may cross the entry
      const k = Number((dr.handle as string).slice(1));
      if (k === 1 || k === 2) d.anchors[3 - k] = { ...d.anchors[3 - k], utcMs: d.anchors[k].utcMs };
      const [e, tp, sl] = d.anchors.map((a) => a.price);
      if ((tp - e) * dir <= 0 || (e - sl) * dir <= 0) return dr.current;
    }
    if (d.kind === 'Polyline') {
      const n = d.anchors.length;
      const o = dr.orig.anchors;
      const closed = n >= 4 && o[0].utcMs === o[n - 1].utcMs && o[0].price === o[n - 1].price;
      if (closed && dr.handle === 'a0') d.anchors[n - 1] = { ...d.anchors[0] };
      if (closed && dr.handle === `a${n - 1}`) d.anchors[0] = { ...d.anchors[n - 1] };
    }
    return d;
  }

  private moveBody(dr: Drag, x: number, y: number, f: Frame): DrawingObject {
    const d = cloneDrawing(dr.orig);
    const proj = this.env.projector();
    const spec = kindSpec(d.kind);
    if (spec.plotAnchored) {
      const a = d.style.annotation ?? {};
      const w = f.plot.right - f.plot.left || 1;
      const h = f.plot.bottom - f.plot.top || 1;
      d.style.annotation = {
        ...a,
        x: (a.x ?? 0.1) + (x - dr.startX) / w,
        y: (a.y ?? 0.1) + (y - dr.startY) / h,
      };
      return d;
    }
    const p = this.env.pointAt(x, y);
    const bars = Math.round(p.index - dr.startIndex);
    const log = f.log;
    const inner = (v: number) => (log ? Math.log(Math.max(v, 1e-12)) : v);
    const outer = (v: number) => (log ? Math.exp(v) : v);
    const step = inner(f.priceAt(y)) - inner(f.priceAt(dr.startY));
    d.anchors = d.anchors.map((a) => {
      const shown = proj.price(d, a);
      const t =
        d.kind === 'HLine' ? a.utcMs : this.timeOfIndex(f, Math.round(f.index(a.utcMs)) + bars);
      if (d.kind === 'VLine' || d.kind === 'AnchoredVWAP') return { ...a, utcMs: t };
      const price = d.kind === 'HLine' ? p.price : outer(inner(shown) + step);
      return proj.anchor(d, t, price);
    });
    return d;
  }

  private endDrag(): void {
    const dr = this.drag as Drag;
    this.drag = null;
    this.m.callbacks.previewEnded?.(dr.id);
    const label = `${dr.handle ? 'Resize' : 'Move'} ${dr.orig.kind}`;
    if (!this.m.commitEdit(dr.orig, dr.current, label)) this.m.emit(false);
  }

  cancelDrag(): boolean {
    if (!this.drag) return false;
    const id = this.drag.id;
    this.drag = null;
    this.m.callbacks.previewEnded?.(id);
    this.m.emit(false);
    return true;
  }
}
