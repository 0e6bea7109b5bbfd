// The provider statuses while the data sources manager is open (see `SourceStatusPoll`); an
// unchanged answer keeps the same state (no re-render).

import { useCallback, useEffect, useRef, useState } from 'react';
import { listProviderStatuses } from '../../core/commands';
import { SourceStatusPoll } from './sourceStatusPoll';
import type { SourceStatus } from './sourcesModel';

export function useSourceStatuses() {
  const [statuses, setStatuses] = useState<SourceStatus[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const poll = useRef<SourceStatusPoll | null>(null);

  useEffect(() => {
    const p = new SourceStatusPoll(listProviderStatuses, {
      statuses: setStatuses,
      loadError: setLoadError,
      refreshing: setRefreshing,
    });
    poll.current = p;
    p.start();
    return () => {
      p.stop();
      if (poll.current === p) poll.current = null;
    };
  }, []);

  const reload = useCallback(
    (visible = false) => poll.current?.reload(visible) ?? Promise.resolve(),
    [],
  );

  return { statuses, loadError, refreshing, reload };
}
