// Decoders of the binary packets that carry bars and indicator columns from the
// core, and the bar encoder that the browser preview uses. On a little-endian
// host the decoded columns are Float64Array views on the packet's own buffer.

export const HOST_LITTLE_ENDIAN: boolean = (() => {
  const probe = new Uint16Array([255]);
  return new Uint8Array(probe.buffer)[0] === 255;
})();

export interface ColumnarBars {
  marketRevision?: number;
  count: number;
  timestamps: Float64Array;
  opens: Float64Array;
  highs: Float64Array;
  lows: Float64Array;
  closes: Float64Array;
  volumes: Float64Array;
}

export interface IndicatorSeries {
  specHash: string;
  outputKey: string;
  valueRef: string;
  values: Float64Array;
}

export interface IndicatorSnapshot {
  barCount: number;
  marketRevision: number;
  series: IndicatorSeries[];
}

export interface ChartPage {
  bars: ColumnarBars;
  indicatorPayload: Uint8Array;
  compressedIndicators: boolean;
  prefix: boolean;
  before: number;
  reason: number;
  meta: unknown;
}

export interface BarRecord {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

type Bytes = ArrayBuffer | Uint8Array;

const utf8 = new TextDecoder();

/** A byte view whose start is 8-aligned within its buffer (copies only when it is not). */
function aligned(input: Bytes): Uint8Array {
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (input.byteOffset % 8 === 0) return input;
  return input.slice();
}

function hasMagic(bytes: Uint8Array, magic: string): boolean {
  return (
    bytes[0] === magic.charCodeAt(0) &&
    bytes[1] === magic.charCodeAt(1) &&
    bytes[2] === magic.charCodeAt(2) &&
    bytes[3] === magic.charCodeAt(3)
  );
}

function dataView(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

/** The checks shared by the versioned packets: minimum length, magic, version 1. */
function versionedHeader(input: Bytes, magic: string, minLength: number) {
  const bytes = aligned(input);
  const total = bytes.byteLength;
  if (total < minLength) throw new Error(`${magic} payload too short: ${total} bytes`);
  if (!hasMagic(bytes, magic)) throw new Error(`Invalid ${magic} magic header`);
  const view = dataView(bytes);
  const version = view.getUint32(4, true);
  if (version !== 1) throw new Error(`Unsupported ${magic} version: ${version}`);
  return { bytes, view, total };
}

/** `count` float64 values at `offset` of an 8-aligned byte view. */
function float64Column(bytes: Uint8Array, offset: number, count: number): Float64Array {
  if (HOST_LITTLE_ENDIAN) return new Float64Array(bytes.buffer, bytes.byteOffset + offset, count);
  const view = dataView(bytes);
  const out = new Float64Array(count);
  for (let i = 0; i < count; i += 1) out[i] = view.getFloat64(offset + i * 8, true);
  return out;
}

export function decodeColumnarBars(input: Bytes): ColumnarBars {
  const { bytes, view, total } = versionedHeader(input, 'KXB1', 16);
  const count = view.getUint32(8, true);
  const flags = view.getUint32(12, true);
  const expected = 16 + 48 * count;
  if (total !== expected)
    throw new Error(`KXB1 length mismatch: got ${total}, expected ${expected}`);
  const column = (i: number) => float64Column(bytes, 16 + i * count * 8, count);
  const bars: ColumnarBars = {
    count,
    timestamps: column(0),
    opens: column(1),
    highs: column(2),
    lows: column(3),
    closes: column(4),
    volumes: column(5),
  };
  if (flags & 2) bars.marketRevision = flags >>> 2;
  return bars;
}

export interface BarColumns {
  timestamps: ArrayLike<number>;
  opens: ArrayLike<number>;
  highs: ArrayLike<number>;
  lows: ArrayLike<number>;
  closes: ArrayLike<number>;
  volumes: ArrayLike<number>;
  count?: number;
  marketRevision?: number;
}

export function encodeColumnarBars(input: readonly BarRecord[] | BarColumns): ArrayBuffer {
  let columns: ArrayLike<number>[];
  let count: number;
  let flags = 1;
  if (Array.isArray(input)) {
    const bars = input as readonly BarRecord[];
    count = bars.length;
    columns = [
      bars.map((b) => b.time),
      bars.map((b) => b.open),
      bars.map((b) => b.high),
      bars.map((b) => b.low),
      bars.map((b) => b.close),
      bars.map((b) => b.volume),
    ];
  } else {
    const c = input as BarColumns;
    count = c.count ?? c.timestamps.length;
    columns = [c.timestamps, c.opens, c.highs, c.lows, c.closes, c.volumes];
    if (c.marketRevision !== undefined) flags = (1 + 2 + 4 * c.marketRevision) >>> 0;
  }
  const buffer = new ArrayBuffer(16 + 48 * count);
  const view = new DataView(buffer);
  view.setUint8(0, 0x4b);
  view.setUint8(1, 0x58);
  view.setUint8(2, 0x42);
  view.setUint8(3, 0x31);
  view.setUint32(4, 1, true);
  view.setUint32(8, count, true);
  view.setUint32(12, flags, true);
  columns.forEach((col, i) => {
    const base = 16 + i * count * 8;
    if (HOST_LITTLE_ENDIAN) {
      const target = new Float64Array(buffer, base, count);
      if (col instanceof Float64Array && col.length === count) target.set(col);
      else for (let k = 0; k < count; k += 1) target[k] = Number(col[k]);
    } else {
      for (let k = 0; k < count; k += 1) view.setFloat64(base + k * 8, Number(col[k]), true);
    }
  });
  return buffer;
}

export function decodeIndicatorSnapshot(input: Bytes): IndicatorSnapshot {
  const { bytes, view, total } = versionedHeader(input, 'KXI1', 24);
  const barCount = view.getUint32(8, true);
  const seriesCount = view.getUint32(12, true);
  const metaLength = view.getUint32(16, true);
  const marketRevision = view.getUint32(20, true);
  const metaEnd = 24 + metaLength;
  if (metaEnd > total)
    throw new Error(`KXI1 metadata exceeds payload length: ${metaEnd} > ${total}`);
  const dataStart = Math.ceil(metaEnd / 8) * 8;
  const expected = dataStart + seriesCount * barCount * 8;
  if (total !== expected)
    throw new Error(`KXI1 length mismatch: got ${total}, expected ${expected}`);
  const meta: unknown = JSON.parse(utf8.decode(bytes.subarray(24, metaEnd)));
  if (!Array.isArray(meta) || meta.length !== seriesCount) {
    const got = Array.isArray(meta) ? String(meta.length) : 'non-array';
    throw new Error(`KXI1 metadata count mismatch: expected ${seriesCount}, got ${got}`);
  }
  const series = meta.map((entry: unknown, i): IndicatorSeries => {
    const e = entry as Record<string, unknown> | null;
    if (
      typeof e !== 'object' ||
      e === null ||
      Array.isArray(e) ||
      typeof e.specHash !== 'string' ||
      typeof e.outputKey !== 'string' ||
      typeof e.valueRef !== 'string'
    ) {
      throw new Error(`KXI1 metadata entry ${i} is malformed`);
    }
    return {
      specHash: e.specHash,
      outputKey: e.outputKey,
      valueRef: e.valueRef,
      values: float64Column(bytes, dataStart + i * barCount * 8, barCount),
    };
  });
  return { barCount, marketRevision, series };
}

export function decodeChartPage(input: Bytes): ChartPage {
  const bytes = aligned(input);
  const total = bytes.byteLength;
  if (total < 32 || !hasMagic(bytes, 'KXP1')) throw new Error('Invalid chart page');
  const view = dataView(bytes);
  const barsLength = view.getUint32(4, true);
  const indicatorLength = view.getUint32(8, true);
  const flags = view.getUint32(12, true);
  const before = Number(view.getBigInt64(16, true));
  const metaLength = view.getUint32(24, true);
  const reason = view.getUint32(28, true);
  if (32 + barsLength + indicatorLength + metaLength !== total)
    throw new Error('Incomplete chart page');
  const bars = decodeColumnarBars(bytes.subarray(32, 32 + barsLength));
  const indicatorStart = 32 + barsLength;
  const indicatorPayload = bytes.subarray(indicatorStart, indicatorStart + indicatorLength);
  const meta =
    metaLength === 0
      ? null
      : (JSON.parse(utf8.decode(bytes.subarray(total - metaLength))) as unknown);
  return {
    bars,
    indicatorPayload,
    compressedIndicators: (flags & 2) !== 0,
    prefix: (flags & 1) !== 0,
    before,
    reason,
    meta,
  };
}

export function decodeIndicatorPage(input: Bytes): IndicatorSnapshot[] {
  const bytes = input instanceof ArrayBuffer ? new Uint8Array(input) : input;
  const total = bytes.byteLength;
  if (total === 0) return [];
  if (total < 8 || !hasMagic(bytes, 'KXC1')) throw new Error('Invalid indicator page');
  const view = dataView(bytes);
  const itemCount = view.getUint32(4, true);
  const items: IndicatorSnapshot[] = [];
  let offset = 8;
  for (let i = 0; i < itemCount; i += 1) {
    if (total - offset < 8) throw new Error('Incomplete indicator header');
    const length = view.getBigUint64(offset, true);
    offset += 8;
    if (length > BigInt(total - offset)) throw new Error('Incomplete indicator column');
    const n = Number(length);
    items.push(decodeIndicatorSnapshot(bytes.subarray(offset, offset + n)));
    offset += n;
  }
  if (offset !== total) throw new Error('Invalid indicator column length');
  return items;
}
