// Anchor times to bar indices by the core's placement rule, remembered for one state of the
// bars: a pan or zoom moves no anchor between bars, so the search is made once per time.

import type { ChartBarBuffer } from '../buffer';
import { timeToLogicalIndex } from './levels';

/** Remembered until bars are added, replaced or come in front. */
export class AnchorIndices {
  private owner: ChartBarBuffer | null = null;
  private history = -1;
  private length = -1;
  private first = NaN;
  private last = NaN;
  private memo = new Map<number, number>();
  interval = 60000;
  private times: Float64Array = new Float64Array(0);

  readonly index = (ms: number): number => {
    let i = this.memo.get(ms);
    if (i === undefined) {
      i = timeToLogicalIndex(this.times, ms, this.interval) ?? NaN;
      if (this.memo.size >= 50000) this.memo.clear();
      this.memo.set(ms, i);
    }
    return i;
  };

  of(b: ChartBarBuffer): this {
    const n = b.length;
    const first = n ? b.timestamps[0] : NaN;
    const last = n ? b.timestamps[n - 1] : NaN;
    if (
      b !== this.owner ||
      this.times.buffer !== b.timestamps.buffer ||
      b.historyRevision !== this.history ||
      n !== this.length ||
      !Object.is(first, this.first) ||
      !Object.is(last, this.last)
    ) {
      this.owner = b;
      this.history = b.historyRevision;
      this.length = n;
      this.first = first;
      this.last = last;
      this.times = b.timestamps.subarray(0, n);
      this.interval = derivedInterval(this.times);
      this.memo.clear();
    }
    return this;
  }
}

/** The bar interval the core derives: the smallest positive gap of the last 32 bars. */
function derivedInterval(times: ArrayLike<number>): number {
  const n = times.length;
  let smallest = 0;
  for (let k = n > 32 ? n - 32 : 1; k < n; k++) {
    const gap = times[k] - times[k - 1];
    if (gap > 0 && (smallest === 0 || gap < smallest)) smallest = gap;
  }
  return smallest > 0 ? smallest : 60000;
}
