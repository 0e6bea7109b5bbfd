// What a pane hands to the shell (its controller) and what it asks the shell to do.

import type { DrawingManager } from '../../chart/drawingEngine';
import type { ChartEngine } from '../../chart/engine';
import type { LinkGroup, PaneConfig, SyncFlag } from '../../workspace/workspace';
import type { FeedSnapshot } from '../../pane/paneLogic';

export interface PaneController {
  engine: () => ChartEngine | null;
  feed: () => FeedSnapshot;
  resetView: () => void;
  ready: () => boolean;
  /** The data key of the pane's finished load ('' while one runs or none finished). */
  loadedKey: () => string;
  /** The pane's drawing manager (its state snapshot and operations). */
  drawings?: () => DrawingManager | null;
}

export type PaneAction =
  | { kind: 'splitRight' }
  | { kind: 'splitDown' }
  | { kind: 'close' }
  | { kind: 'maximize' }
  | { kind: 'detach' }
  | { kind: 'symbol' }
  | { kind: 'timeframe'; timeframe: string }
  | { kind: 'linkGroup'; group: LinkGroup }
  | { kind: 'syncFlag'; flag: SyncFlag; value: boolean }
  | { kind: 'change'; change: Partial<PaneConfig> }
  | { kind: 'removeCompare'; symbolId: string | null }
  | { kind: 'openDataSources'; market: string }
  | { kind: 'drawingMenu'; id: string; clientX: number; clientY: number }
  | { kind: 'drawingSettings'; id: string }
  | { kind: 'indicatorSettings'; instanceId: string }
  | { kind: 'indicators' }
  | { kind: 'toast'; text: string };
