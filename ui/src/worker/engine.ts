// The fallback worker's state: one chart session per key with its bars, its
// indicator runners and a revision. Kept apart from the message loop so that
// it can be driven directly.

import { indicatorSpecHash, indicatorValueRef } from '../packets/indicatorIdentity';
import type { ColumnarBars } from '../packets/packets';
import type { IndicatorLivePoint, IndicatorSpecRequest } from '../core/types';
import { createIndicator, type Indicator, type WorkerBar } from './indicators';
import { encodeIndicatorSnapshot, type SnapshotSeries } from './encodeSnapshot';

const NO_TIME = Number.NEGATIVE_INFINITY;

export class Runner {
  private lastCommitted = NO_TIME;
  private pending: WorkerBar | null = null;

  constructor(
    readonly specHash: string,
    private readonly indicator: Indicator,
  ) {}

  get outputKeys(): readonly string[] {
    return this.indicator.outputs;
  }

  /** Fills one column per output; the newest bar stays open (update-live). */
  initialise(bars: readonly WorkerBar[]): Float64Array[] {
    const n = bars.length;
    this.indicator.reset();
    this.pending = null;
    this.lastCommitted = NO_TIME;
    const columns = this.indicator.outputs.map(() => new Float64Array(n).fill(NaN));
    const store = (i: number, out: number[]) => out.forEach((v, k) => (columns[k][i] = v));
    for (let i = 0; i < n - 1; i += 1) store(i, this.indicator.commit(bars[i]));
    if (n >= 2) this.lastCommitted = bars[n - 2].time;
    if (n >= 1) {
      store(n - 1, this.indicator.updateLive(bars[n - 1]));
      this.pending = bars[n - 1];
    }
    return columns;
  }

  tick(bar: WorkerBar, closed: boolean): number[] | null {
    if (bar.time <= this.lastCommitted) return null;
    if (this.pending) {
      if (bar.time < this.pending.time) return null;
      if (bar.time > this.pending.time) {
        this.indicator.commit(this.pending);
        this.lastCommitted = this.pending.time;
        this.pending = null;
      }
    }
    if (closed) {
      this.pending = null;
      this.lastCommitted = bar.time;
      return this.indicator.commit(bar);
    }
    this.pending = bar;
    return this.indicator.updateLive(bar);
  }
}

interface Session {
  symbolId: string;
  market: string;
  bars: WorkerBar[];
  runners: Runner[];
  revision: number;
  sealed: boolean;
}

export interface TickResult {
  marketRevision: number;
  requiresResync: boolean;
  points: IndicatorLivePoint[];
}

function barsFromColumns(c: ColumnarBars): WorkerBar[] {
  const out: WorkerBar[] = new Array(c.count);
  for (let i = 0; i < c.count; i += 1) {
    out[i] = {
      time: c.timestamps[i],
      open: c.opens[i],
      high: c.highs[i],
      low: c.lows[i],
      close: c.closes[i],
      volume: c.volumes[i],
    };
  }
  return out;
}

const sameValues = (a: WorkerBar, b: WorkerBar) =>
  a.open === b.open &&
  a.high === b.high &&
  a.low === b.low &&
  a.close === b.close &&
  a.volume === b.volume;

export class FallbackEngine {
  private readonly sessions = new Map<string, Session>();

  setBars(sessionKey: string, symbolId: string, market: string, bars: ColumnarBars): void {
    this.sessions.set(sessionKey, {
      symbolId,
      market,
      bars: barsFromColumns(bars),
      runners: [],
      revision: 0,
      sealed: false,
    });
  }

  close(sessionKey: string): void {
    this.sessions.delete(sessionKey);
  }

  compute(sessionKey: string, specs: readonly IndicatorSpecRequest[]): ArrayBuffer {
    const session = this.sessions.get(sessionKey);
    const bars = session?.bars ?? [];
    const ctx = { symbolId: session?.symbolId ?? '', market: session?.market ?? 'CRYPTO' };
    const seen = new Set<string>();
    const runners: Runner[] = [];
    const series: SnapshotSeries[] = [];
    for (const spec of specs) {
      const hash = indicatorSpecHash(spec.kind, spec.params);
      if (hash === null || seen.has(hash)) continue;
      seen.add(hash);
      const indicator = createIndicator(spec.kind, spec.params, ctx);
      if (!indicator) continue;
      const runner = new Runner(hash, indicator);
      const columns = runner.initialise(bars);
      runners.push(runner);
      runner.outputKeys.forEach((key, k) =>
        series.push({
          specHash: hash,
          outputKey: key,
          valueRef: indicatorValueRef(hash, key),
          values: columns[k],
        }),
      );
    }
    if (session) session.runners = runners;
    return encodeIndicatorSnapshot(bars.length, series, session?.revision ?? 0);
  }

  tick(sessionKey: string, bar: WorkerBar, isClosed: boolean): TickResult {
    const session = this.sessions.get(sessionKey);
    if (!session) return { marketRevision: 0, requiresResync: false, points: [] };
    const bars = session.bars;
    const last = bars.length ? bars[bars.length - 1] : null;
    const older = last !== null && bar.time < last.time;
    const sameTime = last !== null && bar.time === last.time;
    const identicalSealed = session.sealed && sameTime && sameValues(bar, last as WorkerBar);
    const revisedSealed = session.sealed && sameTime && !identicalSealed;

    if (older) {
      let i = bars.length - 1;
      while (i >= 0 && bars[i].time > bar.time) i -= 1;
      if (i >= 0 && bars[i].time === bar.time) bars[i] = bar;
      else bars.splice(i + 1, 0, bar);
    } else if (sameTime) {
      bars[bars.length - 1] = bar;
    } else {
      bars.push(bar);
    }
    session.revision = (session.revision + 1) >>> 0;
    if (!older) session.sealed = isClosed || (session.sealed && sameTime);

    const points: IndicatorLivePoint[] = [];
    for (const runner of session.runners) {
      if (older || revisedSealed) runner.initialise(bars);
      if (older || identicalSealed) continue;
      const outputs = runner.tick(bar, session.sealed);
      if (!outputs) continue;
      runner.outputKeys.forEach((key, k) => {
        const v = outputs[k];
        points.push({
          specHash: runner.specHash,
          outputKey: key,
          valueRef: indicatorValueRef(runner.specHash, key),
          value: Number.isFinite(v) ? v : null,
        });
      });
    }
    return { marketRevision: session.revision, requiresResync: older, points };
  }
}
