// Signal snapshots: a new latest signal makes the window capture the pane showing its symbol,
// with a caption of the code, timeframe, kind and "Nuvor", and attach the picture to the newest
// journal entry of the signal's plan that has none. The core books the entry after announcing
// the signal, so a picture that finds no entry waits for the next "journal-changed".

import type { JournalEntry, PlanSignalItem } from '../../core/types';

export interface SnapshotPort {
  capture(symbol: string, caption: string): string | null;
  listJournalEntries(limit: number): Promise<JournalEntry[]>;
  upsertJournalEntry(entry: JournalEntry): Promise<JournalEntry>;
}

interface Pending {
  planId: string;
  image: string;
}

export class SignalSnapshots {
  private pending: Pending | null = null;
  private busy: Promise<void> = Promise.resolve();

  constructor(private readonly port: SnapshotPort) {}

  /** A new latest signal: captures its pane and attaches the picture. */
  signal(item: PlanSignalItem, caption: string): Promise<void> {
    const s = item.signal as { planId: string; scope?: { symbol?: string } };
    const symbol = s.scope?.symbol;
    if (!symbol) return this.busy;
    const image = this.port.capture(symbol, caption);
    if (!image) return this.busy;
    this.pending = { planId: s.planId, image };
    return this.attach();
  }

  /** The journal changed: a waiting picture tries again. */
  journalChanged(): Promise<void> {
    return this.pending ? this.attach() : this.busy;
  }

  private attach(): Promise<void> {
    this.busy = this.busy.then(async () => {
      const want = this.pending;
      if (!want) return;
      try {
        const entries = await this.port.listJournalEntries(50);
        const entry = entries.find((e) => e.planId === want.planId && !e.snapshotDataUrl);
        if (!entry) return;
        if (this.pending === want) this.pending = null;
        await this.port.upsertJournalEntry({ ...entry, snapshotDataUrl: want.image });
      } catch {
        // The picture is a convenience: a failed listing or write leaves the entry as it was.
      }
    });
    return this.busy;
  }
}
