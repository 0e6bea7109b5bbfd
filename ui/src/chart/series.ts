// Writes into the chart's data: bar loads, older pages, live bars with their indicator
// points, indicator snapshots, reported volumes, bridge studies and replay slices. Every
// value array stays aligned to the bar buffer.

import type { ColumnarBars } from '../packets/packets';
import { floorIn, type BufferBar, type ChartBarBuffer } from './buffer';
import type { ChartModel } from './model';
import { headOf, type ReplayData } from './replay';
import { ChartPriceScale, DEFAULT_BAR_SPACING, DEFAULT_RIGHT_OFFSET } from './scales';
import {
  ALL,
  DATA,
  GRID,
  LIVE,
  OVERLAY,
  plotOrder,
  revisionNewer,
  type BridgeStudy,
  type ChartIndicatorSpec,
  type HeldIndicator,
  type HeldSeries,
  type LiveUpdate,
} from './types';

type Points = Array<{ valueRef: string; value: number | null }>;

/**
 * Reported volumes as the core sends them: `[[time, volume], …]` pairs. A map or an object
 * keyed by time is read the same way.
 */
export type ReportedVolumes =
  ReadonlyArray<readonly [number, number]> | Record<string, number> | Map<number, number>;

/** The (time, volume) pairs of reported volumes in any of their forms; malformed ones dropped. */
export function reportedVolumeEntries(
  volumes: ReportedVolumes | null | undefined,
): Array<[number, number]> {
  if (!volumes) return [];
  const raw: Array<readonly unknown[]> = Array.isArray(volumes)
    ? volumes.filter((e): e is readonly unknown[] => Array.isArray(e))
    : volumes instanceof Map
      ? [...volumes]
      : Object.entries(volumes);
  const out: Array<[number, number]> = [];
  for (const [t, v] of raw) {
    const time = Number(t);
    const volume = Number(v);
    if (Number.isFinite(time) && Number.isFinite(volume)) out.push([time, volume]);
  }
  return out;
}

export class ChartData {
  private snapshotRevision = 0;
  private indicatorRevision = 0;
  private indicatorLoading = false;
  private pendingPoints = new Map<number, Points>();
  private bridgeStudies: BridgeStudy[] = [];
  private bridgeKey = '';
  /** When live bars arrived (the newest 64), for the feed's tick rate. */
  readonly tickTimes: number[] = [];

  constructor(private readonly m: ChartModel) {}

  get appliedIndicatorRevision(): number {
    return this.indicatorRevision;
  }

  setBars(bars: ColumnarBars, opts: { resetView?: boolean; marketRevision?: number }): void {
    const m = this.m;
    m.buffer.setBars(bars);
    m.buffer.reportedVolumes.clear();
    this.snapshotRevision = opts.marketRevision ?? bars.marketRevision ?? 0;
    for (const ind of m.indicators) for (const s of ind.series) s.values = m.sized(null);
    m.time.count = m.buffer.length;
    if (opts.resetView !== false) {
      m.time.barSpacing = DEFAULT_BAR_SPACING;
      m.time.rightOffset = DEFAULT_RIGHT_OFFSET;
      for (const p of m.panes) p.scale.auto = true;
    }
    m.time.clampOffset();
    m.invalidate(ALL);
  }

  clearBars(): void {
    const m = this.m;
    m.buffer.clear();
    m.bands = [];
    m.time.count = 0;
    m.crosshair.visible = false;
    m.invalidate(ALL);
  }

  /** Older bars in front; the view stays on the same bars. */
  prependBars(bars: ColumnarBars): number {
    const m = this.m;
    const n = m.buffer.prepend(bars);
    if (n === 0) return 0;
    for (const ind of m.indicators) {
      for (const s of ind.series) {
        const next = m.sized(null);
        next.set(s.values.subarray(0, m.buffer.length - n), n);
        s.values = next;
      }
    }
    m.time.count = m.buffer.length;
    if (m.crosshair.index >= 0) m.crosshair.index += n;
    m.invalidate(ALL);
    return n;
  }

  setReportedVolumes(volumes: ReportedVolumes | null | undefined): void {
    for (const [t, v] of reportedVolumeEntries(volumes)) this.m.buffer.reportedVolumes.set(t, v);
    // The read-out of the bar in view may now have a reported volume.
    this.m.invalidate(OVERLAY);
  }

