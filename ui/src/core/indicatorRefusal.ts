// Refusals of the indicator computation: the core names the kinds it cannot
// compute, and the pane asks again for the others.

import { rejectionText } from './rejections';
import type { IndicatorSpecRequest } from './types';

/** The core refused kinds of indicator that it cannot compute: the others may still be asked for. */
export class IndicatorRefusal extends Error {
  readonly kinds: string[];
  constructor(message: string, kinds: string[]) {
    super(message);
    this.name = 'IndicatorRefusal';
    this.kinds = kinds;
  }
}

// The member of the core's refusal that lists the refused kinds.
const REFUSED_KINDS_MEMBERS = ['refusedKinds'] as const;

/** The kinds listed by a refusal of `compute_chart_indicators`, or null for any other failure. */
export function refusedIndicatorKinds(reason: unknown): string[] | null {
  if (typeof reason !== 'object' || reason === null || reason instanceof Error) return null;
  const r = reason as Record<string, unknown>;
  for (const member of REFUSED_KINDS_MEMBERS) {
    const list = r[member];
    if (Array.isArray(list) && list.length > 0 && list.every((k) => typeof k === 'string'))
      return list as string[];
  }
  return null;
}

/** A rejection of `compute_chart_indicators` as an error: a refusal of kinds keeps its list. */
export function toIndicatorError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  const message = rejectionText(reason);
  const kinds = refusedIndicatorKinds(reason);
  return kinds ? new IndicatorRefusal(message, kinds) : new Error(message);
}

/** The specs without the refused kinds; null when none of them is refused. */
export function withoutKinds(
  specs: IndicatorSpecRequest[],
  kinds: readonly string[],
): IndicatorSpecRequest[] | null {
  const left = specs.filter((s) => !kinds.includes(s.kind));
  return left.length < specs.length ? left : null;
}
