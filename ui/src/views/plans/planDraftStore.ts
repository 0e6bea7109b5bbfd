// The plan being edited, held outside React's state. The editor itself reads only the few
// members its frame shows; each part of the form reads what it shows through `useDraft`, so a
// keystroke renders again the field, the parts that show what it changed and the risk preview,
// not the whole editor. The preview is worked out once per change of the plan.

import { useLayoutEffect, useRef, useSyncExternalStore, type RefObject } from 'react';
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
      // The set itself is walked (a reader that leaves meanwhile is not called): a copy of its
      // readers, some seventy in a plan of ten scale-ins, was made on every keystroke for nothing.
      for (const listener of listeners) listener();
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

/**
 * A text of the draft's preview that most keystrokes change (a figure, a distance, a tier's
 * note): rendered with its element, then written into the element by each change of the draft,
 * with no render of its reader, when it reads otherwise. The element must hold this text alone
 * (one string child), so that React keeps no node of its own inside it. `select` may be a new
 * function on every render: the one of the last commit is used.
 */
export function usePreviewText<E extends HTMLElement>(
  source: PreviewSource,
  select: (p: RiskPreview) => string,
): [string, RefObject<E | null>] {
  const { draft, lastPrice } = source;
  const text = select(draft.preview(lastPrice));
  const node = useRef<E | null>(null);
  // The selector of the last commit, and the text in the element since the last commit or write.
  const latest = useRef({ select, shown: text });
  useLayoutEffect(() => {
    // React writes the text only where it differs from the one it rendered before, which a
    // write since may have replaced: the element is brought to this render's text here.
    if (latest.current.shown !== text && node.current !== null) writeText(node.current, text);
    latest.current = { select, shown: text };
  });
  useLayoutEffect(() => {
    const write = () => {
      const el = node.current;
      const now = latest.current;
      const next = now.select(draft.preview(lastPrice));
      if (el === null || next === now.shown) return;
      now.shown = next;
      writeText(el, next);
    };
    // A change between the render and this commit is written at once.
    write();
    return draft.subscribe(write);
  }, [draft, lastPrice]);
  return [text, node];
}

/** `text` into `el`: into its one text node where it has one, in place. */
function writeText(el: HTMLElement, text: string) {
  const only = el.firstChild;
  if (only !== null && only === el.lastChild && only.nodeType === Node.TEXT_NODE)
    only.nodeValue = text;
  else el.textContent = text;
}
