// Older history ahead of the view: how far from the left edge a page has to be asked for,
// from the bars in view, the indicators' warm-up, the scroll speed and the page latency.

import type { TimeScale } from './scales';

export class HistoryPrefetch {
  warmupBars = 0;
  private pageMs = 800;
  private scrollSpeed = 0;
  private scrollAt = 0;

  constructor(private readonly time: TimeScale) {}

  /** Records the network time of an earlier page. */
  notePageTime(ms: number): void {
    const sample = Math.min(6000, ms);
    this.pageMs = Math.max(sample, this.pageMs * 0.7 + sample * 0.3);
  }

  /** Records a pan by `dx` px (towards older bars when positive). */
  noteScroll(dx: number, now: number): void {
    if (dx <= 0) return;
    this.scrollSpeed = Math.abs(dx / this.time.barSpacing) / Math.max(1, now - this.scrollAt);
    this.scrollAt = now;
  }

  private speedNow(now: number): number {
    const age = now - this.scrollAt;
    return age >= 1200 ? 0 : this.scrollSpeed * (1 - age / 1200);
  }

  threshold(now: number): number {
    const inView = this.time.barsInView();
    return Math.ceil(
      Math.max(300, this.warmupBars, 1.2 * inView) +
        Math.min(5000, this.speedNow(now) * (1.5 * this.pageMs + 100)),
    );
  }

  requestSize(now: number): number {
    const left = Math.max(0, this.time.xToIndex(0));
    return Math.round(
      Math.min(5000, Math.max(500, this.threshold(now) - left + this.time.barsInView())),
    );
  }

  /** Pages to prefetch, 1 to 3, from how fast the user scrolls back. */
  lookahead(now: number): number {
    const bars = this.speedNow(now) * (1.5 * this.pageMs + 100);
    return Math.max(1, Math.min(3, 1 + Math.floor(bars / 1500)));
  }

  /** Whether the left edge is within the threshold of the first bar. */
  wanted(now: number): boolean {
    return this.time.xToIndex(0) <= this.threshold(now);
  }
}
