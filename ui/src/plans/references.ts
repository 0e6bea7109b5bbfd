// The chart references the condition editor offers: each visible indicator of the pane whose
// kind can be referenced, with its outputs, and the drawings' plan levels the opener lists.

import type { IndicatorInstance } from '../core/types';
import { indicatorSpecHash, indicatorValueRef } from '../packets/indicatorIdentity';
import { indicatorText } from './conditionText';
import { OSCILLATORS } from './planDraft';

/** The outputs a plan may reference, by kind; kinds not listed offer "value". */
const OUTPUTS: Record<string, readonly string[]> = {
  MACD: ['dif', 'dea', 'hist'],
  BOLL: ['upper', 'middle', 'lower'],
  DONCHIAN: ['upper', 'middle', 'lower'],
  SUPERTREND: ['value', 'up', 'down'],
  EMA_RIBBON: ['e1', 'e2', 'e3', 'e4'],
  SESSION_HL: ['pdh', 'pdl', 'dopen'],
  FVG: ['bull', 'bear'],
  SMC: ['bull', 'bear'],
  VOL: ['volume', 'ma'],
  KDJ: ['k', 'd', 'j'],
  ADX: ['adx', 'plus_di', 'minus_di'],
};

export interface RefChoice {
  ref: string;
  label: string;
  group: 'indicator' | 'drawing';
}

/** Exits may use every drawing level; the entry list puts the drawings after the indicators. */
export const withDrawings = (
  indicators: RefChoice[],
  drawings: readonly RefChoice[],
): RefChoice[] => [...indicators, ...drawings];

/** The references of the pane's visible indicators; exits leave the oscillators out. */
export function indicatorChoices(
  instances: readonly IndicatorInstance[],
  forExit: boolean,
): RefChoice[] {
  const out: RefChoice[] = [];
  const seen = new Set<string>();
  for (const inst of instances) {
    if (!inst.visible || (forExit && OSCILLATORS.has(inst.kind))) continue;
    const key = indicatorSpecHash(inst.kind, inst.params);
    if (key === null || inst.kind.startsWith('CUSTOM:')) continue;
    for (const output of OUTPUTS[inst.kind] ?? ['value']) {
      const ref = indicatorValueRef(key, output);
      if (seen.has(ref)) continue;
      seen.add(ref);
      out.push({ ref, label: indicatorText(key, output), group: 'indicator' });
    }
  }
  return out;
}
