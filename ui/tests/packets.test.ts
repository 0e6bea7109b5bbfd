import { describe, expect, it } from 'vitest';
import {
  decodeChartPage,
  decodeColumnarBars,
  decodeIndicatorPage,
  decodeIndicatorSnapshot,
  encodeColumnarBars,
} from '../src/packets/packets';
import { entry, kxb1, kxc1, kxi1, kxp1 } from './packetFixtures';

function errorOf(fn: () => unknown): string {
  try {
    fn();
  } catch (e) {
    return (e as Error).message;
  }
  return 'no error';
}

describe('KXB1 decoding', () => {
  it('fails with each error text in the order the checks run', () => {
    const cases: Array<[Uint8Array, string]> = [
      [new Uint8Array(15), 'KXB1 payload too short: 15 bytes'],
      [kxb1(0, 1, 0, 'KXB2'), 'Invalid KXB1 magic header'],
      [kxb1(0, 1, 0, 'KXB1', 2), 'Unsupported KXB1 version: 2'],
      [kxb1(2, 1, 1), 'KXB1 length mismatch: got 113, expected 112'],
      [kxb1(2).subarray(0, 111), 'KXB1 length mismatch: got 111, expected 112'],
    ];
    expect(cases.map(([b]) => errorOf(() => decodeColumnarBars(b)))).toEqual(
      cases.map((c) => c[1]),
    );
  });

  it('decodes 16 bytes with count 0 into six empty columns', () => {
    const bars = decodeColumnarBars(kxb1(0));
    expect(bars.count).toBe(0);
    for (const col of [
      bars.timestamps,
      bars.opens,
      bars.highs,
      bars.lows,
      bars.closes,
      bars.volumes,
    ]) {
      expect(col).toHaveLength(0);
    }
  });

  it('reads the market revision only when flags bit 1 is set', () => {
    expect(decodeColumnarBars(kxb1(1, 3 + 4 * 17)).marketRevision).toBe(17);
    expect(decodeColumnarBars(kxb1(1, 1)).marketRevision).toBeUndefined();
    expect(decodeColumnarBars(kxb1(1, 2 + 4 * 0xfffffff)).marketRevision).toBe(0xfffffff);
  });

  it('gives column views on the packet buffer without copying', () => {
    const packet = kxb1(3);
    const bars = decodeColumnarBars(packet);
    expect(bars.closes.buffer).toBe(packet.buffer);
    expect(Array.from(bars.timestamps)).toEqual([0, 1, 2]);
    expect(Array.from(bars.volumes)).toEqual([5000, 5001, 5002]);
    packet[16 + 4 * 3 * 8 + 7] ^= 0x01; // flip a byte of the first close
    expect(bars.closes[0]).not.toBe(4000);
  });

  it('copies a misaligned view first so that the columns stay readable', () => {
    const packet = kxb1(2);
    const host = new Uint8Array(packet.length + 3);
    host.set(packet, 3);
    const bars = decodeColumnarBars(host.subarray(3));
    expect(bars.closes.buffer).not.toBe(host.buffer);
    expect(Array.from(bars.closes)).toEqual([4000, 4001]);
  });

  it('round-trips bars through the encoder, with and without a revision', () => {
    const list = [
      { time: 60000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10 },
      { time: 120000, open: 1.5, high: 3, low: 1, close: 2.5, volume: NaN },
    ];
    const fromList = decodeColumnarBars(encodeColumnarBars(list));
    expect(fromList.marketRevision).toBeUndefined();
    expect(Array.from(fromList.highs)).toEqual([2, 3]);
    expect(Number.isNaN(fromList.volumes[1])).toBe(true);
    const fromColumns = decodeColumnarBars(encodeColumnarBars({ ...fromList, marketRevision: 9 }));
    expect(fromColumns.marketRevision).toBe(9);
    expect(Array.from(fromColumns.timestamps)).toEqual([60000, 120000]);
  });
});

