// The window's identity and start values from the page's query string.

import { isValidTimeframe, symbolCode } from '../../market/vocabulary';
import {
  isSymbolText,
  LINK_GROUPS,
  type LinkGroup,
  type PaneConfig,
} from '../../workspace/workspace';

export interface WindowIdentity {
  windowId: string;
  detached: boolean;
  pane: Partial<PaneConfig>;
}

export function readWindowIdentity(search: string): WindowIdentity {
  const q = new URLSearchParams(search);
  const windowId = q.get('windowId') || 'main';
  const pane: Partial<PaneConfig> = {};
  const symbol = q.get('symbol');
  if (symbol && isSymbolText(symbol)) pane.symbolId = symbol;
  const tf = q.get('tf');
  if (tf && isValidTimeframe(tf)) pane.timeframe = tf;
  const group = q.get('linkGroup')?.toUpperCase();
  if (group && LINK_GROUPS.includes(group as LinkGroup)) pane.linkGroup = group as LinkGroup;
  const adj = q.get('adj');
  if (adj === 'NONE' || adj === 'QFQ' || adj === 'HFQ') pane.adjustment = adj;
  const scale = q.get('scale');
  if (scale === 'LINEAR' || scale === 'LOG' || scale === 'PERCENTAGE') pane.scaleMode = scale;
  const magnet = q.get('magnet');
  if (magnet === 'OFF' || magnet === 'WEAK' || magnet === 'STRONG') pane.magnetMode = magnet;
  if (q.get('regularHours') === '1') pane.regularHours = true;
  return { windowId, detached: q.get('detached') === '1' || windowId !== 'main', pane };
}

/** A detached window's title, as the core names the window when it opens it. */
export function detachedWindowTitle(brand: string, symbolId: string, timeframe: string): string {
  return `${brand} — ${symbolCode(symbolId)} (${timeframe})`;
}
