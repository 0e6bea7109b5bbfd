// The indicator columns of a pane's session. A kind that this build of the core refuses fails
// the whole request; the request is repeated without the refused kinds so the others still
// show, and the caller learns which kinds were left out and why.

import {
  computeChartIndicators,
  IndicatorRefusal,
  indicatorWarmupBars,
  withoutKinds,
  type IndicatorColumns,
} from '../core/chart';
import { commandMissing, noteIfMissing } from '../core/availability';
import { noteRejection } from '../core/rejections';
import type { IndicatorSpecRequest } from '../core/types';

export interface IndicatorOutcome {
  columns: IndicatorColumns;
  /** The kinds refused and left out, with the core's text; empty when none was. */
  refused: string[];
  refusal: string | null;
}

/**
 * Computes the columns of `specs`, dropping refused kinds. Resolves null when `current()` says
 * the request has been overtaken; rejects with any other failure.
 */
export async function computeWithoutRefused(
  sessionKey: string,
  specs: IndicatorSpecRequest[],
  current: () => boolean,
): Promise<IndicatorOutcome | null> {
  let asked = specs;
  const refused: string[] = [];
  let refusal: string | null = null;
  for (;;) {
    try {
      const columns = await computeChartIndicators(sessionKey, asked);
      return current() ? { columns, refused, refusal } : null;
    } catch (e) {
      if (!current()) return null;
      const left = e instanceof IndicatorRefusal ? withoutKinds(asked, e.kinds) : null;
      if (!left || !(e instanceof IndicatorRefusal)) throw e;
      refused.push(...e.kinds.filter((k) => !refused.includes(k)));
      refusal = e.message;
      asked = left;
    }
  }
}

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
