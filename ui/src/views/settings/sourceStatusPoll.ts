// The provider statuses while the data sources manager is open: loaded at once, then again
// 2500 ms after each answer (one poll at a time, however slow the core is); a reload asked
// for meanwhile (a refresh, an action) runs at once and only the newest answer is applied. An
// unchanged answer is not handed on again; a failed load keeps the last statuses and hands on
// its text.

import type { ProviderStatus } from '../../core/types';
import { readSourceStatus, type SourceStatus } from './sourcesModel';

export const STATUS_POLL_MS = 2500;

export interface SourceStatusSink {
  statuses(list: SourceStatus[]): void;
  loadError(text: string | null): void;
  refreshing(on: boolean): void;
}

export class SourceStatusPoll {
  private issued = 0;
  private shown = '';
  private stopped = true;
  private timer: ReturnType<typeof setTimeout> | 0 = 0;

  constructor(
    private readonly load: () => Promise<ProviderStatus[]>,
    private readonly sink: SourceStatusSink,
  ) {}

  start(): void {
    this.stopped = false;
    void this.poll();
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.timer);
  }

  private async poll(): Promise<void> {
    await this.reload();
    if (!this.stopped) this.timer = setTimeout(() => void this.poll(), STATUS_POLL_MS);
  }

  /** Loads the statuses now; `visible` shows the refresh as busy meanwhile. */
  async reload(visible = false): Promise<void> {
    const seq = ++this.issued;
    if (visible) this.sink.refreshing(true);
    try {
      const raw = await this.load();
      if (this.stopped || seq !== this.issued) return;
      const text = JSON.stringify(raw);
      if (text !== this.shown) {
        this.shown = text;
        this.sink.statuses(raw.map(readSourceStatus));
      }
      this.sink.loadError(null);
    } catch (e) {
      if (!this.stopped && seq === this.issued)
        this.sink.loadError(e instanceof Error ? e.message : String(e));
    } finally {
      if (!this.stopped && visible) this.sink.refreshing(false);
    }
  }
}