  upsertBar(bar: BufferBar, update: LiveUpdate): boolean {
    const m = this.m;
    if (
      update.marketRevision !== undefined &&
      this.snapshotRevision !== 0 &&
      !revisionNewer(update.marketRevision, this.snapshotRevision, 30)
    ) {
      return false;
    }
    // The last bar again as it is, with nothing else: nothing to show.
    if (sameAsLast(m.buffer, bar) && !update.points?.length && update.reportedVolume == null)
      return true;
    const wasScrolledBack = m.time.rightOffset < -1.5;
    const r = m.buffer.upsert(bar);
    if (!r.applied) return false;
    if (update.reportedVolume != null)
      m.buffer.reportedVolumes.set(bar.time, update.reportedVolume);
    if (r.added) {
      for (const ind of m.indicators)
        for (const s of ind.series) {
          if (s.values.length < m.buffer.capacity) {
            const next = m.sized(null);
            next.set(s.values.subarray(0, r.index));
            s.values = next;
          }
          s.values[r.index] = NaN;
        }
      if (wasScrolledBack) m.time.rightOffset -= 1;
      this.extendBand(bar.time, update.sessionKind ?? null);
    }
    m.time.count = m.buffer.length;
    if (update.points?.length) {
      if (this.indicatorLoading) this.pendingPoints.set(bar.time, update.points);
      else this.applyPoints(r.index, update.points);
    }
    this.tickTimes.push(performance.now());
    if (this.tickTimes.length > 64) this.tickTimes.splice(0, this.tickTimes.length - 64);
    // A change of the last bar is drawn only where it changes what is shown.
    m.invalidate(r.added ? ALL : r.index === m.buffer.length - 1 ? LIVE : DATA | OVERLAY);
    return true;
  }

  private extendBand(time: number, kind: string | null): void {
    if (kind !== 'PRE' && kind !== 'POST' && kind !== 'OVERNIGHT') return;
    const m = this.m;
    const last = [...m.bands].reverse().find((b) => b.kind === kind);
    const prev = m.buffer.length >= 2 ? m.buffer.timestamps[m.buffer.length - 2] : NaN;
    if (last && last.endMs >= prev) last.endMs = time;
    else m.bands.push({ kind, startMs: time, endMs: time });
  }

  private applyPoints(index: number, points: Points): void {
    for (const p of points) {
      for (const ind of this.m.indicators)
        for (const s of ind.series) if (s.valueRef === p.valueRef) s.values[index] = p.value ?? NaN;
    }
  }

  setIndicators(list: ChartIndicatorSpec[], keepValues: boolean): void {
    const m = this.m;
    const old = new Map<string, Float64Array>();
    if (keepValues)
      for (const ind of m.indicators) for (const s of ind.series) old.set(s.valueRef, s.values);
    const oldScales = new Map(m.indicators.map((i) => [i.instanceId, i.ownScale]));
    m.indicators = list.map((ind) => {
      const series = ind.series.map((s) => ({
        ...s,
        values: old.get(s.valueRef) ?? m.sized(null),
      }));
      let ownScale: ChartPriceScale | null = null;
      if (ind.paneId === 'main' && ind.scaleBinding === 'OWN_SCALE') {
        ownScale = oldScales.get(ind.instanceId) ?? new ChartPriceScale();
        ownScale.margins = { top: 0.1, bottom: 0.1 };
      }
      const ordered = [...series].sort((x, y) => plotOrder(x.plot) - plotOrder(y.plot));
      return { ...ind, series, ordered, ownScale };
    });
    m.drawnList = [...m.indicators, ...m.bridge];
    m.rebuildPanes();
  }

  /** Marks an indicator snapshot as loading: live points are held until it arrives. */
  beginIndicatorSnapshot(): void {
    this.indicatorLoading = true;
    this.pendingPoints.clear();
  }

  applyIndicatorValues(
    series: Array<{ valueRef: string; values: ArrayLike<number> }>,
    marketRevision: number,
  ): void {
    const m = this.m;
    for (const col of series)
      for (const ind of m.indicators)
        for (const s of ind.series) if (s.valueRef === col.valueRef) s.values = m.sized(col.values);
    this.indicatorRevision = marketRevision;
    this.indicatorLoading = false;
    for (const [time, points] of this.pendingPoints) {
      const i = m.buffer.exactIndex(time);
      if (i >= 0) this.applyPoints(i, points);
    }
    this.pendingPoints.clear();
    m.invalidate(ALL);
  }

