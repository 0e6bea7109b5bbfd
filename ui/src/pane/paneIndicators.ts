// The warm-up of a pane's indicators, asked beside their values.

import { indicatorWarmupBars } from '../core/chart';
import { commandMissing, noteIfMissing } from '../core/availability';
import { noteRejection } from '../core/rejections';
import type { IndicatorSpecRequest } from '../core/types';

/** The warm-up bars of the specs, or null when the core has no such command or refuses. */
export async function warmupBars(specs: IndicatorSpecRequest[]): Promise<number | null> {
  if (commandMissing('indicator_warmup_bars')) return null;
  try {
    return await indicatorWarmupBars(specs);
  } catch (e) {
    if (!noteIfMissing('indicator_warmup_bars', e)) noteRejection('indicator_warmup_bars', e);
    return null;
  }
}
