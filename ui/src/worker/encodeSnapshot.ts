// The KXI1 writer of the fallback worker: the same packet that the core sends.

import { HOST_LITTLE_ENDIAN } from '../packets/packets';

export interface SnapshotSeries {
  specHash: string;
  outputKey: string;
  valueRef: string;
  values: ArrayLike<number>;
}

export function encodeIndicatorSnapshot(
  barCount: number,
  series: readonly SnapshotSeries[],
  marketRevision: number,
): ArrayBuffer {
  if (
    !Number.isInteger(barCount) ||
    barCount < 0 ||
    barCount > 0xffffffff ||
    series.length > 0xffffffff
  ) {
    throw new Error(`KXI1 dimensions out of u32 range: bars=${barCount}, series=${series.length}`);
  }
  const meta = new TextEncoder().encode(
    JSON.stringify(
      series.map((s) => ({ specHash: s.specHash, outputKey: s.outputKey, valueRef: s.valueRef })),
    ),
  );
  if (meta.length > 0xffffffff) throw new Error(`KXI1 metadata exceeds u32 length: ${meta.length}`);
  const start = Math.ceil((24 + meta.length) / 8) * 8;
  const buffer = new ArrayBuffer(start + series.length * barCount * 8);
  const view = new DataView(buffer);
  new Uint8Array(buffer).set([0x4b, 0x58, 0x49, 0x31]);
  view.setUint32(4, 1, true);
  view.setUint32(8, barCount, true);
  view.setUint32(12, series.length, true);
  view.setUint32(16, meta.length, true);
  view.setUint32(20, marketRevision >>> 0, true);
  new Uint8Array(buffer).set(meta, 24);
  series.forEach((s, i) => {
    const base = start + i * barCount * 8;
    const n = Math.min(barCount, s.values.length);
    if (HOST_LITTLE_ENDIAN) {
      const column = new Float64Array(buffer, base, barCount);
      if (s.values instanceof Float64Array) column.set(s.values.subarray(0, n));
      else for (let k = 0; k < n; k += 1) column[k] = s.values[k];
      column.fill(NaN, n);
    } else {
      for (let k = 0; k < barCount; k += 1)
        view.setFloat64(base + k * 8, k < n ? s.values[k] : NaN, true);
    }
  });
  return buffer;
}
