import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  decodeChartPage,
  decodeColumnarBars,
  decodeIndicatorPage,
  decodeIndicatorSnapshot,
  encodeColumnarBars,
  type BarRecord,
} from '../src/packets/packets';

// The packets the core's encoder tests write; both sides are held to these bytes.
const golden = (name: string) =>
  new Uint8Array(readFileSync(new URL(`../../testdata/packets/${name}`, import.meta.url)));

const BARS: BarRecord[] = [
  { time: -1, open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 10.0 },
  { time: 1700000000000, open: 100.25, high: 101.5, low: 99.75, close: 100.5, volume: 12345.5 },
  { time: 1700000060000, open: 100.5, high: 100.5, low: 100.5, close: 100.5, volume: NaN },
];

const rows = (bars: ReturnType<typeof decodeColumnarBars>) =>
  Array.from({ length: bars.count }, (_, i) => ({
    time: bars.timestamps[i],
    open: bars.opens[i],
    high: bars.highs[i],
    low: bars.lows[i],
    close: bars.closes[i],
    volume: bars.volumes[i],
  }));

describe('golden packets of the core', () => {
  it('decodes the KXB1 blocks with and without a market revision', () => {
    expect(decodeColumnarBars(golden('bars_empty.bin')).count).toBe(0);
    const plain = decodeColumnarBars(golden('bars_columnar.bin'));
    expect(rows(plain)).toEqual(BARS);
    expect(plain.marketRevision).toBeUndefined();
    expect(decodeColumnarBars(golden('bars_snapshot_rev5.bin')).marketRevision).toBe(5);
    expect(decodeColumnarBars(golden('bars_snapshot_rev2p30.bin')).marketRevision).toBe(0);
  });

  it('encodes bars to the same bytes as the core', () => {
    expect(new Uint8Array(encodeColumnarBars(BARS))).toEqual(golden('bars_columnar.bin'));
    const columns = decodeColumnarBars(golden('bars_columnar.bin'));
    expect(new Uint8Array(encodeColumnarBars({ ...columns, marketRevision: 5 }))).toEqual(
      golden('bars_snapshot_rev5.bin'),
    );
    expect(new Uint8Array(encodeColumnarBars({ ...columns, marketRevision: 2 ** 30 }))).toEqual(
      golden('bars_snapshot_rev2p30.bin'),
    );
    expect(new Uint8Array(encodeColumnarBars([]))).toEqual(golden('bars_empty.bin'));
  });

  it('decodes the chart reply the core sent for a Yahoo daily load', () => {
    const bars = decodeColumnarBars(golden('chart_yahoo_daily.bin'));
    const day = 86_400_000;
    expect(rows(bars)).toEqual(
      [0, 1, 2, 3, 4].map((k) => ({
        time: 1717421400000 + k * day,
        open: 103 + k,
        high: 104 + k,
        low: 102 + k,
        close: 103 + k,
        volume: 3000 + 1000 * k,
      })),
    );
    expect(bars.marketRevision).toBeUndefined();
  });

  it('decodes the KXI1 snapshots and the KXC1 bundles', () => {
    const sma = decodeIndicatorSnapshot(golden('indicator_sma.bin'));
    expect(sma.barCount).toBe(2);
    expect(sma.marketRevision).toBe(0);
    expect(sma.series.map((s) => [s.specHash, s.outputKey, Array.from(s.values)])).toEqual([
      ['sma-close-2', 'value', [100.375, 100.5]],
    ]);
    const ema = decodeIndicatorSnapshot(golden('indicator_ema.bin'));
    expect(Array.from(ema.series[0].values)).toEqual([NaN, 100.4375]);
    expect(decodeIndicatorPage(golden('bundle_empty.bin'))).toEqual([]);
    const two = decodeIndicatorPage(golden('bundle_two.bin'));
    expect(two.map((s) => s.series[0].specHash)).toEqual(['sma-close-2', 'ema-close-3']);
  });

  it('decodes the KXP1 pages with their bars, bundle and metadata', () => {
    const empty = decodeChartPage(golden('page_empty.bin'));
    expect([
      empty.bars.count,
      empty.indicatorPayload.length,
      empty.prefix,
      empty.before,
      empty.reason,
      empty.meta,
    ]).toEqual([0, 0, true, 0, 1, null]);
    const page = decodeChartPage(golden('page_prefix.bin'));
    expect(rows(page.bars)).toEqual(BARS.slice(1));
    expect(page.prefix).toBe(true);
    expect(page.compressedIndicators).toBe(false);
    expect(page.before).toBe(1700000120000);
    expect(page.reason).toBe(0);
    expect(decodeIndicatorPage(page.indicatorPayload).map((s) => s.series[0].specHash)).toEqual([
      'sma-close-2',
      'ema-close-3',
    ]);
    expect(page.meta).toMatchObject({ providerId: 'yahoo', fromCache: true, cacheNotice: null });
  });
});
