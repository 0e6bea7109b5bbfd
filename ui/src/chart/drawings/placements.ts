// The placed drawings kept from frame to frame, one record per drawing. A drawing is laid out
// again only when it, its state on the pane (selected, hovered, placed), the bars it read, the
// bar spacing, the plot or the scale change; a pan or a price refit moves the geometry last
// laid out instead (lines lengthened to the plot's edges are lengthened again), unless the
// layout read the view itself (levels along the plot's edges, a line over the bars in view):
// those are laid out again on every change of the view.

import type { Frame } from './frame';
import type { Placed } from './hit';
import type { DrawingKind, DrawingObject } from './model';
import { boundsOf, MovingPoint, type Box, type Pt } from './geometry';
import {
  layOut,
  offPlotVertically,
  screenPoints,
  spanOf,
  Spans,
  type PlaceOptions,
  type Span,
} from './layout';
import { kindSpec } from './kinds';
import type { Projector } from './projection';
import { LaidOut, type ViewMap } from './remap';
import { PaintScratch } from './scratch';
import { visibleOnTimeframe } from './visibility';
import { WatchedFrame } from './watchedFrame';

/**
 * Kinds whose layout moves with a price refit as their anchors do, as long as it holds no text
 * (texts sit a fixed number of pixels beside their points): nothing else in them has a fixed
 * height in pixels (arrow heads, circles, markers and text boxes do). Every other layout still
 * follows a pan, and a refit that only shifts the prices.
 */
const FOLLOWS_REFIT = new Set<DrawingKind>([
  'TrendLine',
  'Ray',
  'ExtendedLine',
  'Channel',
  'FlatChannel',
  'DisjointChannel',
  'Regression',
  'Pitchfork',
  'Schiff',
  'ModifiedSchiff',
  'InsideFork',
  'FibChannel',
  'FibSpeedFan',
  'Pitchfan',
  'GannBox',
  'GannSquare',
  'GannFan',
  'BarsPattern',
  'Rect',
  'Ellipse',
  'Triangle',
  'Polyline',
  'Brush',
  'Highlighter',
  'Curve',
  'DoubleCurve',
]);

interface Entry {
  /** The drawing as given, and as shown (prices under the current adjustment). */
  src: DrawingObject;
  shown: DrawingObject;
  adjustment: unknown;
  /** The anchors' bar indices, and their points on screen (written again by each layout). */
  idx: Float64Array;
  /** Where it may show, by its bars alone. */
  span: Span;
  /** The timeframe it was last judged for, and whether it is drawn there. */
  timeframe: string | null;
  onTimeframe: boolean;
  pts: Pt[];
  flags: number;
  /** Whether the layout read the bars, and their revision then (NaN: unknown). */
  readBars: boolean;
  revision: number;
  /** The layout generation it was laid out in (see `layoutKey`). */
  layoutGen: number;
  placed: Placed | null;
  /**
   * Null when the layout read the view: laid out again whenever the view changes. Kept but
   * not to be moved when `noted` is false (laid out on a zoom without noting its geometry).
   */
  laid: LaidOut | null;
  noted: boolean;
  /** Whether its last watched layout read the view (it is then laid out straight until a zoom). */
  readView: boolean;
  view: ViewMap;
  scratch: PaintScratch;
  gen: number;
}

const SELECTED = 1;
const HOVERED = 2;
const DRAFT = 4;

/** Beyond the hit test's reach and any stroke's width. */
const REACH_MARGIN = 12;

/** The plot grown by the hit test's reach, in `into`. */
function reach(plot: Box, into: Box): Box {
  into.left = plot.left - REACH_MARGIN;
  into.top = plot.top - REACH_MARGIN;
  into.right = plot.right + REACH_MARGIN;
  into.bottom = plot.bottom + REACH_MARGIN;
  return into;
}

/** Whether two views are the same one. */
const sameView = (a: ViewMap, b: ViewMap) => a.x0 === b.x0 && a.ya === b.ya && a.yb === b.yb;

