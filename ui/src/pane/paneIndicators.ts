// What a pane asks the core of its indicators: the specs of its visible ones, their columns and,
// beside them, their warm-up.

import { computeChartIndicators, indicatorWarmupBars, type IndicatorColumns } from '../core/chart';
import { commandMissing, noteIfMissing } from '../core/availability';
import { noteRejection } from '../core/rejections';
import type { IndicatorSpecRequest } from '../core/types';
import type { IndicatorInstance } from '../workspace/workspace';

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

/** The specs the core computes for a pane's indicators: its visible ones, kind and parameters. */
export function indicatorSpecs(indicators: readonly IndicatorInstance[]): IndicatorSpecRequest[] {
  return indicators
    .filter((i) => i.visible !== false)
    .map((i) => ({ kind: i.kind, params: i.params }));
}

/** The requests for indicator columns and their warm-up already made, with their list. */
export interface AskedIndicators {
  signature: string;
  reply: Promise<IndicatorColumns>;
  warmup: Promise<number | null>;
}

/**
 * Asks for the columns of `specs` from the session as it is now, or nothing without specs (an
 * empty list is only asked for to clear the ones removed, which the computation does itself).
 */
export function askIndicators(
  sessionKey: string,
  specs: IndicatorSpecRequest[],
): AskedIndicators | undefined {
  return specs.length === 0 ? undefined : requestIndicators(sessionKey, specs);
}

/** Asks for the columns of `specs` in the session and, beside them, the warm-up they need. */
export function requestIndicators(
  sessionKey: string,
  specs: IndicatorSpecRequest[],
): AskedIndicators {
  const reply = computeChartIndicators(sessionKey, specs);
  // Awaited once the bars are in the engine, or dropped with an overtaken load.
  reply.catch(() => {});
  return { signature: JSON.stringify(specs), reply, warmup: warmupBars(specs) };
}
