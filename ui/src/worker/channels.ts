// Ranges and channels of the fallback worker: ATR, SuperTrend, session high/low and Donchian.

import { Range, Stepped, Wilder, fin, trueRange, type Step, type WorkerBar } from './indicatorKit';

export class Atr extends Stepped {
  readonly outputs = ['value'];
  private prevClose = NaN;
  private readonly wilder: Wilder;
  constructor(period: number) {
    super();
    this.wilder = new Wilder(period);
  }
  reset(): void {
    this.prevClose = NaN;
    this.wilder.reset();
  }
  protected step(bar: WorkerBar): Step {
    if (!fin(bar.high) || !fin(bar.low) || !fin(bar.close)) return { out: [NaN] };
    const tr = trueRange(bar, this.prevClose);
    return {
      out: [this.wilder.live(tr)],
      apply: () => {
        this.wilder.commit(tr);
        this.prevClose = bar.close;
      },
    };
  }
}

export class SuperTrend extends Stepped {
  readonly outputs = ['value', 'up', 'down'];
  private readonly atr: Atr;
  private prevClose = NaN;
  private upper = NaN;
  private lower = NaN;
  private trendUp: boolean | null = null;
  constructor(
    period: number,
    private readonly multiplier: number,
  ) {
    super();
    this.atr = new Atr(period);
  }
  reset(): void {
    this.atr.reset();
    this.prevClose = NaN;
    this.upper = NaN;
    this.lower = NaN;
    this.trendUp = null;
  }
  protected step(bar: WorkerBar): Step {
    if (!fin(bar.high) || !fin(bar.low) || !fin(bar.close)) return { out: [NaN, NaN, NaN] };
    const atr = this.atr.updateLive(bar)[0];
    const commitAtr = () => {
      this.atr.commit(bar);
      this.prevClose = bar.close;
    };
    if (!fin(atr)) return { out: [NaN, NaN, NaN], apply: commitAtr };
    const mid = (bar.high + bar.low) / 2;
    const basicUpper = mid + this.multiplier * atr;
    const basicLower = mid - this.multiplier * atr;
    const pc = this.prevClose;
    const upper =
      !fin(this.upper) || basicUpper < this.upper || pc > this.upper ? basicUpper : this.upper;
    const lower =
      !fin(this.lower) || basicLower > this.lower || pc < this.lower ? basicLower : this.lower;
    let up: boolean;
    if (this.trendUp === null) up = bar.close >= mid;
    else if (this.trendUp) up = bar.close >= lower;
    else up = bar.close > upper;
    const value = up ? lower : upper;
    return {
      out: [value, up ? value : NaN, up ? NaN : value],
      apply: () => {
        commitAtr();
        this.upper = upper;
        this.lower = lower;
        this.trendUp = up;
      },
    };
  }
}

export class SessionHl extends Stepped {
  readonly outputs = ['pdh', 'pdl', 'dopen'];
  private day: string | null = null;
  private high = NaN;
  private low = NaN;
  private open = NaN;
  private pdh = NaN;
  private pdl = NaN;
  constructor(private readonly dayOf: (t: number) => string) {
    super();
  }
  reset(): void {
    this.day = null;
    this.high = this.low = this.open = this.pdh = this.pdl = NaN;
  }
  protected step(bar: WorkerBar): Step {
    if (!fin(bar.high) || !fin(bar.low) || !fin(bar.open) || !fin(bar.time)) {
      return { out: [NaN, NaN, NaN] };
    }
    const day = this.dayOf(bar.time);
    const newDay = day !== this.day;
    const pdh = newDay && this.day !== null ? this.high : this.pdh;
    const pdl = newDay && this.day !== null ? this.low : this.pdl;
    const open = newDay ? bar.open : this.open;
    const high = newDay ? bar.high : Math.max(this.high, bar.high);
    const low = newDay ? bar.low : Math.min(this.low, bar.low);
    return {
      out: [pdh, pdl, open],
      apply: () => {
        Object.assign(this, { day, pdh, pdl, open, high, low });
      },
    };
  }
}

export class Donchian extends Stepped {
  readonly outputs = ['upper', 'middle', 'lower'];
  private readonly range: Range;
  constructor(period: number) {
    super();
    this.range = new Range(period);
  }
  reset(): void {
    this.range.reset();
  }
  protected step(bar: WorkerBar): Step {
    if (!fin(bar.high) || !fin(bar.low)) return { out: [NaN, NaN, NaN] };
    const hl = this.range.live(bar.high, bar.low);
    const out = hl ? [hl[0], (hl[0] + hl[1]) / 2, hl[1]] : [NaN, NaN, NaN];
    return { out, apply: () => this.range.push(bar.high, bar.low) };
  }
}
