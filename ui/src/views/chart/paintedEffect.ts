// A chart pane's effects wait for the window's first frame. The shell holds the charts' frames
// from its start until that frame has been painted (chart/firstPaint.ts); the effects of the
// commit that mounted the shell run before the web view paints, so a pane that made its feed,
// its drawings and their first requests there would hold the window's first frame back by as
// long. While the frames are held, an effect made with this hook runs once they are let go, in
// the order the effects were made; anywhere else (a pane mounted later, the tests) it is
// useEffect.

import { useEffect, type DependencyList, type EffectCallback } from 'react';
import { chartFramesHeld, whenChartFramesFree } from '../../chart/firstPaint';

export function usePaintedEffect(effect: EffectCallback, deps?: DependencyList): void {
  useEffect(() => {
    if (!chartFramesHeld()) return effect();
    let cleanup: ReturnType<EffectCallback>;
    let gone = false;
    const cancel = whenChartFramesFree(() => {
      if (!gone) cleanup = effect();
    });
    return () => {
      gone = true;
      cancel();
      if (typeof cleanup === 'function') cleanup();
    };
    // The caller's dependencies, which the lint rule checks at the call (see eslint.config.js).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
