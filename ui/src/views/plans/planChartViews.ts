// The plan view of a window's chart, framework-free: which plan's rule chart is open (on which
// pane, centred on which signal) and the plan's signals, read from its run log when it opens
// and again on every change of the signal history. Only the newest reading applies, and an
// unchanged one notifies nobody.

import type { PlanRunLog, PlanSignalItem } from '../../core/types';
import { mergeSignals, type PlanChartView } from '../../plans/planView';
import type { PlanScope } from '../../plans/planTypes';

export interface PlanChartViewsPort {
  planRunLog(id: string): Promise<PlanRunLog>;
}

export interface PlanViewOpening {
  planId: string;
  scope: PlanScope;
  paneId: string | null;
  planRefs: readonly string[];
  /** The signal opened, or null for the plan's chart alone. */
  signal: PlanSignalItem | null;
}

export class PlanChartViews {
  private view: PlanChartView | null = null;
  private opened: PlanSignalItem | null = null;
  private openings = 0;
  private seq = 0;
  private listeners = new Set<() => void>();

  constructor(private readonly port: PlanChartViewsPort) {}

  snapshot = (): PlanChartView | null => this.view;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(view: PlanChartView | null): void {
    this.view = view;
    for (const fn of this.listeners) fn();
  }

  open(o: PlanViewOpening): void {
    this.openings += 1;
    this.opened = o.signal;
    this.set({
      planId: o.planId,
      scope: o.scope,
      paneId: o.paneId,
      focusId: o.signal?.id ?? null,
      signals: mergeSignals(o.planId, [], o.signal),
      planRefs: o.planRefs,
      opening: this.openings,
    });
    void this.reload();
  }

  close(): void {
    this.seq += 1;
    this.opened = null;
    if (this.view) this.set(null);
  }

  /** Reads the open plan's signals again; a failure keeps those shown. */
  async reload(): Promise<void> {
    const view = this.view;
    if (!view) return;
    const seq = ++this.seq;
    let logged: PlanSignalItem[];
    try {
      const log = await this.port.planRunLog(view.planId);
      logged = Array.isArray(log?.signals) ? log.signals : [];
    } catch {
      return;
    }
    const now = this.view;
    if (seq !== this.seq || !now) return;
    const signals = mergeSignals(now.planId, logged, this.opened);
    if (JSON.stringify(signals) === JSON.stringify(now.signals)) return;
    this.set({ ...now, signals });
  }
}
