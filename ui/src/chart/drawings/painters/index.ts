// The family painters by id; the kinds table names one for every kind.

import type { Painter } from '../frame';
import type { PainterId } from '../kinds';
import { paintCycles } from './cycles';
import { paintFib, paintGann } from './fib';
import { paintChannels, paintForks, paintLines } from './lines';
import { paintNotes } from './notes';
import { paintPatterns } from './patterns';
import { paintMeasures, paintPositions } from './positions';
import { paintShapes } from './shapes';
import { paintVolume } from './volume';

export const PAINTERS = {
  lines: paintLines,
  channels: paintChannels,
  forks: paintForks,
  fib: paintFib,
  gann: paintGann,
  cycles: paintCycles,
  positions: paintPositions,
  measures: paintMeasures,
  volume: paintVolume,
  shapes: paintShapes,
  freehand: paintShapes,
  patterns: paintPatterns,
  annotations: paintNotes,
} satisfies Record<PainterId, Painter>;
