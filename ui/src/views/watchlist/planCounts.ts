// The "⚡" count of a watchlist row: how many of the window's trade plans on the symbol are
// active, that is enabled and not completed. Read from the plan records the window already
// keeps, which reload on the plan events.

import type { PlanView } from '../../core/types';

/** The number of active plans by the symbol of their scope; symbols without one are absent. */
export function activePlanCounts(records: readonly PlanView[]): ReadonlyMap<string, number> {
  const counts = new Map<string, number>();
  for (const r of records) {
    if (!r.plan.enabled || r.state?.stage === 'COMPLETED') continue;
    const scope = r.plan.scope;
    const symbol =
      scope && typeof scope === 'object' ? (scope as { symbol?: unknown }).symbol : undefined;
    if (typeof symbol !== 'string' || symbol === '') continue;
    counts.set(symbol, (counts.get(symbol) ?? 0) + 1);
  }
  return counts;
}
