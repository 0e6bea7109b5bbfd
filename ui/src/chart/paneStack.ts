// The vertical stack of the main pane and the indicator sub-panes: weights, minimum heights and separators.

export interface StackPane {
  id: string;
  weight: number;
  collapsed: boolean;
}

export const NEW_SUBPANE_WEIGHT = 0.28;

/** Weights for sub-panes that appear: `fresh` new ones next to `older` existing sub-panes. */
export function newSubPaneWeight(fresh: number, older: number, totalWeight: number): number {
  if (fresh <= 0) return 0;
  if (older === 0) {
    if (fresh === 1) return NEW_SUBPANE_WEIGHT;
    return Math.max(0.14, Math.min(0.68, fresh * NEW_SUBPANE_WEIGHT) / fresh);
  }
  return (0.22 * totalWeight) / fresh;
}

/**
 * Integer heights for the panes, main first. `maximized` names a sub-pane that takes the
 * whole height (the others get 0).
 */
export function paneHeights(
  panes: readonly StackPane[],
  usable: number,
  maximized: string | null = null,
): number[] {
  if (panes.length === 0) return [];
  if (maximized && panes.some((p) => p.id === maximized)) {
    return panes.map((p) => (p.id === maximized ? Math.max(0, Math.round(usable)) : 0));
  }
  const subCount = panes.length - 1;
  const collapsedH = Math.min(26, Math.max(18, 0.2 * usable));
  const mainMin = Math.max(40, Math.min(120, 0.36 * usable));
  const subMin = subCount > 0 ? Math.max(24, Math.min(62, (usable - mainMin) / subCount)) : 0;
  const mins = panes.map((p, i) => (i === 0 ? mainMin : p.collapsed ? collapsedH : subMin));
  let fixed = 0;
  let weight = 0;
  panes.forEach((p, i) => {
    if (i > 0 && p.collapsed) fixed += collapsedH;
    else weight += p.weight;
  });
  const free = Math.max(0, usable - fixed);
  let heights = panes.map((p, i) =>
    i > 0 && p.collapsed ? collapsedH : weight > 0 ? (free * p.weight) / weight : 0,
  );
  // Raise panes under their minimum, taking the space from the others in proportion.
  for (let round = 0; round < 4; round += 1) {
    let deficit = 0;
    let spare = 0;
    heights.forEach((h, i) => {
      if (h < mins[i]) deficit += mins[i] - h;
      else spare += h - mins[i];
    });
    if (deficit <= 0.01) break;
    if (spare < deficit) {
      const total = mins.reduce((a, b) => a + b, 0);
      heights = mins.map((m) => (m * usable) / total);
      break;
    }
    heights = heights.map((h, i) =>
      h < mins[i] ? mins[i] : h - ((h - mins[i]) / spare) * deficit,
    );
  }
  const out = heights.map((h) => Math.round(h));
  const sum = out.slice(0, -1).reduce((a, b) => a + b, 0);
  out[out.length - 1] = Math.max(0, Math.round(usable) - sum);
  return out;
}
