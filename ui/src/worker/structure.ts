// Market structure of the fallback worker: fair-value gaps and swing structure (SMC).

import { Stepped, fin, type Indicator, type Step, type WorkerBar } from './indicatorKit';

export interface Zone {
  bottom: number;
  top: number;
  mid: number;
}

export class Fvg implements Indicator {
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

export class Smc extends Stepped {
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
