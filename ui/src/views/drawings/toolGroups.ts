// The drawing toolbar's tool groups: each group's label, default tool and sections, and the
// keyboard shortcuts of the tools that have one. The toolbar, its flyouts and the window's key
// handler all read this one table.

import { DRAWING_KINDS, kindSpec, type DrawingKind } from '../../chart/drawingEngine';

export type ToolGroupId = 'trend' | 'fib' | 'forecast' | 'shapes' | 'patterns' | 'annotations';

export interface ToolEntry {
  kind: DrawingKind;
  /** The shortcut as a Mac writes it ("⌥T"); `keyLabel` gives this platform's form. */
  keys?: string;
}

export interface ToolSection {
  /** Dictionary key of the section's heading. */
  labelKey: string;
  tools: readonly ToolEntry[];
}

export interface ToolGroup {
  id: ToolGroupId;
  labelKey: string;
  defaultTool: DrawingKind;
  sections: readonly ToolSection[];
}

const tools = (...entries: (DrawingKind | [DrawingKind, string])[]): ToolEntry[] =>
  entries.map((e) => (typeof e === 'string' ? { kind: e } : { kind: e[0], keys: e[1] }));

/** The annotation kinds of the kinds table, Text first. */
export const ANNOTATION_KINDS: readonly DrawingKind[] = [
  'Text',
  ...DRAWING_KINDS.filter((k) => k !== 'Text' && kindSpec(k).family === 'annotations'),
];

/** Drawn and edited, but not offered as tools. */
export const NOT_OFFERED: readonly DrawingKind[] = ['XPost', 'TradingIdea'];

export const TOOL_GROUPS: readonly ToolGroup[] = [
  {
    id: 'trend',
    labelKey: 'draw.groupTrend',
    defaultTool: 'TrendLine',
    sections: [
      {
        labelKey: 'draw.secLines',
        tools: tools(
          ['TrendLine', '⌥T'],
          ['Ray', '⌥R'],
          'InfoLine',
          'TrendAngle',
          'ExtendedLine',
          ['HLine', '⌥H'],
          ['HRay', '⌥J'],
          ['VLine', '⌥V'],
          'CrossLine',
        ),
      },
      {
        labelKey: 'draw.secChannels',
        tools: tools(['Channel', '⌥C'], 'Regression', 'FlatChannel', 'DisjointChannel'),
      },
      {
        labelKey: 'draw.secForks',
        tools: tools('Pitchfork', 'Schiff', 'ModifiedSchiff', 'InsideFork'),
      },
    ],
  },
  {
    id: 'fib',
    labelKey: 'draw.groupFib',
    defaultTool: 'Fib',
    sections: [
      {
        labelKey: 'draw.secFib',
        tools: tools(
          ['Fib', '⌥F'],
          'FibExtension',
          'FibChannel',
          'FibTimeZone',
          'FibSpeedFan',
          'FibTrendTime',
          'FibCircles',
          'FibSpiral',
          'FibSpeedArcs',
          'FibWedge',
          'Pitchfan',
        ),
      },
      {
        labelKey: 'draw.secGann',
        tools: tools('GannBox', 'GannSquareFixed', 'GannSquare', 'GannFan'),
      },
    ],
  },
  {
    id: 'forecast',
    labelKey: 'draw.groupForecast',
    defaultTool: 'LongPosition',
    sections: [
      {
        labelKey: 'draw.secForecast',
        tools: tools(
          'LongPosition',
          'ShortPosition',
          'PositionForecast',
          'BarsPattern',
          'GhostFeed',
          'Sector',
        ),
      },
      { labelKey: 'draw.secVolume', tools: tools('AnchoredVWAP', 'FixedRangeVP', 'AnchoredVP') },
      { labelKey: 'draw.secMeasure', tools: tools('PriceRange', 'DateRange', ['Measure', '⌥M']) },
    ],
  },
  {
    id: 'shapes',
    labelKey: 'draw.groupShapes',
    defaultTool: 'Rect',
    sections: [
      { labelKey: 'draw.secBrush', tools: tools('Brush', 'Highlighter') },
      {
        labelKey: 'draw.secArrows',
        tools: tools('ArrowMarker', 'ArrowLine', 'ArrowMarkUp', 'ArrowMarkDown'),
      },
      {
        labelKey: 'draw.secShapes',
        tools: tools(
          ['Rect', '⌥⇧R'],
          'RotatedRect',
          'Path',
          'Circle',
          'Ellipse',
          'Polyline',
          'Triangle',
          'Arc',
          'Curve',
          'DoubleCurve',
        ),
      },
    ],
  },
  {
    id: 'patterns',
    labelKey: 'draw.groupPatterns',
    defaultTool: 'XABCD',
    sections: [
      {
        labelKey: 'draw.secPatterns',
        tools: tools('XABCD', 'Cypher', 'ABCD', 'HeadShoulders', 'TrianglePattern', 'ThreeDrives'),
      },
      {
        labelKey: 'draw.secWaves',
        tools: tools(
          'ElliottImpulse',
          'ElliottCorrection',
          'ElliottTriangle',
          'ElliottDouble',
          'ElliottTriple',
        ),
      },
      { labelKey: 'draw.secCycles', tools: tools('CyclicLines', 'TimeCycles', 'SineLine') },
    ],
  },
  {
    id: 'annotations',
    labelKey: 'draw.groupAnnotations',
    defaultTool: 'Text',
    sections: [
      {
        labelKey: 'draw.groupAnnotations',
        tools: ANNOTATION_KINDS.filter((k) => !NOT_OFFERED.includes(k)).map((kind) =>
          kind === 'Text' ? { kind, keys: '⌥A' } : { kind },
        ),
      },
    ],
  },
];

/** The glyph of each group's toolbar button. */
export const GROUP_GLYPH: Record<ToolGroupId, string> = {
  trend: '╱',
  fib: 'ƒ',
  forecast: '⇅',
  shapes: '▭',
  patterns: 'ʌ',
  annotations: 'T',
};

/** Every tool of a group, in flyout order. */
export const groupTools = (g: ToolGroup): DrawingKind[] =>
  g.sections.flatMap((s) => s.tools.map((x) => x.kind));

/** The group a kind belongs to, or null for a kind the toolbar does not offer. */
export function groupOf(kind: string): ToolGroup | null {
  return TOOL_GROUPS.find((g) => (groupTools(g) as string[]).includes(kind)) ?? null;
}

/**
 * The drawing-tool keys of the window: Alt with a letter (by its physical key, so a layout that
 * types a special character under Alt still matches) gives a tool, Alt+X the pointer.
 * Returns undefined when the event is no tool key, null for the pointer.
 */
const ALT_KEYS: Record<string, DrawingKind> = {
  KeyT: 'TrendLine',
  KeyH: 'HLine',
  KeyJ: 'HRay',
  KeyV: 'VLine',
  KeyR: 'Ray',
  KeyC: 'Channel',
  KeyB: 'Rect',
  KeyF: 'Fib',
  KeyM: 'Measure',
  KeyA: 'Text',
};

export function toolForKey(e: {
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  code: string;
}): DrawingKind | null | undefined {
  if (!e.altKey || e.ctrlKey || e.metaKey) return undefined;
  if (e.code === 'KeyX' && !e.shiftKey) return null;
  if (e.shiftKey) return e.code === 'KeyR' ? 'Rect' : undefined;
  return ALT_KEYS[e.code];
}
