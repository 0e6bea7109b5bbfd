// Oscillators and relative strength of the fallback worker: MACD, RSI, RS, KDJ, OBV and ADX.

import {
  EPS,
  Ema,
  Range,
  SimpleAverage,
  Stepped,
  Wilder,
  fin,
  nonNegative,
  sourcePrice,
  trueRange,
  type Indicator,
  type Step,
  type WorkerBar,
} from './indicatorKit';

export class Macd implements Indicator {
  readonly outputs = ['dif', 'dea', 'hist'];
  private readonly fast: Ema;
  private readonly slow: Ema;
  private readonly signal: Ema;
  constructor(
    fast: number,
    slow: number,
    signal: number,
    private readonly source: string,
  ) {
    this.fast = new Ema(fast);
    this.slow = new Ema(slow);
    this.signal = new Ema(signal);
  }
  reset(): void {
    this.fast.reset();
    this.slow.reset();
    this.signal.reset();
  }
  updateLive(bar: WorkerBar): number[] {
    const x = sourcePrice(bar, this.source);
    const dif = this.fast.live(x) - this.slow.live(x);
    const dea = fin(dif) ? this.signal.live(dif) : NaN;
    return [dif, dea, dif - dea];
  }
  commit(bar: WorkerBar): number[] {
    const x = sourcePrice(bar, this.source);
    const dif = this.fast.commit(x) - this.slow.commit(x);
    const dea = fin(dif) ? this.signal.commit(dif) : NaN;
    return [dif, dea, dif - dea];
  }
}

export class Rsi extends Stepped {
  readonly outputs = ['value'];
  private prev = NaN;
  private readonly gain: Wilder;
  private readonly loss: Wilder;
  constructor(
    period: number,
    private readonly source: string,
  ) {
    super();
    this.gain = new Wilder(period);
    this.loss = new Wilder(period);
  }
  reset(): void {
    this.prev = NaN;
    this.gain.reset();
    this.loss.reset();
  }
  protected step(bar: WorkerBar): Step {
    const x = sourcePrice(bar, this.source);
    if (!fin(x)) return { out: [NaN] };
    if (!fin(this.prev)) return { out: [NaN], apply: () => (this.prev = x) };
    const change = x - this.prev;
    const g = Math.max(change, 0);
    const l = Math.max(-change, 0);
    const ag = this.gain.live(g);
    const al = this.loss.live(l);
    let v = NaN;
    if (fin(ag) && fin(al)) v = al === 0 ? (ag === 0 ? 50 : 100) : 100 - 100 / (1 + ag / al);
    return {
      out: [v],
      apply: () => {
        this.gain.commit(g);
        this.loss.commit(l);
        this.prev = x;
      },
    };
  }
}

export function stringHash(text: string): number {
  let u = 0;
  for (let i = 0; i < text.length; i += 1) u = (Math.imul(u, 31) + text.charCodeAt(i)) >>> 0;
  return u;
}

export class Rs extends Stepped {
  readonly outputs = ['value', 'ma'];
  private readonly avg: SimpleAverage;
  private readonly amplitude: number;
  private readonly phase: number;
  private readonly self: boolean;
  constructor(
    benchmark: string,
    maPeriod: number,
    private readonly source: string,
    symbolId: string,
  ) {
    super();
    this.avg = new SimpleAverage(maPeriod);
    const u = stringHash(benchmark);
    this.amplitude = 100 + (u % 450);
    this.phase = (((u >>> 4) % 360) * Math.PI) / 180;
    this.self = symbolId.toUpperCase() === benchmark;
  }
  reset(): void {
    this.avg.reset();
  }
  protected step(bar: WorkerBar): Step {
    const price = sourcePrice(bar, this.source);
    const bench = this.self
      ? price
      : this.amplitude * (1 + 0.08 * Math.sin((bar.time / 86_400_000) * 0.17 + this.phase));
    const ratio = bench > 0 ? price / bench : NaN;
    if (!fin(ratio)) return { out: [NaN, NaN] };
    return { out: [ratio, this.avg.live(ratio)], apply: () => this.avg.push(ratio) };
  }
}

