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
      if (views) return;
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
 * hold up the first paint; returns the cancel.
 */
export function loadLaterViewsAfterPaint(): () => void {
  let idle = 0;
  let timer: ReturnType<typeof setTimeout> | 0 = 0;
  const start = () => void loadLaterViews().catch(() => {});
  const frame = requestAnimationFrame(() => {
    if (typeof requestIdleCallback === 'function')
      idle = requestIdleCallback(start, { timeout: 1000 });
    else timer = setTimeout(start, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (idle) cancelIdleCallback(idle);
    clearTimeout(timer);
  };
}
