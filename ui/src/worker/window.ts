// A sliding window over the last N values with an associative aggregate, kept
// as a two-stack queue so that push and query cost amortised constant time.

export interface Aggregate<A> {
  empty: A;
  of(x: number): A;
  /** Combines an older part with a newer part, in that order. */
  combine(older: A, newer: A): A;
}

export class SlidingWindow<A> {
  private front: number[] = [];
  private frontAgg: A[] = [];
  private back: number[] = [];
  private backAgg: A;

  constructor(
    private readonly agg: Aggregate<A>,
    readonly capacity: number,
  ) {
    this.backAgg = agg.empty;
  }

  get size(): number {
    return this.front.length + this.back.length;
  }

  get full(): boolean {
    return this.size === this.capacity;
  }

  clear(): void {
    this.front = [];
    this.frontAgg = [];
    this.back = [];
    this.backAgg = this.agg.empty;
  }

  push(x: number): void {
    if (this.capacity <= 0) return;
    this.back.push(x);
    this.backAgg = this.agg.combine(this.backAgg, this.agg.of(x));
    if (this.size > this.capacity) {
      if (this.front.length === 0) this.moveBackToFront();
      this.front.pop();
      this.frontAgg.pop();
    }
  }

  /** The values in order, oldest first (for the few callers that need positions). */
  values(): number[] {
    return [...this.front].reverse().concat(this.back);
  }

  aggregate(): A {
    const front =
      this.frontAgg.length > 0 ? this.frontAgg[this.frontAgg.length - 1] : this.agg.empty;
    return this.agg.combine(front, this.backAgg);
  }

  private moveBackToFront(): void {
    // The front stack keeps the oldest value on top; each entry holds the
    // aggregate of itself and every newer value below it.
    let acc = this.agg.empty;
    for (let i = this.back.length - 1; i >= 0; i -= 1) {
      const x = this.back[i];
      acc = this.agg.combine(this.agg.of(x), acc);
      this.front.push(x);
      this.frontAgg.push(acc);
    }
    this.back = [];
    this.backAgg = this.agg.empty;
  }
}

export const SUM: Aggregate<number> = { empty: 0, of: (x) => x, combine: (a, b) => a + b };
export const MAX: Aggregate<number> = {
  empty: -Infinity,
  of: (x) => x,
  combine: (a, b) => Math.max(a, b),
};
export const MIN: Aggregate<number> = {
  empty: Infinity,
  of: (x) => x,
  combine: (a, b) => Math.min(a, b),
};

export interface Weighted {
  n: number;
  s: number;
  ws: number;
}
export const WEIGHTED: Aggregate<Weighted> = {
  empty: { n: 0, s: 0, ws: 0 },
  of: (x) => ({ n: 1, s: x, ws: x }),
  combine: (a, b) => ({ n: a.n + b.n, s: a.s + b.s, ws: a.ws + b.ws + a.n * b.s }),
};

export interface Moments {
  n: number;
  mean: number;
  m2: number;
}
export const MOMENTS: Aggregate<Moments> = {
  empty: { n: 0, mean: 0, m2: 0 },
  of: (x) => ({ n: 1, mean: x, m2: 0 }),
  combine: (a, b) => {
    if (a.n === 0) return b;
    if (b.n === 0) return a;
    const n = a.n + b.n;
    const delta = b.mean - a.mean;
    return {
      n,
      mean: a.mean + (delta * b.n) / n,
      m2: a.m2 + b.m2 + (delta * delta * a.n * b.n) / n,
    };
  },
};
