// Moving averages, bands and volume of the fallback worker: SMA, EMA (and the ribbon), WMA,
// BOLL, VWAP and VOL.

import {
  Ema,
  SimpleAverage,
  Stepped,
  fin,
  nonNegative,
  sourcePrice,
  type Indicator,
  type Step,
  type WorkerBar,
} from './indicatorKit';
import { MOMENTS, SlidingWindow, WEIGHTED } from './window';

export class Sma extends Stepped {
  readonly outputs = ['value'];
  private readonly avg: SimpleAverage;
  constructor(
    period: number,
    private readonly source: string,
  ) {
    super();
    this.avg = new SimpleAverage(period);
  }
  reset(): void {
    this.avg.reset();
  }
  protected step(bar: WorkerBar): Step {
    const x = sourcePrice(bar, this.source);
    if (!fin(x)) return { out: [NaN] };
    return { out: [this.avg.live(x)], apply: () => this.avg.push(x) };
  }
}

export class EmaIndicator implements Indicator {
  readonly outputs: string[];
  private readonly emas: Ema[];
  constructor(
    periods: number[],
    private readonly source: string,
    outputs: string[],
  ) {
    this.emas = periods.map((p) => new Ema(p));
    this.outputs = outputs;
  }
  reset(): void {
    this.emas.forEach((e) => e.reset());
  }
  updateLive(bar: WorkerBar): number[] {
    const x = sourcePrice(bar, this.source);
    return this.emas.map((e) => e.live(x));
  }
  commit(bar: WorkerBar): number[] {
    const x = sourcePrice(bar, this.source);
    return this.emas.map((e) => e.commit(x));
  }
}

export class Wma extends Stepped {
  readonly outputs = ['value'];
  private readonly window: SlidingWindow<{ n: number; s: number; ws: number }>;
  constructor(
    private readonly period: number,
    private readonly source: string,
  ) {
    super();
    this.window = new SlidingWindow(WEIGHTED, period - 1);
  }
  reset(): void {
    this.window.clear();
  }
  protected step(bar: WorkerBar): Step {
    const x = sourcePrice(bar, this.source);
    if (!fin(x)) return { out: [NaN] };
    let v = NaN;
    if (this.window.size === this.period - 1) {
      const all = WEIGHTED.combine(this.window.aggregate(), WEIGHTED.of(x));
      v = all.ws / ((this.period * (this.period + 1)) / 2);
    }
    return { out: [v], apply: () => this.window.push(x) };
  }
}

export class Boll extends Stepped {
  readonly outputs = ['upper', 'middle', 'lower'];
  private readonly window: SlidingWindow<{ n: number; mean: number; m2: number }>;
  constructor(
    private readonly period: number,
    private readonly k: number,
    private readonly source: string,
  ) {
    super();
    this.window = new SlidingWindow(MOMENTS, period - 1);
  }
  reset(): void {
    this.window.clear();
  }
  protected step(bar: WorkerBar): Step {
    const x = sourcePrice(bar, this.source);
    if (!fin(x)) return { out: [NaN, NaN, NaN] };
    let out = [NaN, NaN, NaN];
    if (this.window.size === this.period - 1) {
      const all = MOMENTS.combine(this.window.aggregate(), MOMENTS.of(x));
      const sigma = Math.sqrt(Math.max(0, all.m2 / this.period));
      out = [all.mean + this.k * sigma, all.mean, all.mean - this.k * sigma];
    }
    return { out, apply: () => this.window.push(x) };
  }
}

export class Vwap extends Stepped {
  readonly outputs = ['value'];
  private day: string | null = null;
  private pv = 0;
  private v = 0;
  constructor(private readonly dayOf: (t: number) => string) {
    super();
  }
  reset(): void {
    this.day = null;
    this.pv = 0;
    this.v = 0;
  }
  protected step(bar: WorkerBar): Step {
    const typical = (bar.high + bar.low + bar.close) / 3;
    const volume = nonNegative(bar.volume);
    if (!fin(typical) || !fin(volume) || !fin(bar.time)) return { out: [NaN] };
    const day = this.dayOf(bar.time);
    const same = day === this.day;
    const pv = (same ? this.pv : 0) + typical * volume;
    const v = (same ? this.v : 0) + volume;
    return {
      out: [v > 0 ? pv / v : NaN],
      apply: () => {
        this.day = day;
        this.pv = pv;
        this.v = v;
      },
    };
  }
}

export class Vol extends Stepped {
  readonly outputs = ['volume', 'ma'];
  private readonly avg: SimpleAverage;
  constructor(maPeriod: number) {
    super();
    this.avg = new SimpleAverage(maPeriod);
  }
  reset(): void {
    this.avg.reset();
  }
  protected step(bar: WorkerBar): Step {
    const v = nonNegative(bar.volume);
    if (!fin(v)) return { out: [NaN, NaN] };
    return { out: [v, this.avg.live(v)], apply: () => this.avg.push(v) };
  }
}
