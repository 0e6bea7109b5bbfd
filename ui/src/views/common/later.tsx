// The views the first paint does not need come in a chunk of their own, fetched once the window
// has painted (or when one of them is first shown, if that is sooner). A view of the chunk
// renders nothing until the chunk is in, then renders as itself; once it is in, at once.

import { createElement, useEffect, useState, type ComponentType } from 'react';

type LaterViews = typeof import('../laterViews');

let views: LaterViews | null = null;
let loading: Promise<LaterViews> | null = null;

/** Fetches the chunk once; a failed fetch is tried again by the next call. */
export function loadLaterViews(): Promise<LaterViews> {
  loading ??= import('../laterViews').then(
    (m) => (views = m),
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

/** The chunk's view `name`, as a component of the start bundle. */
export function later<K extends keyof LaterViews>(name: K): LaterViews[K] {
  function Later(props: object) {
    const [failure, setFailure] = useState<unknown>(null);
    const [, setLoaded] = useState(views !== null);
    useEffect(() => {
      // Also when the chunk is in by now: it may have come between the render, which had none,
      // and this effect, and the view must render again to show itself.
      let alive = true;
      loadLaterViews().then(
        () => alive && setLoaded(true),
        (e: unknown) => alive && setFailure(e ?? new Error('The views could not be loaded')),
      );
      return () => {
        alive = false;
      };
    }, []);
    // A chunk that cannot be fetched is a rendering error, for the error boundary to show.
    if (failure) throw failure;
    return views ? createElement(views[name] as ComponentType<object>, props) : null;
  }
  Later.displayName = `Later(${name})`;
  return Later as unknown as LaterViews[K];
}

/**
 * Fetches the chunk after the next painted frame, when the page is idle, so that it does not
 * hold up the first paint or the first chart; returns the cancel.
 */
export function loadLaterViewsAfterPaint(): () => void {
  return afterPaintWhenIdle(prefetchLaterViews);
}

/** Starts fetching the chunk; a failure is left to the first view that needs it. */
export function prefetchLaterViews(): void {
  void loadLaterViews().catch(() => {});
}

/** Calls `f` after the next painted frame, once the page is idle (a second at the latest). */
export function afterPaintWhenIdle(f: () => void): () => void {
  let cancelIdle = () => {};
  const frame = requestAnimationFrame(() => {
    cancelIdle = whenIdle(f, 1000);
  });
  return () => {
    cancelAnimationFrame(frame);
    cancelIdle();
  };
}

/** How often the idle watch looks, and how late a look may come for the page to count as idle. */
const IDLE_STEP_MS = 50;
const IDLE_SLACK_MS = 10;
/** Looks in a row that came on time before the page counts as idle. */
const IDLE_LOOKS = 4;

/**
 * Calls `f` once the page is idle, or after `timeoutMs` at the latest; returns the cancel. Where
 * the page has no idle callbacks (WebKitGTK has none), a timer that keeps coming on time stands
 * in: the page is idle after a few looks in a row that no other task held up. The window's first
 * chart is loading and drawing in the moments after the first paint, and a chunk parsed then
 * holds its reply back.
 */
export function whenIdle(f: () => void, timeoutMs: number): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(f, { timeout: timeoutMs });
    return () => cancelIdleCallback(id);
  }
  const end = performance.now() + timeoutMs;
  let onTime = 0;
  let due = performance.now() + IDLE_STEP_MS;
  let timer = setTimeout(function look() {
    const now = performance.now();
    onTime = now - due <= IDLE_SLACK_MS ? onTime + 1 : 0;
    if (onTime >= IDLE_LOOKS || now >= end) {
      f();
      return;
    }
    due = now + IDLE_STEP_MS;
    timer = setTimeout(look, IDLE_STEP_MS);
  }, IDLE_STEP_MS);
  return () => clearTimeout(timer);
}
