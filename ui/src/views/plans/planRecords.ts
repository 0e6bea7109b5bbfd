// The plan records of a window, framework-free: loads of `list_trade_plans` where only the
// newest answer applies, an unchanged answer notifies nobody, a failure keeps the records with
// its error text; the app-wide plan events; and the 4 s poll that runs only while something
// that shows the plans live (the editor, the Trade Desk, a run log) holds it.

import type { PlanSignalItem, PlanView } from '../../core/types';

export interface PlanRecordsPort {
  listTradePlans(): Promise<PlanView[]>;
  takePlanFocus(): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export interface PlanRecordsState {
  records: readonly PlanView[];
  /** The newest signal this window heard of, until dismissed. */
  latest: PlanSignalItem | null;
  /** Raised by every signal and recovery: the alerts reload their first page on a change. */
  historyRevision: number;
  error: string | null;
  loaded: boolean;
}

export const PLAN_POLL_MS = 4000;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class PlanRecords {
  private state: PlanRecordsState = {
    records: [],
    latest: null,
    historyRevision: 0,
    error: null,
    loaded: false,
  };
  private lastText = '';
  private seq = 0;
  private listeners = new Set<() => void>();
  private holders = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private offs: Array<() => void> = [];
  private alive = true;

  constructor(
    private readonly port: PlanRecordsPort,
    /** Opens a signal that a notification asked for (main window only). */
    private readonly onFocus: ((item: PlanSignalItem) => void) | null,
    private readonly pollMs = PLAN_POLL_MS,
  ) {}

  snapshot = (): PlanRecordsState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(next: Partial<PlanRecordsState>): void {
    this.state = { ...this.state, ...next };
    for (const fn of this.listeners) fn();
  }

  /** Starts listening; takes any pending focus and loads the records. */
  start(): void {
    const on = (event: string, handler: (payload: unknown) => void) => {
      this.port
        .listen(event, handler)
        .then((off) => (this.alive ? this.offs.push(off) : off()))
        .catch((e: unknown) => this.set({ error: errorText(e) }));
    };
    on('plans-changed', () => void this.load());
    on('plan-history-recovered', () => {
      this.set({ historyRevision: this.state.historyRevision + 1 });
      void this.load();
    });
    on('plan-signal', (payload) => {
      const item = payload && typeof payload === 'object' ? (payload as PlanSignalItem) : null;
      this.set({
        historyRevision: this.state.historyRevision + 1,
        latest: item ?? this.state.latest,
      });
      void this.load();
    });
    if (this.onFocus) {
      on('plan-focus', () => void this.takeFocus());
      void this.takeFocus();
    }
    void this.load();
  }

  stop(): void {
    this.alive = false;
    for (const off of this.offs.splice(0)) off();
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private async takeFocus(): Promise<void> {
    try {
      const item = await this.port.takePlanFocus();
      if (item && typeof item === 'object' && this.alive) this.onFocus?.(item as PlanSignalItem);
    } catch {
      // Outside the desktop app there is no focus to take.
    }
  }

  /** Loads the records; only the newest load's answer applies. */
  async load(): Promise<void> {
    const seq = ++this.seq;
    try {
      const records = await this.port.listTradePlans();
      if (seq !== this.seq || !this.alive) return;
      const text = JSON.stringify(records);
      if (text === this.lastText && this.state.error === null && this.state.loaded) return;
      this.lastText = text;
      this.set({ records, error: null, loaded: true });
    } catch (e) {
      if (seq !== this.seq || !this.alive) return;
      const error = errorText(e);
      if (error !== this.state.error || !this.state.loaded) this.set({ error, loaded: true });
    }
  }

  /** Keeps the records polled while held; the returned function lets go. */
  hold(): () => void {
    this.holders += 1;
    if (this.holders === 1) {
      void this.load();
      this.timer = setInterval(() => void this.load(), this.pollMs);
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holders -= 1;
      if (this.holders === 0 && this.timer) {
        clearInterval(this.timer);
        this.timer = null;
      }
    };
  }

  dismissLatest(): void {
    if (this.state.latest) this.set({ latest: null });
  }
}
