// What a window loads from the core at start and follows afterwards, framework-free: the
// indicator catalog (the core's, again after every "custom-indicators-changed" event; a refusal
// is a problem the window shows) and the provider
// statuses, at start and after every "market-provider-changed" event, of which only the newest
// answer is applied (a failure to listen for the event is a problem too).

import type { IndicatorMetadata, ProviderStatus } from '../../core/types';
import { rejectionText } from '../../core/rejections';

export const PROVIDER_CHANGED_EVENT = 'market-provider-changed';
export const CUSTOM_INDICATORS_CHANGED_EVENT = 'custom-indicators-changed';

/** A failure the window shows until it is dismissed; `detail` is the core's text. */
export interface WindowProblem {
  key: 'catalog' | 'providerEvents';
  detail: string;
}

export interface WindowFeedsCore {
  listIndicators(): Promise<IndicatorMetadata[]>;
  listProviderStatuses(): Promise<ProviderStatus[]>;
  listen(event: string, handler: () => void): Promise<() => void>;
}

export interface WindowFeedsSink {
  catalog(list: IndicatorMetadata[]): void;
  /** The newest statuses; `changed` after a change of sources (not for the first load). */
  statuses(list: ProviderStatus[], changed: boolean): void;
  /** The newest status load failed. */
  statusesFailed(error: unknown): void;
  problem(p: WindowProblem): void;
}

/** Starts the loads and the listening; the returned function stops both. */
export function followWindowFeeds(core: WindowFeedsCore, sink: WindowFeedsSink): () => void {
  let alive = true;
  let catalogs = 0;
  const loadCatalog = () => {
    const seq = ++catalogs;
    core
      .listIndicators()
      .then((c) => alive && seq === catalogs && c.length > 0 && sink.catalog(c))
      .catch(
        (e) =>
          alive && seq === catalogs && sink.problem({ key: 'catalog', detail: rejectionText(e) }),
      );
  };
  loadCatalog();

  let issued = 0;
  const loadStatuses = (changed: boolean) => {
    const seq = ++issued;
    core.listProviderStatuses().then(
      (s) => alive && seq === issued && sink.statuses(s, changed),
      (e) => alive && seq === issued && sink.statusesFailed(e),
    );
  };
  loadStatuses(false);

  let unlisten: (() => void) | null = null;
  core
    .listen(PROVIDER_CHANGED_EVENT, () => loadStatuses(true))
    .then((u) => (alive ? (unlisten = u) : u()))
    .catch((e) => alive && sink.problem({ key: 'providerEvents', detail: rejectionText(e) }));

  // A saved or deleted formula changes the catalog's custom entries.
  let unlistenFormulas: (() => void) | null = null;
  core
    .listen(CUSTOM_INDICATORS_CHANGED_EVENT, loadCatalog)
    .then((u) => (alive ? (unlistenFormulas = u) : u()))
    .catch(() => {});

  return () => {
    alive = false;
    unlisten?.();
    unlistenFormulas?.();
  };
}
