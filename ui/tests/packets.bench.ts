// Decoding a 50,000-bar KXB1 packet: views over the buffer, beside a plain
// DataView loop that reads the same bytes into columns.

import { bench, describe } from 'vitest';
import { decodeColumnarBars, encodeColumnarBars } from '../src/packets/packets';
import { simulateFirstPage } from '../src/preview/simulation';

const COUNT = 50_000;
const packet = new Uint8Array(
  encodeColumnarBars(simulateFirstPage('CRYPTO:BINANCE:BTCUSDT', 60_000, COUNT, Date.now())),
);
let sink = 0;

describe(`KXB1 decode, ${COUNT} bars (${packet.byteLength} bytes)`, () => {
  bench('decodeColumnarBars (views)', () => {
    const bars = decodeColumnarBars(packet);
    sink += bars.closes[COUNT - 1];
  });

  bench('DataView loop into six columns (baseline)', () => {
    const view = new DataView(packet.buffer, packet.byteOffset, packet.byteLength);
    const count = view.getUint32(8, true);
    const columns = Array.from({ length: 6 }, () => new Float64Array(count));
    for (let c = 0; c < 6; c += 1) {
      const column = columns[c];
      const base = 16 + c * count * 8;
      for (let i = 0; i < count; i += 1) column[i] = view.getFloat64(base + i * 8, true);
    }
    sink += columns[4][count - 1];
  });
});

export { sink };
