// Decoding a 50,000-bar KXB1 packet in Chromium: the interface's decoder
// (views over the buffer) beside a plain DataView loop over the same bytes.
// Prints the figures; it asserts nothing.

import { readFileSync } from 'node:fs';
import ts from 'typescript';
import { launchBrowser } from './harness.mjs';

const source = readFileSync(new URL('../src/packets/packets.ts', import.meta.url), 'utf8');
const module = ts.transpileModule(source, {
  compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
}).outputText;

const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent('<!doctype html><title>bench</title>');
  await page.addScriptTag({
    type: 'module',
    content: `${module}\nwindow.__packets = { decodeColumnarBars, encodeColumnarBars };`,
  });
  await page.waitForFunction(() => window.__packets !== undefined);
  const result = await page.evaluate(() => {
    const { decodeColumnarBars, encodeColumnarBars } = window.__packets;
    const count = 50_000;
    const bars = Array.from({ length: count }, (_, i) => ({
      time: 1_700_000_000_000 + i * 60_000,
      open: 100 + i,
      high: 101 + i,
      low: 99 + i,
      close: 100.5 + i,
      volume: 1000 + i,
    }));
    const packet = new Uint8Array(encodeColumnarBars(bars));
    let sink = 0;
    const time = (fn, rounds) => {
      const samples = [];
      for (let r = 0; r < rounds; r += 1) {
        const t0 = performance.now();
        for (let k = 0; k < 100; k += 1) sink += fn();
        samples.push((performance.now() - t0) / 100);
      }
      samples.sort((a, b) => a - b);
      return { median: samples[samples.length >> 1], min: samples[0] };
    };
    const views = time(() => decodeColumnarBars(packet).closes[count - 1], 50);
    const loop = time(() => {
      const view = new DataView(packet.buffer, packet.byteOffset, packet.byteLength);
      const n = view.getUint32(8, true);
      const columns = [0, 1, 2, 3, 4, 5].map(() => new Float64Array(n));
      for (let c = 0; c < 6; c += 1) {
        const base = 16 + c * n * 8;
        const column = columns[c];
        for (let i = 0; i < n; i += 1) column[i] = view.getFloat64(base + i * 8, true);
      }
      return columns[4][n - 1];
    }, 10);
    return { bytes: packet.byteLength, views, loop, sink };
  });
  const ms = (x) => `${x.toFixed(5)} ms`;
  console.log(`KXB1, 50000 bars, ${result.bytes} bytes, Chromium ${browser.version()}`);
  console.log(
    `  decodeColumnarBars (views): median ${ms(result.views.median)}, min ${ms(result.views.min)}`,
  );
  console.log(
    `  DataView loop (baseline):   median ${ms(result.loop.median)}, min ${ms(result.loop.min)}`,
  );
  console.log(`  ratio (median): ${(result.loop.median / result.views.median).toFixed(0)}x`);
} finally {
  await browser.close();
}