export class Kdj extends Stepped {
  readonly outputs = ['k', 'd', 'j'];
  private readonly range: Range;
  private k = 50;
  private d = 50;
  constructor(
    period: number,
    private readonly kSmooth: number,
    private readonly dSmooth: number,
  ) {
    super();
    this.range = new Range(period);
  }
  reset(): void {
    this.range.reset();
    this.k = 50;
    this.d = 50;
  }
  protected step(bar: WorkerBar): Step {
    const { high, low, close } = bar;
    if (!fin(high) || !fin(low) || !fin(close)) return { out: [NaN, NaN, NaN] };
    const hl = this.range.live(high, low);
    const push = () => this.range.push(high, low);
    if (!hl) return { out: [NaN, NaN, NaN], apply: push };
    const [hh, ll] = hl;
    const span = hh - ll;
    const rsv =
      span > EPS * Math.max(Math.abs(hh), Math.abs(ll), 1e-30)
        ? Math.min(100, Math.max(0, ((close - ll) / span) * 100))
        : 50;
    const k = (this.k * (this.kSmooth - 1) + rsv) / this.kSmooth;
    const d = (this.d * (this.dSmooth - 1) + k) / this.dSmooth;
    return {
      out: [k, d, 3 * k - 2 * d],
      apply: () => {
        push();
        this.k = k;
        this.d = d;
      },
    };
  }
}

export class Obv extends Stepped {
  readonly outputs = ['value'];
  private prevClose = NaN;
  private total = 0;
  reset(): void {
    this.prevClose = NaN;
    this.total = 0;
  }
  protected step(bar: WorkerBar): Step {
    const v = nonNegative(bar.volume);
    if (!fin(bar.close) || !fin(v)) return { out: [NaN] };
    let total = this.total;
    if (fin(this.prevClose)) {
      if (bar.close > this.prevClose) total += v;
      else if (bar.close < this.prevClose) total -= v;
    } else total = 0;
    return {
      out: [total],
      apply: () => {
        this.total = total;
        this.prevClose = bar.close;
      },
    };
  }
}

export class Adx extends Stepped {
  readonly outputs = ['adx', 'plus_di', 'minus_di'];
  private prev: WorkerBar | null = null;
  private changes = 0;
  private tr = 0;
  private plus = 0;
  private minus = 0;
  private readonly adx: Wilder;
  constructor(private readonly period: number) {
    super();
    this.adx = new Wilder(period);
  }
  reset(): void {
    this.prev = null;
    this.changes = 0;
    this.tr = 0;
    this.plus = 0;
    this.minus = 0;
    this.adx.reset();
  }
  protected step(bar: WorkerBar): Step {
    if (!fin(bar.high) || !fin(bar.low) || !fin(bar.close)) return { out: [NaN, NaN, NaN] };
    const prev = this.prev;
    if (!prev) return { out: [NaN, NaN, NaN], apply: () => (this.prev = bar) };
    const p = this.period;
    const up = bar.high - prev.high;
    const down = prev.low - bar.low;
    const pdm = up > down && up > 0 ? up : 0;
    const mdm = down > up && down > 0 ? down : 0;
    const tr = trueRange(bar, prev.close);
    const changes = this.changes + 1;
    const smooth = (s: number, x: number) => (changes <= p ? s + x : s - s / p + x);
    const sTr = smooth(this.tr, tr);
    const sPlus = smooth(this.plus, pdm);
    const sMinus = smooth(this.minus, mdm);
    let out = [NaN, NaN, NaN];
    let dx = NaN;
    if (changes >= p) {
      const ok = sTr > EPS * Math.max(Math.abs(bar.high), Math.abs(bar.low), 1e-30);
      const plusDi = ok ? Math.min(100, Math.max(0, (100 * sPlus) / sTr)) : 0;
      const minusDi = ok ? Math.min(100, Math.max(0, (100 * sMinus) / sTr)) : 0;
      const sum = plusDi + minusDi;
      dx = sum <= 1e-15 ? 0 : (100 * Math.abs(plusDi - minusDi)) / sum;
      out = [this.adx.live(dx), plusDi, minusDi];
    }
    return {
      out,
      apply: () => {
        this.changes = changes;
        this.tr = sTr;
        this.plus = sPlus;
        this.minus = sMinus;
        if (fin(dx)) this.adx.commit(dx);
        this.prev = bar;
      },
    };
  }
}
