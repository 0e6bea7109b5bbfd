// The built-in indicators of the fallback worker. Each one offers reset,
// update-live (the outputs as if the bar were the newest, state untouched) and
// commit (the same outputs, then the bar joins the history). Both run through
// one `step`, which computes the outputs and returns the state change to apply.

import {
  normalizeBenchmark,
  numberParam,
  periodParam,
  roundedParam,
  sourceParam,
  type IndicatorParams,
} from '../packets/indicatorIdentity';
import { MAX, MIN, MOMENTS, SUM, SlidingWindow, WEIGHTED } from './window';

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

type Step = { out: number[]; apply?: () => void };

abstract class Stepped implements Indicator {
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

const fin = Number.isFinite;
const EPS = Number.EPSILON;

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

const nonNegative = (v: number) => (v < 0 ? 0 : v);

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
class SimpleAverage {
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

class Sma extends Stepped {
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

class EmaIndicator implements Indicator {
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

class Wma extends Stepped {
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

class Boll extends Stepped {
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

class Vwap extends Stepped {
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

class Vol extends Stepped {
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

class Macd implements Indicator {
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

/** Wilder average: the plain mean of the first p values, then (avg × (p − 1) + x) / p. */
class Wilder {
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

class Rsi extends Stepped {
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

function stringHash(text: string): number {
  let u = 0;
  for (let i = 0; i < text.length; i += 1) u = (Math.imul(u, 31) + text.charCodeAt(i)) >>> 0;
  return u;
}

class Rs extends Stepped {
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

/** Highest high and lowest low of the current bar and the last period − 1 committed ones. */
class Range {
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

class Kdj extends Stepped {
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

function trueRange(bar: WorkerBar, prevClose: number): number {
  const hl = bar.high - bar.low;
  if (!fin(prevClose)) return hl;
  return Math.max(hl, Math.abs(bar.high - prevClose), Math.abs(bar.low - prevClose));
}

class Atr extends Stepped {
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

class Obv extends Stepped {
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

class Adx extends Stepped {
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

class SuperTrend extends Stepped {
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

class SessionHl extends Stepped {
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

class Donchian extends Stepped {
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

interface Zone {
  bottom: number;
  top: number;
  mid: number;
}

class Fvg implements Indicator {
  readonly outputs = ['bull', 'bear'];
  private bull: Zone[] = [];
  private bear: Zone[] = [];
  private prev1: WorkerBar | null = null;
  private prev2: WorkerBar | null = null;
  constructor(
    private readonly minGapPct: number,
    private readonly mitigation: string,
  ) {}
  reset(): void {
    this.bull = [];
    this.bear = [];
    this.prev1 = this.prev2 = null;
  }
  private gaps(bar: WorkerBar): { bull: Zone | null; bear: Zone | null } {
    const b2 = this.prev2;
    const zone = (bottom: number, top: number): Zone | null => {
      const mid = (bottom + top) / 2;
      return mid > 0 && ((top - bottom) / mid) * 100 >= this.minGapPct
        ? { bottom, top, mid }
        : null;
    };
    if (!b2) return { bull: null, bear: null };
    return {
      bull: bar.low > b2.high ? zone(b2.high, bar.low) : null,
      bear: bar.high < b2.low ? zone(bar.high, b2.low) : null,
    };
  }
  private mitigatesBull(bar: WorkerBar, z: Zone): boolean {
    if (this.mitigation === 'close') return bar.close <= z.bottom;
    if (this.mitigation === 'touch') return bar.low <= z.top;
    return bar.low <= z.bottom;
  }
  private mitigatesBear(bar: WorkerBar, z: Zone): boolean {
    if (this.mitigation === 'close') return bar.close >= z.top;
    if (this.mitigation === 'touch') return bar.high >= z.bottom;
    return bar.high >= z.top;
  }
  private static finiteBar(bar: WorkerBar): boolean {
    return fin(bar.high) && fin(bar.low) && fin(bar.close);
  }
  updateLive(bar: WorkerBar): number[] {
    const ok = Fvg.finiteBar(bar);
    const g = ok ? this.gaps(bar) : { bull: null, bear: null };
    const side = (gap: Zone | null, zones: Zone[], mitigates: (z: Zone) => boolean) => {
      if (gap) return gap.mid;
      for (let i = zones.length - 1; i >= 0; i -= 1) {
        if (!ok || !mitigates(zones[i])) return zones[i].mid;
      }
      return NaN;
    };
    return [
      side(g.bull, this.bull, (z) => this.mitigatesBull(bar, z)),
      side(g.bear, this.bear, (z) => this.mitigatesBear(bar, z)),
    ];
  }
  commit(bar: WorkerBar): number[] {
    let out = [NaN, NaN];
    if (Fvg.finiteBar(bar)) {
      const g = this.gaps(bar);
      this.bull = this.bull.filter((z) => !this.mitigatesBull(bar, z));
      this.bear = this.bear.filter((z) => !this.mitigatesBear(bar, z));
      if (g.bull) this.bull.push(g.bull);
      if (g.bear) this.bear.push(g.bear);
      if (this.bull.length > 256) this.bull.shift();
      if (this.bear.length > 256) this.bear.shift();
      const newest = (zones: Zone[]) => (zones.length ? zones[zones.length - 1].mid : NaN);
      out = [newest(this.bull), newest(this.bear)];
    }
    this.prev2 = this.prev1;
    this.prev1 = bar;
    return out;
  }
}

class Smc extends Stepped {
  readonly outputs = ['bull', 'bear'];
  private highs: number[] = [];
  private lows: number[] = [];
  private swingHigh = NaN;
  private swingLow = NaN;
  constructor(private readonly length: number) {
    super();
  }
  reset(): void {
    this.highs = [];
    this.lows = [];
    this.swingHigh = this.swingLow = NaN;
  }
  private swing(
    values: number[],
    current: number,
    above: (a: number, b: number) => boolean,
    atLeast: (a: number, b: number) => boolean,
  ): number {
    const n = this.length;
    const c = values[n];
    if (!fin(c) || !fin(current)) return NaN;
    for (let i = 0; i < n; i += 1) if (!fin(values[i]) || !atLeast(c, values[i])) return NaN;
    for (let i = n + 1; i < 2 * n; i += 1) if (!fin(values[i]) || !above(c, values[i])) return NaN;
    return above(c, current) ? c : NaN;
  }
  protected step(bar: WorkerBar): Step {
    let sh = this.swingHigh;
    let sl = this.swingLow;
    if (this.highs.length === 2 * this.length && fin(bar.high) && fin(bar.low)) {
      const h = this.swing(
        this.highs,
        bar.high,
        (a, b) => a > b,
        (a, b) => a >= b,
      );
      const l = this.swing(
        this.lows,
        bar.low,
        (a, b) => a < b,
        (a, b) => a <= b,
      );
      if (fin(h)) sh = h;
      if (fin(l)) sl = l;
    }
    return {
      out: [sh, sl],
      apply: () => {
        this.swingHigh = sh;
        this.swingLow = sl;
        this.highs.push(bar.high);
        this.lows.push(bar.low);
        if (this.highs.length > 2 * this.length) {
          this.highs.shift();
          this.lows.shift();
        }
      },
    };
  }
}

/** Builds the indicator of a kind, or null for a kind without outputs here. */
export function createIndicator(
  kind: string,
  params: IndicatorParams,
  ctx: IndicatorContext,
): Indicator | null {
  const p = params ?? {};
  const period = (key: string, fallback: number) => periodParam(p, key, fallback);
  const source = sourceParam(p);
  const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));
  switch (kind) {
    case 'SMA':
      return new Sma(period('period', 20), source);
    case 'EMA':
      return new EmaIndicator([period('period', 20)], source, ['value']);
    case 'WMA':
      return new Wma(period('period', 20), source);
    case 'BOLL':
      return new Boll(period('period', 20), clamp(numberParam(p, 'stdDev', 2), 0, 20), source);
    case 'VWAP':
      return new Vwap(dayKeyFor(ctx.market));
    case 'VOL':
      return new Vol(period('maPeriod', 20));
    case 'MACD':
      return new Macd(period('fast', 12), period('slow', 26), period('signal', 9), source);
    case 'RSI':
      return new Rsi(period('period', 14), source);
    case 'RS':
      return new Rs(
        normalizeBenchmark(p.benchmark),
        roundedParam(p, 'maPeriod', 20, 0, 2000),
        source,
        ctx.symbolId,
      );
    case 'KDJ':
      return new Kdj(period('period', 9), period('kSmooth', 3), period('dSmooth', 3));
    case 'ATR':
      return new Atr(period('period', 14));
    case 'OBV':
      return new Obv();
    case 'ADX':
      return new Adx(period('period', 14));
    case 'SUPERTREND':
      return new SuperTrend(period('period', 10), clamp(numberParam(p, 'multiplier', 3), 0.1, 20));
    case 'EMA_RIBBON':
      return new EmaIndicator(
        [period('fast', 8), period('mid1', 13), period('mid2', 21), period('slow', 55)],
        source,
        ['e1', 'e2', 'e3', 'e4'],
      );
    case 'SESSION_HL':
      return new SessionHl(dayKeyFor(ctx.market));
    case 'DONCHIAN':
      return new Donchian(period('period', 20));
    case 'FVG': {
      const m = typeof p.mitigation === 'string' ? p.mitigation.trim().toLowerCase() : 'fill';
      return new Fvg(
        clamp(numberParam(p, 'minGapPct', 0), 0, 10),
        ['fill', 'close', 'touch'].includes(m) ? m : 'fill',
      );
    }
    case 'SMC':
      return new Smc(roundedParam(p, 'swingLength', 5, 2, 50));
    default:
      return null;
  }
}
