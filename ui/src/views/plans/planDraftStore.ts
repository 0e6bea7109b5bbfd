// The plan being edited, held outside React's state. The editor itself reads only the few
// members its frame shows; each part of the form reads what it shows through `useDraft`, so a
// keystroke renders again the field, the parts that show what it changed and the risk preview,
// not the whole editor. The preview is worked out once per change of the plan.

import { useSyncExternalStore } from 'react';
import type { TradePlan } from '../../plans/planTypes';
import { riskPreview, type RiskPreview } from '../../plans/riskPreview';

export type SetPlan = (fn: (p: TradePlan) => TradePlan) => void;

export interface PlanDraft {
  get(): TradePlan;
  /** Applies `fn` to the plan now; the readers of what it changed render again. */
  update: SetPlan;
  subscribe(listener: () => void): () => void;
  /** The plan's risk preview at `lastPrice`, the same object until either changes. */
  preview(lastPrice: number | null): RiskPreview;
}

export function planDraft(initial: TradePlan): PlanDraft {
  let plan = initial;
  let shown: { plan: TradePlan; lastPrice: number | null; preview: RiskPreview } | null = null;
  const listeners = new Set<() => void>();
  return {
    get: () => plan,
    update: (fn) => {
      const next = fn(plan);
      if (next === plan) return;
      plan = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    preview: (lastPrice) => {
      if (shown?.plan !== plan || shown.lastPrice !== lastPrice)
        shown = { plan, lastPrice, preview: riskPreview(plan, { lastPrice }) };
      return shown.preview;
    },
  };
}

const whole = (p: TradePlan) => p;

/**
 * What `select` reads of the draft, read again on every change of it; the caller renders again
 * only when that changes (by identity: select a member or a primitive, not a new object).
 */
export function useDraft<T>(draft: PlanDraft, select: (p: TradePlan) => T): T {
  return useSyncExternalStore(draft.subscribe, () => select(draft.get()));
}

/** The whole plan: the caller renders again on every change. */
export const useDraftPlan = (draft: PlanDraft): TradePlan => useDraft(draft, whole);

/** The draft's risk preview at `lastPrice`. */
export function useDraftPreview(draft: PlanDraft, lastPrice: number | null): RiskPreview {
  return useSyncExternalStore(draft.subscribe, () => draft.preview(lastPrice));
}

/** Where a part of the preview reads it: the draft and the last price it is worked out at. */
export interface PreviewSource {
  draft: PlanDraft;
  lastPrice: number | null;
}

/**
 * What `select` reads of the draft's preview (as `useDraft`: the caller renders again only when
 * it changes by identity), so that a figure whose text stays is left alone by a keystroke.
 */
export function usePreviewPart<T>(source: PreviewSource, select: (p: RiskPreview) => T): T {
  const { draft, lastPrice } = source;
  return useSyncExternalStore(draft.subscribe, () => select(draft.preview(lastPrice)));
}