export class Placements {
  private entries = new Map<string, Entry>();
  /**
   * The last list by place: each drawing, its record, its span and whether it is selected. A
   * list mostly comes again, and then only the drawings that may show are looked at.
   */
  private srcs: Array<DrawingObject | undefined> = [];
  private slots: Array<Entry | undefined> = [];
  private readonly spans = new Spans();
  private keepAt = new Uint8Array(0);
  /**
   * Per place, a drawing left out off the plot: the bar-0 positions between which pans keep it
   * out (lo, hi), for which price map (ya, yb), layout generation and bars revision.
   */
  private off = new Float64Array(0);
  private readonly missed = new Float64Array(2);
  /** What the places were judged under. */
  private adjustment: unknown = undefined;
  private timeframe = '';
  private selectedId: string | null = null;
  private layoutKey = '';
  private barsKey = '';
  private layoutGen = 0;
  private gen = 0;
  private readonly view: ViewMap = { x0: 0, dx: 0, ya: 1, yb: 0 };
  private readonly watched = new WatchedFrame();
  private readonly out: Placed[] = [];
  private readonly reach: Box = { left: 0, top: 0, right: 0, bottom: 0 };

  /**
   * Every shown drawing placed for the frame, in z-order (the draft on top). The list and its
   * records are reused by the next call: read them before placing again.
   */
  place(
    drawings: readonly DrawingObject[],
    draft: DrawingObject | null,
    f: Frame,
    proj: Projector,
    o: PlaceOptions,
  ): Placed[] {
    const bars = barsKey(f);
    if (bars !== this.barsKey) {
      // anchors may sit on other bars now
      this.entries.clear();
      this.slots.length = 0;
      this.srcs.length = 0;
      this.barsKey = bars;
    }
    if (
      proj.adjustment !== this.adjustment ||
      o.timeframe !== this.timeframe ||
      o.selectedId !== this.selectedId
    ) {
      this.srcs.length = 0;
      this.adjustment = proj.adjustment;
      this.timeframe = o.timeframe;
      this.selectedId = o.selectedId;
    }
    const key = layoutKey(f, o);
    // a zoom (or any other change of the layout) lays every drawing out again, and the drawings
    // laid out before are not noted to be moved: a zoom is mostly followed by another one
    const relaid = key !== this.layoutKey;
    if (relaid) {
      this.layoutGen += 1;
      this.layoutKey = key;
    }
    this.gen += 1;
    const affine = viewOf(f, this.view);
    const out = this.out;
    out.length = 0;
    const plot = f.plot;
    const n = o.hideAll ? 0 : drawings.length;
    if (this.spans.capacity < n) {
      // room for a longer list: every place is taken again
      this.spans.size(n);
      this.keepAt = new Uint8Array(this.spans.capacity);
      this.off = new Float64Array(6 * this.spans.capacity).fill(NaN);
      this.srcs.length = 0;
    }
    const { srcs, slots, spans, keepAt } = this;
    const revision = f.bars.revision ?? NaN;
    for (let k = 0; k < n; k++) {
      if (drawings[k] !== srcs[k]) this.slot(k, drawings[k], proj, f, o);
      const keep = keepAt[k] === 1;
      if (keep ? !spans.shown(k) : !spans.mayShow(k, this.view, plot)) continue;
      if (!keep && this.stillOff(k, revision)) continue;
      const e = slots[k] as Entry;
      e.gen = this.gen;
      if (!keep && offPlotVertically(e.shown, f)) continue;
      const placed = this.placed(e, f, o, affine, relaid, !keep);
      if (placed) out.push(placed);
      else this.noteOff(k, revision);
    }
    if (draft) {
      const e = this.entry(draft, `\u0000${draft.id}`, proj, f);
      out.push(this.placed(e, f, o, affine, relaid, false) as Placed);
    }
    if (this.entries.size > drawings.length + 64) {
      // records of drawings no longer listed go (those listed but not looked at stay)
      for (let k = 0; k < n; k++) {
        const e = slots[k];
        if (e && srcs[k] === drawings[k]) e.gen = this.gen;
      }
      for (const [id, e] of this.entries) if (e.gen !== this.gen) this.entries.delete(id);
    }
    return out;
  }

