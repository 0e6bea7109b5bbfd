// Opening a plan's scope on a chart: the target pane is the first one showing the scope's
// symbol and timeframe, else the active one; it takes the symbol, timeframe and adjustment and
// every indicator reference it lacks (a hidden match is shown again).

import type { IndicatorInstance, IndicatorMetadata } from '../core/types';
import { indicatorSpecHash } from '../packets/indicatorIdentity';
import {
  setPaneSymbol,
  setPaneTimeframe,
  updatePane,
  type Adjustment,
  type WorkspaceState,
} from '../workspace/workspace';
import { parseIndicatorRef, splitIndicatorKey } from './conditionText';
import type { PlanScope } from './planTypes';

/** The indicator instance a reference's key names, or null when the catalog cannot make it. */
export function instanceFromKey(
  key: string,
  catalog: readonly IndicatorMetadata[],
): IndicatorInstance | null {
  const { kind, params: parts } = splitIndicatorKey(key);
  const meta = catalog.find((m) => m.kind === kind);
  if (!meta) return null;
  const params: Record<string, unknown> = {};
  meta.params.forEach((p, i) => {
    const part = parts[i];
    if (part === undefined) {
      params[p.key] = p.defaultValue;
      return;
    }
    switch (p.paramType) {
      case 'source':
      case 'select':
      case 'symbol':
        params[p.key] = part;
        break;
      case 'bool':
        params[p.key] = part === '1' || part === 'true';
        break;
      default:
        params[p.key] = Number(part);
    }
  });
  if (indicatorSpecHash(kind, params) !== key) return null;
  return { instanceId: `plan-${key}`, kind, visible: true, params };
}

/** The pane's indicators with every referenced one present and shown. */
export function withReferences(
  indicators: readonly IndicatorInstance[],
  references: readonly string[],
  catalog: readonly IndicatorMetadata[],
): IndicatorInstance[] {
  const out = indicators.map((i) => ({ ...i }));
  for (const ref of references) {
    const parsed = parseIndicatorRef(ref);
    if (!parsed) continue;
    const match = out.find((i) => indicatorSpecHash(i.kind, i.params) === parsed.key);
    if (match) {
      match.visible = true;
      continue;
    }
    const made = instanceFromKey(parsed.key, catalog);
    if (made) out.push(made);
  }
  return out;
}

/** The pane a scope opens on: the first one showing its symbol and timeframe, else the active one. */
export function scopeTarget(ws: WorkspaceState, scope: PlanScope): string {
  return (
    Object.values(ws.panes).find(
      (p) => p.symbolId === scope.symbol && p.timeframe === scope.timeframe,
    )?.paneId ?? ws.activePaneId
  );
}

/** The workspace with the scope on its pane and that pane active (and maximised when one was). */
export function applyScope(
  ws: WorkspaceState,
  scope: PlanScope,
  references: readonly string[],
  catalog: readonly IndicatorMetadata[],
): WorkspaceState {
  const target = scopeTarget(ws, scope);
  let next = setPaneSymbol(ws, target, scope.symbol).ws;
  next = setPaneTimeframe(next, target, scope.timeframe).ws;
  const pane = next.panes[target];
  if (!pane) return ws;
  const adjustment = (
    ['NONE', 'QFQ', 'HFQ'].includes(scope.adjustment) ? scope.adjustment : pane.adjustment
  ) as Adjustment;
  next = updatePane(next, target, {
    adjustment,
    indicators: withReferences(pane.indicators, references, catalog),
  });
  return {
    ...next,
    activePaneId: target,
    maximizedPaneId: ws.maximizedPaneId !== null ? target : null,
  };
}
