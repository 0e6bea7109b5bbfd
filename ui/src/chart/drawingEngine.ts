// The drawing engine as the views and the pane see it: one place to import from instead of the
// modules under `drawings/`. A pane attaches a `DrawingEngine` to its chart engine (the manager,
// its plug-in on the drawings layer and the decoded images); the views read kinds, drawings and
// the manager's state through the names handed on here.

import type { ChartEngine } from './engine';
import { DRAWINGS } from './types';
import type { BarSource } from './drawings/frame';
import { DrawingImages } from './drawings/images';
import { browserImageDatabase, imageLoader, type ImageBackend } from './drawings/imageStore';
import { KINDS } from './drawings/kinds';
import { DrawingManager } from './drawings/manager';
import type { DrawingManagerCallbacks } from './drawings/managerTypes';
import { DrawingPlugin } from './drawings/plugin';
import type { DrawingTemplates } from './drawings/templates';

export { columnBars, type BarSource } from './drawings/frame';
export { kindSpec, LEVEL_COLORS, type KindSpec, type MeasurementField } from './drawings/kinds';
export { DrawingManager, uuid } from './drawings/manager';
export type {
  DrawingManagerCallbacks,
  DrawingManagerSnapshot,
  DrawingUpdate,
  UpdateOptions,
} from './drawings/managerTypes';
export {
  cloneDrawing,
  DRAWING_KINDS,
  type DrawingAdjustment,
  type DrawingKind,
  type DrawingObject,
  type DrawingStyle,
  type FibLevel,
  type PersistAction,
  type ProfileStyle,
  type RemoteCommitAction,
  type VisibilityRange,
  type VwapBand,
  type VwapStyle,
} from './drawings/model';
export { enabledLevels, FIB_DEFAULTS } from './drawings/levels';
export { positionSidesValid } from './drawings/positions';
export { isNativeScale, Projector } from './drawings/projection';
export {
  DrawingTemplates,
  migrateBrowserTemplates,
  type TemplateBackend,
} from './drawings/templates';
export { visibleOnTimeframe } from './drawings/visibility';

/** What the drawing engine uses of the chart engine it is attached to. */
export type DrawingHost = Pick<
  ChartEngine,
  'buffer' | 'container' | 'addPlugin' | 'removePlugin' | 'invalidate' | 'crosshairTimeText'
>;

export interface DrawingEngineOptions {
  /** The manager's callbacks: writes, previews, and the views' selection, menus and editing. */
  callbacks: DrawingManagerCallbacks;
  /** The kinds' remembered styles that new drawings start with. */
  templates?: DrawingTemplates | null;
  /** The core's image store (the browser database of older builds is read beside it). */
  images: ImageBackend;
  scaleMode(): 'LINEAR' | 'LOG';
  /** One-minute bars for volume profiles that count by minute, when the pane has them. */
  minuteBars(): BarSource | null;
  /** Drawings referenced by an active plan, and those highlighted by a focused signal. */
  planRefs(): ReadonlySet<string>;
  highlighted(): ReadonlySet<string>;
}

/** The drawings of one chart engine: the manager, drawn and handed the pointer by its plug-in. */
export class DrawingEngine {
  readonly manager: DrawingManager;
  private readonly plugin: DrawingPlugin;

  constructor(
    private readonly chart: DrawingHost,
    options: DrawingEngineOptions,
  ) {
    const images = new DrawingImages(imageLoader(options.images, browserImageDatabase()), () =>
      this.redraw(),
    );
    const { templates } = options;
    this.manager = new DrawingManager({
      ...options.callbacks,
      toolDefaults: (kind) => templates?.toolDefaults(kind, KINDS[kind].style) ?? null,
    });
    this.plugin = new DrawingPlugin(this.manager, {
      buffer: () => chart.buffer,
      scaleMode: options.scaleMode,
      minuteBars: options.minuteBars,
      images,
      formatTime: (ms) => chart.crosshairTimeText(ms),
      planRefs: options.planRefs,
      highlighted: options.highlighted,
    });
    chart.addPlugin(this.plugin);
    this.plugin.bindElement(chart.container);
  }

  /** Paints the drawings layer again. */
  redraw(): void {
    this.chart.invalidate(DRAWINGS);
  }

  /** Takes the plug-in off the chart engine. */
  detach(): void {
    this.chart.removePlugin(this.plugin);
  }
}
