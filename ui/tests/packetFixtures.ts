// Small builders of binary packets for the decoder tests.

export function kxb1(count: number, flags = 1, extra = 0, magic = 'KXB1', version = 1): Uint8Array {
  const bytes = new Uint8Array(16 + 48 * count + extra);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < 4; i += 1) bytes[i] = magic.charCodeAt(i);
  view.setUint32(4, version, true);
  view.setUint32(8, count, true);
  view.setUint32(12, flags, true);
  for (let col = 0; col < 6; col += 1) {
    for (let k = 0; k < count; k += 1)
      view.setFloat64(16 + (col * count + k) * 8, col * 1000 + k, true);
  }
  return bytes;
}

export interface Kxi1Options {
  barCount: number;
  meta: unknown;
  metaText?: string;
  seriesCount?: number;
  marketRevision?: number;
  trim?: number;
  magic?: string;
  version?: number;
}

export function kxi1(o: Kxi1Options): Uint8Array {
  const metaBytes = new TextEncoder().encode(o.metaText ?? JSON.stringify(o.meta));
  const seriesCount = o.seriesCount ?? (Array.isArray(o.meta) ? o.meta.length : 0);
  const start = Math.ceil((24 + metaBytes.length) / 8) * 8;
  const total = start + seriesCount * o.barCount * 8 - (o.trim ?? 0);
  const bytes = new Uint8Array(total);
  const view = new DataView(bytes.buffer);
  const magic = o.magic ?? 'KXI1';
  for (let i = 0; i < 4; i += 1) bytes[i] = magic.charCodeAt(i);
  view.setUint32(4, o.version ?? 1, true);
  view.setUint32(8, o.barCount, true);
  view.setUint32(12, seriesCount, true);
  view.setUint32(16, metaBytes.length, true);
  view.setUint32(20, o.marketRevision ?? 0, true);
  bytes.set(metaBytes, 24);
  for (let s = 0; s < seriesCount; s += 1) {
    for (let k = 0; k < o.barCount; k += 1) {
      const at = start + (s * o.barCount + k) * 8;
      if (at + 8 <= total) view.setFloat64(at, s * 100 + k + 0.5, true);
    }
  }
  return bytes;
}

export function entry(specHash: string, outputKey: string) {
  return { specHash, outputKey, valueRef: `indicator:${specHash}:${outputKey}` };
}

export function kxp1(o: {
  bars: Uint8Array;
  indicator?: Uint8Array;
  meta?: string;
  flags?: number;
  before?: bigint;
  reason?: number;
  lengthSkew?: number;
}): Uint8Array {
  const indicator = o.indicator ?? new Uint8Array(0);
  const meta = new TextEncoder().encode(o.meta ?? '');
  const total = 32 + o.bars.length + indicator.length + meta.length;
  const bytes = new Uint8Array(total);
  const view = new DataView(bytes.buffer);
  bytes.set([0x4b, 0x58, 0x50, 0x31]);
  view.setUint32(4, o.bars.length + (o.lengthSkew ?? 0), true);
  view.setUint32(8, indicator.length, true);
  view.setUint32(12, o.flags ?? 0, true);
  view.setBigInt64(16, o.before ?? 0n, true);
  view.setUint32(24, meta.length, true);
  view.setUint32(28, o.reason ?? 0, true);
  bytes.set(o.bars, 32);
  bytes.set(indicator, 32 + o.bars.length);
  bytes.set(meta, 32 + o.bars.length + indicator.length);
  return bytes;
}

export function kxc1(items: Uint8Array[], trailing = 0, countOverride?: number): Uint8Array {
  const total = 8 + items.reduce((n, it) => n + 8 + it.length, 0) + trailing;
  const bytes = new Uint8Array(total);
  const view = new DataView(bytes.buffer);
  bytes.set([0x4b, 0x58, 0x43, 0x31]);
  view.setUint32(4, countOverride ?? items.length, true);
  let at = 8;
  for (const it of items) {
    view.setBigUint64(at, BigInt(it.length), true);
    bytes.set(it, at + 8);
    at += 8 + it.length;
  }
  return bytes;
}