  /** Whether the drawing at place `k`, left out off the plot, is out still: a pan within its range. */
  private stillOff(k: number, revision: number): boolean {
    const off = this.off;
    const v = this.view;
    const at = 6 * k;
    return (
      off[at + 4] === this.layoutGen &&
      off[at + 5] === revision &&
      off[at + 2] === v.ya &&
      off[at + 3] === v.yb &&
      v.x0 > off[at] &&
      v.x0 < off[at + 1]
    );
  }

  /** Notes the pans that keep the drawing at place `k` out, as the last cull found them. */
  private noteOff(k: number, revision: number): void {
    const at = 6 * k;
    const off = this.off;
    off[at] = this.missed[0];
    off[at + 1] = this.missed[1];
    off[at + 2] = this.view.ya;
    off[at + 3] = this.view.yb;
    off[at + 4] = this.layoutGen;
    off[at + 5] = revision;
  }

  /** Takes `d` as the drawing at place `k`: its record, its span and whether it is kept. */
  private slot(k: number, d: DrawingObject, proj: Projector, f: Frame, o: PlaceOptions): void {
    this.off[6 * k] = NaN;
    this.srcs[k] = d;
    this.keepAt[k] = d.id === o.selectedId ? 1 : 0;
    if (d.hidden) {
      this.slots[k] = undefined;
      this.spans.set(k, null);
      return;
    }
    let e = this.slots[k];
    if (e && e.src === d && e.adjustment === proj.adjustment) e.gen = this.gen;
    else this.slots[k] = e = this.entry(d, d.id, proj, f);
    if (e.timeframe !== o.timeframe) {
      e.timeframe = o.timeframe;
      e.onTimeframe = visibleOnTimeframe(d, o.timeframe);
    }
    this.spans.set(k, e.onTimeframe ? e.span : null);
  }

  private entry(d: DrawingObject, id: string, proj: Projector, f: Frame): Entry {
    let e = this.entries.get(id);
    // the same id twice in a frame (a preview beside the stored drawing) keeps two records
    for (let k = 1; e && e.gen === this.gen && e.src !== d; k++)
      e = this.entries.get((id = `${d.id}\u0001${k}`));
    if (e && e.src === d && e.adjustment === proj.adjustment) {
      e.gen = this.gen;
      return e;
    }
    const n = kindSpec(d.kind).plotAnchored ? 1 : d.anchors.length;
    const idx = new Float64Array(d.anchors.length);
    for (let k = 0; k < idx.length; k++) idx[k] = f.index(d.anchors[k].utcMs);
    const fresh: Entry = {
      src: d,
      shown: proj.shown(d),
      adjustment: proj.adjustment,
      idx,
      span: spanOf(d, idx, { reach: 0, lo: 0, hi: 0 }),
      timeframe: null,
      onTimeframe: false,
      pts: Array.from({ length: n }, () => new MovingPoint()),
      flags: -1,
      readBars: false,
      revision: NaN,
      layoutGen: -1,
      placed: null,
      laid: null,
      noted: false,
      readView: false,
      view: { x0: NaN, dx: NaN, ya: NaN, yb: NaN },
      scratch: e?.scratch ?? new PaintScratch(),
      gen: this.gen,
    };
    this.entries.set(id, fresh);
    return fresh;
  }