describe('KXI1 decoding', () => {
  const two = [entry('sma_20_close', 'value'), entry('boll_20_2_close', 'upper')];

  it('fails with each error text in the order the checks run', () => {
    const cases: Array<[Uint8Array, string]> = [
      [new Uint8Array(23), 'KXI1 payload too short: 23 bytes'],
      [kxi1({ barCount: 0, meta: [], magic: 'KXB1' }), 'Invalid KXI1 magic header'],
      [kxi1({ barCount: 0, meta: [], version: 3 }), 'Unsupported KXI1 version: 3'],
      [
        (() => {
          const b = kxi1({ barCount: 0, meta: [] });
          new DataView(b.buffer).setUint32(16, 100, true);
          return b;
        })(),
        'KXI1 metadata exceeds payload length: 124 > 32',
      ],
      [kxi1({ barCount: 2, meta: two, trim: 1 }), 'KXI1 length mismatch: got 247, expected 248'],
      [
        kxi1({ barCount: 1, meta: [two[0]], seriesCount: 2 }),
        'KXI1 metadata count mismatch: expected 2, got 1',
      ],
      [
        kxi1({ barCount: 1, meta: { a: 1 }, seriesCount: 1 }),
        'KXI1 metadata count mismatch: expected 1, got non-array',
      ],
      [
        kxi1({ barCount: 1, meta: [two[0], { specHash: 'x', outputKey: 1, valueRef: 'y' }] }),
        'KXI1 metadata entry 1 is malformed',
      ],
      [kxi1({ barCount: 1, meta: [null] }), 'KXI1 metadata entry 0 is malformed'],
    ];
    expect(cases.map(([b]) => errorOf(() => decodeIndicatorSnapshot(b)))).toEqual(
      cases.map((c) => c[1]),
    );
  });

  it('passes a JSON syntax error through with the reader message', () => {
    const bad = kxi1({ barCount: 0, meta: [], metaText: '[{', seriesCount: 0 });
    let message = '';
    try {
      JSON.parse('[{');
    } catch (e) {
      message = (e as Error).message;
    }
    expect(errorOf(() => decodeIndicatorSnapshot(bad))).toBe(message);
  });

  it('puts the first column at the next multiple of 8 after the metadata', () => {
    // A 5-byte metadata text: the columns start at byte 32, not 29.
    const packet = kxi1({ barCount: 2, meta: [], metaText: '[   ]', seriesCount: 0 });
    expect(packet.length).toBe(32);
    const withSeries = kxi1({ barCount: 2, meta: [entry('obv', 'value')] });
    const decoded = decodeIndicatorSnapshot(withSeries);
    expect(decoded.series[0].values.byteOffset % 8).toBe(0);
    expect(Array.from(decoded.series[0].values)).toEqual([0.5, 1.5]);
    expect(decoded.series[0].values.buffer).toBe(withSeries.buffer);
  });

  it('yields every series with its identity, values and the revision', () => {
    const decoded = decodeIndicatorSnapshot(kxi1({ barCount: 3, meta: two, marketRevision: 42 }));
    expect(decoded.barCount).toBe(3);
    expect(decoded.marketRevision).toBe(42);
    expect(decoded.series.map((s) => [s.specHash, s.outputKey, s.valueRef])).toEqual(
      two.map((e) => [e.specHash, e.outputKey, e.valueRef]),
    );
    expect(Array.from(decoded.series[1].values)).toEqual([100.5, 101.5, 102.5]);
  });
});

describe('KXP1 and KXC1 decoding', () => {
  const indicator = kxi1({ barCount: 2, meta: [entry('sma_20_close', 'value')] });

  it('decodes a page with its bars, indicator block, flags and metadata', () => {
    const block = kxc1([indicator]);
    const page = decodeChartPage(
      kxp1({
        bars: kxb1(2),
        indicator: block,
        meta: '{"cursor":5}',
        flags: 3,
        before: -5n,
        reason: 7,
      }),
    );
    expect(page.bars.count).toBe(2);
    expect(page.prefix).toBe(true);
    expect(page.compressedIndicators).toBe(true);
    expect(page.before).toBe(-5);
    expect(page.reason).toBe(7);
    expect(page.meta).toEqual({ cursor: 5 });
    expect(Array.from(page.indicatorPayload)).toEqual(Array.from(block));
    const noMeta = decodeChartPage(kxp1({ bars: kxb1(0), before: 1700000000000n }));
    expect(noMeta.meta).toBeNull();
    expect(noMeta.prefix).toBe(false);
    expect(noMeta.before).toBe(1700000000000);
  });

  it('fails with each chart page error text', () => {
    const wrongMagic = kxp1({ bars: kxb1(0) });
    wrongMagic[3] = 0x32;
    const cases: Array<[Uint8Array, string]> = [
      [new Uint8Array(31), 'Invalid chart page'],
      [wrongMagic, 'Invalid chart page'],
      [kxp1({ bars: kxb1(1), lengthSkew: 1 }), 'Incomplete chart page'],
      [kxp1({ bars: kxb1(1, 1, 0, 'KXB1', 5) }), 'Unsupported KXB1 version: 5'],
    ];
    expect(cases.map(([b]) => errorOf(() => decodeChartPage(b)))).toEqual(cases.map((c) => c[1]));
  });

  it('decodes an indicator page item by item, even when items are misaligned', () => {
    const odd = kxi1({ barCount: 1, meta: [entry('x', 'yy')] });
    const items = decodeIndicatorPage(kxc1([odd, indicator]));
    expect(items).toHaveLength(2);
    expect(Array.from(items[1].series[0].values)).toEqual([0.5, 1.5]);
    expect(decodeIndicatorPage(new Uint8Array(0))).toEqual([]);
  });

  it('fails with each indicator page error text', () => {
    const shortHeader = kxc1([indicator]).subarray(0, 12);
    const shortItem = kxc1([indicator]).subarray(0, 20);
    const cases: Array<[Uint8Array, string]> = [
      [new Uint8Array(7), 'Invalid indicator page'],
      [new Uint8Array(8), 'Invalid indicator page'],
      [shortHeader, 'Incomplete indicator header'],
      [shortItem, 'Incomplete indicator column'],
      [kxc1([indicator], 1), 'Invalid indicator column length'],
      [kxc1([indicator], 0, 2), 'Incomplete indicator header'],
    ];
    expect(cases.map(([b]) => errorOf(() => decodeIndicatorPage(b)))).toEqual(
      cases.map((c) => c[1]),
    );
  });
});
