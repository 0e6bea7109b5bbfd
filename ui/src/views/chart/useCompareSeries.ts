// The compare overlays of a pane: 1500 bars of each compared symbol in the pane's timeframe,
// each in a chart session of its own that is closed when the symbol leaves the pane or the
// pane closes.

import { useRef, useState, type RefObject } from 'react';
import { usePaintedEffect } from './paintedEffect';
import { COMPARE_COLORS, type ChartEngine, type CompareSeries } from '../../chart/engine';
import { closeChartSession, fetchChartBars } from '../../core/chart';
import { symbolCode } from '../../market/vocabulary';
import type { PaneConfig } from '../../workspace/workspace';
import type { CompareStatus } from './Legend';
import { compareSessionKey } from '../../pane/paneLogic';

export function useCompareSeries(
  engineRef: RefObject<ChartEngine | null>,
  pane: PaneConfig,
  paneKey: string,
  providerRevision: number,
): Record<string, CompareStatus['status']> {
  const [compareState, setCompareState] = useState<Record<string, CompareStatus['status']>>({});
  const compareCache = useRef(new Map<string, CompareSeries>());
  const sessions = useRef(new Set<string>());
  const compareKey = pane.compareSymbols.join(',');
  usePaintedEffect(() => {
    const engine = engineRef.current;
    if (!engine) return;
    let alive = true;
    const list = pane.compareSymbols;
    const keyOf = (sym: string) => {
      const adj = sym.startsWith('CRYPTO:') ? 'NONE' : pane.adjustment;
      return [sym, pane.timeframe, adj, pane.regularHours ? 'rth' : 'eth', providerRevision].join(
        '/',
      );
    };
    const cache = compareCache.current;
    const asked = sessions.current;
    for (const k of [...cache.keys()]) if (!list.some((sym) => keyOf(sym) === k)) cache.delete(k);
    // A symbol that left the pane releases its session, loaded, failed or still loading.
    for (const sym of [...asked])
      if (!list.includes(sym)) {
        asked.delete(sym);
        void closeChartSession(compareSessionKey(paneKey, sym));
      }
    const publish = () => {
      if (!alive) return;
      engine.setCompareSeries(
        list.flatMap((sym, i) => {
          const c = cache.get(keyOf(sym));
          return c ? [{ ...c, color: COMPARE_COLORS[i % COMPARE_COLORS.length] }] : [];
        }),
      );
    };
    publish();
    setCompareState((prev) =>
      Object.fromEntries(
        list.map((sym) => [sym, cache.has(keyOf(sym)) ? 'ready' : (prev[sym] ?? 'loading')]),
      ),
    );
    for (const sym of list) {
      const key = keyOf(sym);
      if (cache.has(key)) continue;
      setCompareState((prev) => ({ ...prev, [sym]: 'loading' }));
      asked.add(sym);
      fetchChartBars({
        symbolId: sym,
        timeframe: pane.timeframe,
        limit: 1500,
        adjustment: sym.startsWith('CRYPTO:') ? 'NONE' : pane.adjustment,
        sessionKey: compareSessionKey(paneKey, sym),
        progressive: false,
        regularHours: pane.regularHours,
        background: true,
      }).then(
        ({ bars }) => {
          if (!alive) return;
          if (bars.count === 0) {
            setCompareState((prev) => ({ ...prev, [sym]: 'error' }));
            return;
          }
          cache.set(key, {
            symbolId: sym,
            label: symbolCode(sym),
            color: '',
            times: bars.timestamps,
            closes: bars.closes,
            count: bars.count,
          });
          setCompareState((prev) => ({ ...prev, [sym]: 'ready' }));
          publish();
        },
        () => alive && setCompareState((prev) => ({ ...prev, [sym]: 'error' })),
      );
    }
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [compareKey, pane.timeframe, pane.adjustment, pane.regularHours, providerRevision]);
  usePaintedEffect(
    () => () => {
      for (const sym of sessions.current) void closeChartSession(compareSessionKey(paneKey, sym));
      sessions.current.clear();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  return compareState;
}
