// The provider statuses while the data sources manager is open: loaded at once and every
// 2500 ms, only the newest answer applied; an unchanged answer keeps the same state (no
// re-render), a failed load keeps the last statuses and shows its text.

import { useCallback, useEffect, useRef, useState } from 'react';
import { listProviderStatuses } from '../../core/commands';
import { readSourceStatus, type SourceStatus } from './sourcesModel';

export const STATUS_POLL_MS = 2500;

export function useSourceStatuses() {
  const [statuses, setStatuses] = useState<SourceStatus[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const issued = useRef(0);
  const shown = useRef('');
  const alive = useRef(true);

  const reload = useCallback(async (visible = false) => {
    const seq = ++issued.current;
    if (visible) setRefreshing(true);
    try {
      const raw = await listProviderStatuses();
      if (!alive.current || seq !== issued.current) return;
      const text = JSON.stringify(raw);
      if (text !== shown.current) {
        shown.current = text;
        setStatuses(raw.map(readSourceStatus));
      }
      setLoadError(null);
    } catch (e) {
      if (alive.current && seq === issued.current)
        setLoadError(e instanceof Error ? e.message : String(e));
    } finally {
      if (alive.current && visible) setRefreshing(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void reload();
    const timer = setInterval(() => void reload(), STATUS_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [reload]);

  return { statuses, loadError, refreshing, reload };
}