  /**
   * The drawing placed for the frame; null, with `cull`, when it would be moved off the plot
   * (beyond the hit test's reach): it is then left as it was, neither seen nor hit.
   */
  private placed(
    e: Entry,
    f: Frame,
    o: PlaceOptions,
    affine: boolean,
    relaid: boolean,
    cull: boolean,
  ): Placed | null {
    const id = e.shown.id;
    const flags =
      (id === o.selectedId ? SELECTED : 0) |
      (id === o.hoveredId ? HOVERED : 0) |
      (id === o.draftId ? DRAFT : 0);
    const revision = f.bars.revision ?? NaN;
    const v = this.view;
    if (
      e.placed &&
      e.flags === flags &&
      (!e.readBars || e.revision === revision) &&
      e.layoutGen === this.layoutGen
    ) {
      if (sameView(e.view, v)) return e.placed;
      const laid = affine && e.noted ? e.laid : null;
      if (laid && follows(laid, e.shown.kind, v)) {
        if (cull && laid.lengthens && !laid.reaches(v, reach(f.plot, this.reach))) {
          laid.missesWhilePanned(v, this.reach, this.missed);
          return null;
        }
        laid.ready().moveTo(v);
        if (laid.reclips) boundsOf(e.placed.prims, e.pts, e.placed.bounds);
        setView(e.view, v);
        return e.placed;
      }
    }
    // a record laid out for other flags may have handles of another drawing state
    const reuse = e.placed && e.flags === flags ? e.placed : null;
    // laid out under another layout before (a zoom: likely laid out again on the next frame),
    // or its layout read the view (as it will again in this one): nothing to watch or note
    const straight =
      (relaid && e.placed !== null) ||
      !affine ||
      (e.readView && e.layoutGen === this.layoutGen && e.flags === flags);
    if (relaid) e.readView = false;
    e.flags = flags;
    e.revision = revision;
    e.layoutGen = this.layoutGen;
    setView(e.view, v);
    if (straight) {
      // laid out straight over the frame, nothing noted
      e.placed = layOut(e.shown, screenPoints(e.shown, f, e.idx, e.pts), f, o, e.scratch, reuse);
      // whether it read the bars is not known: new bars lay it out again
      e.readBars = true;
      e.noted = false;
      return e.placed;
    }
    const w = this.watched.over(f);
    const pts = screenPoints(e.shown, w, e.idx, e.pts);
    e.placed = layOut(e.shown, pts, w, o, e.scratch, reuse);
    e.readBars = w.readBars;
    if (w.readView) e.laid = null;
    else (e.laid ??= new LaidOut()).note(e.placed, pts, v, w.extensions, w.ends, f.plot);
    e.noted = !w.readView;
    e.readView = w.readView;
    return e.placed;
  }
}

/**
 * Whether a layout follows the view `v` by moving: a pan, a shift of the prices, or a refit
 * of a kind whose shapes scale with the prices when it holds no text (the scale keeps its
 * direction).
 */
function follows(laid: LaidOut, kind: DrawingKind, v: ViewMap): boolean {
  if (laid.view.ya === v.ya) return true;
  // the kind is judged first: whether it holds texts is known only once its geometry is taken
  return FOLLOWS_REFIT.has(kind) && v.ya / laid.view.ya > 0 && !laid.ready().texts;
}

function setView(to: ViewMap, from: ViewMap): void {
  to.x0 = from.x0;
  to.dx = from.dx;
  to.ya = from.ya;
  to.yb = from.yb;
}

/** What places anchors on bars: the bars' history, count, first and last time. */
function barsKey(f: Frame): string {
  const b = f.bars;
  const n = b.length;
  return `${b.history}|${n}|${n ? b.time(0) : 0}|${n ? b.time(n - 1) : 0}`;
}

/** What every layout depends on besides the bars, the view's offset and its price map. */
function layoutKey(f: Frame, o: PlaceOptions): string {
  const p = f.plot;
  return [
    o.timeframe,
    f.log,
    f.precision,
    // labels write prices as the axis does, and words in the interface's language
    f.formatPrice(1234.5678),
    f.text.lang,
    // the spacing as the view gives it varies in its last digits from one offset to the next
    f.barSpacing.toPrecision(12),
    p.left,
    p.top,
    p.right,
    p.bottom,
    f.full.bottom,
  ].join('|');
}

/**
 * The view's map into `v`, and whether it is exact: x straight in the bar index and y straight
 * in the scale's own values (the price, or its logarithm on a LOG scale), so geometry moves
 * from one view to another by one multiply-add per coordinate.
 */
function viewOf(f: Frame, v: ViewMap): boolean {
  v.x0 = f.xOfIndex(0);
  v.dx = f.barSpacing;
  const y1 = f.y(1);
  const y2 = f.y(2);
  v.ya = y2 - y1;
  v.yb = y1 - v.ya;
  if (!Number.isFinite(v.x0) || !Number.isFinite(v.ya) || !Number.isFinite(v.yb) || v.ya === 0)
    return false;
  // the prices 1 and 2 are one unit apart on a linear scale, ln 2 on a LOG one
  const u1000 = f.log ? Math.log(1000) / Math.LN2 : 999;
  return close(f.xOfIndex(1000), v.x0 + 1000 * f.barSpacing) && close(f.y(1000), y1 + u1000 * v.ya);
}

const close = (a: number, b: number) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a));