  setSessionBands(bands: ReadonlyArray<{ kind: string; startMs: number; endMs: number }>): void {
    this.m.bands = bands.map((b) => ({ ...b }));
    this.m.invalidate(GRID);
  }

  // ---- bridge studies

  setBridgeStudies(studies: BridgeStudy[]): void {
    this.bridgeStudies = studies;
    this.bridgeKey = '';
    this.syncBridge();
    this.m.rebuildPanes();
  }

  /** Places the studies' points on the bars: at the bar with the point's time or the last one before it. */
  syncBridge(): void {
    const m = this.m;
    const b = m.buffer;
    const key = `${b.historyRevision}|${b.length}|${b.capacity}`;
    if (key === this.bridgeKey) return;
    this.bridgeKey = key;
    m.bridge = this.bridgeStudies.map((st): HeldIndicator => {
      const series: HeldSeries[] = st.series.map((ser) => {
        const values = m.sized(null);
        for (const [t, v] of ser.points) {
          const i = floorIn(b.timestamps, b.length, t);
          if (i >= 0) values[i] = v;
        }
        return {
          outputKey: ser.key,
          valueRef: `bridge:${st.id}:${ser.key}`,
          plot: 'LINE',
          color: ser.color,
          lineWidth: ser.lineWidth,
          dash: ser.lineDash ?? undefined,
          label: ser.label,
          values,
        };
      });
      return {
        instanceId: `bridge:${st.id}`,
        kind: 'BRIDGE',
        paneId: st.placement === 'SUB_PANE' ? `bridge:${st.id}` : 'main',
        visible: true,
        series,
        ordered: series,
        ownScale: null,
      };
    });
    m.drawnList = [...m.indicators, ...m.bridge];
  }

  get hasBridgeStudies(): boolean {
    return this.bridgeStudies.length > 0;
  }

  // ---- replay

  /** A copy of the bars and indicator values, to replay from and restore afterwards. */
  exportReplay(): ReplayData {
    const b = this.m.buffer;
    const n = b.length;
    const copy = (a: Float64Array) => a.slice(0, n);
    const indicators: ReplayData['indicators'] = [];
    for (const ind of this.m.indicators)
      for (const s of ind.series) indicators.push({ valueRef: s.valueRef, values: copy(s.values) });
    return {
      bars: {
        count: n,
        timestamps: copy(b.timestamps),
        opens: copy(b.opens),
        highs: copy(b.highs),
        lows: copy(b.lows),
        closes: copy(b.closes),
        volumes: copy(b.volumes),
      },
      indicators,
    };
  }

  /** Shows the first `count` bars of `data` (and a partial bar after them), the newest in view. */
  showReplay(data: ReplayData, count: number, partial: BufferBar | null): void {
    const m = this.m;
    const n = Math.max(0, Math.min(count, data.bars.count));
    m.buffer.setBars(headOf(data.bars, n));
    if (partial) m.buffer.upsert(partial);
    const byRef = new Map(data.indicators.map((x) => [x.valueRef, x.values]));
    for (const ind of m.indicators)
      for (const s of ind.series) {
        const values = byRef.get(s.valueRef);
        s.values = m.sized(values ? values.subarray(0, n) : null);
      }
    m.time.count = m.buffer.length;
    m.time.rightOffset = DEFAULT_RIGHT_OFFSET;
    m.time.clampOffset();
    m.invalidate(ALL);
  }
}

const same = (a: number, b: number) => a === b || (a !== a && b !== b);

/** Whether `bar` is the buffer's last bar with the same values. */
function sameAsLast(b: ChartBarBuffer, bar: BufferBar): boolean {
  const i = b.length - 1;
  return (
    i >= 0 &&
    b.timestamps[i] === bar.time &&
    same(b.opens[i], bar.open) &&
    same(b.highs[i], bar.high) &&
    same(b.lows[i], bar.low) &&
    same(b.closes[i], bar.close) &&
    same(b.volumes[i], bar.volume)
  );
}
