// What the built-in indicators of the fallback worker share: the bar and indicator shapes, the
// stepped life cycle (update-live and commit run one `step`, which computes the outputs and
// returns the state change to apply), the source price and the running states several kinds use.

import { MAX, MIN, SUM, SlidingWindow } from './window';

export interface WorkerBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

export interface IndicatorContext {
  symbolId: string;
  market: string;
}

export interface Indicator {
  readonly outputs: readonly string[];
  reset(): void;
  updateLive(bar: WorkerBar): number[];
  commit(bar: WorkerBar): number[];
}

export type Step = { out: number[]; apply?: () => void };

export abstract class Stepped implements Indicator {
  abstract readonly outputs: readonly string[];
  abstract reset(): void;
  protected abstract step(bar: WorkerBar): Step;
  updateLive(bar: WorkerBar): number[] {
    return this.step(bar).out;
  }
  commit(bar: WorkerBar): number[] {
    const s = this.step(bar);
    s.apply?.();
    return s.out;
  }
}

export const fin = Number.isFinite;

export const EPS = Number.EPSILON;

export function sourcePrice(bar: WorkerBar, source: string): number {
  switch (source) {
    case 'open':
      return bar.open;
    case 'high':
      return bar.high;
    case 'low':
      return bar.low;
    case 'hl2':
      return (bar.high + bar.low) / 2;
    case 'hlc3':
      return (bar.high + bar.low + bar.close) / 3;
    case 'ohlc4':
      return (bar.open + bar.high + bar.low + bar.close) / 4;
    default:
      return bar.close;
  }
}

export const nonNegative = (v: number) => (v < 0 ? 0 : v);

/** Exponential average with a plain-mean seed over the first p values. */
export class Ema {
  private readonly alpha: number;
  private count = 0;
  private seed = 0;
  private prev = NaN;
  constructor(private readonly p: number) {
    this.alpha = 2 / (p + 1);
  }
  reset(): void {
    this.count = 0;
    this.seed = 0;
    this.prev = NaN;
  }
  live(x: number): number {
    if (!fin(x)) return NaN;
    if (this.count < this.p - 1) return NaN;
    if (this.count === this.p - 1) return (this.seed + x) / this.p;
    return this.prev + this.alpha * (x - this.prev);
  }
  commit(x: number): number {
    if (!fin(x)) return NaN;
    const result = this.live(x);
    this.count += 1;
    if (this.count < this.p) this.seed += x;
    else this.prev = result;
    return result;
  }
}

/** Simple average of the current value and the last n − 1 committed ones; n 0 gives NaN. */
export class SimpleAverage {
  private readonly window: SlidingWindow<number>;
  constructor(private readonly n: number) {
    this.window = new SlidingWindow(SUM, n - 1);
  }
  reset(): void {
    this.window.clear();
  }
  live(x: number): number {
    if (this.n <= 0 || !fin(x) || this.window.size !== this.n - 1) return NaN;
    return (this.window.aggregate() + x) / this.n;
  }
  push(x: number): void {
    if (fin(x)) this.window.push(x);
  }
}

/** The calendar day of a time in the market's zone: New York for US, Shanghai for CN, else UTC. */
export function dayKeyFor(market: string): (timeMs: number) => string {
  const zone = market === 'US' ? 'America/New_York' : market === 'CN' ? 'Asia/Shanghai' : null;
  if (!zone) return (t) => String(Math.floor(t / 86_400_000));
  const format = new Intl.DateTimeFormat('en-CA', {
    timeZone: zone,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
  });
  return (t) => format.format(t);
}

/** Wilder average: the plain mean of the first p values, then (avg × (p − 1) + x) / p. */
export class Wilder {
  count = 0;
  sum = 0;
  avg = NaN;
  constructor(private readonly p: number) {}
  reset(): void {
    this.count = 0;
    this.sum = 0;
    this.avg = NaN;
  }
  live(x: number): number {
    if (this.count < this.p - 1) return NaN;
    if (this.count === this.p - 1) return (this.sum + x) / this.p;
    return (this.avg * (this.p - 1) + x) / this.p;
  }
  commit(x: number): number {
    const v = this.live(x);
    this.count += 1;
    if (this.count < this.p) this.sum += x;
    else this.avg = v;
    return v;
  }
  snapshot() {
    return { count: this.count, sum: this.sum, avg: this.avg };
  }
}

/** Highest high and lowest low of the current bar and the last period − 1 committed ones. */
export class Range {
  private readonly highs: SlidingWindow<number>;
  private readonly lows: SlidingWindow<number>;
  constructor(private readonly period: number) {
    this.highs = new SlidingWindow(MAX, period - 1);
    this.lows = new SlidingWindow(MIN, period - 1);
  }
  reset(): void {
    this.highs.clear();
    this.lows.clear();
  }
  live(high: number, low: number): [number, number] | null {
    if (this.highs.size !== this.period - 1) return null;
    return [Math.max(this.highs.aggregate(), high), Math.min(this.lows.aggregate(), low)];
  }
  push(high: number, low: number): void {
    this.highs.push(high);
    this.lows.push(low);
  }
}

export function trueRange(bar: WorkerBar, prevClose: number): number {
  const hl = bar.high - bar.low;
  if (!fin(prevClose)) return hl;
  return Math.max(hl, Math.abs(bar.high - prevClose), Math.abs(bar.low - prevClose));
}
