// Chart engine frame times in Chromium, from the engine's own frame statistics:
// 1440×900 with 5,000 bars and four indicator lines while panning, the same view
// idle, and 50,000 bars zoomed fully out. Beside them the baseline: a frame that
// only clears and fills the same four canvases. Prints the figures; asserts nothing.

import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchBrowser } from './harness.mjs';

const entry = fileURLToPath(new URL('../src/chart/engine.ts', import.meta.url));
const out = await build({
  configFile: false,
  logLevel: 'silent',
  build: {
    write: false,
    minify: false,
    lib: { entry, formats: ['iife'], name: 'KXChart', fileName: () => 'chart.js' },
  },
});
const code = (Array.isArray(out) ? out[0] : out).output[0].code;

const browser = await launchBrowser();
try {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    deviceScaleFactor: 1,
  });
  const page = await context.newPage();
  await page.setContent(
    '<!doctype html><body style="margin:0"><div id="host" style="position:relative;width:1440px;height:900px"></div></body>',
  );
  await page.addScriptTag({ content: code });
  const result = await page.evaluate(async () => {
    const { ChartEngine } = window.KXChart;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const bars = (n) => {
      const cols = ['timestamps', 'opens', 'highs', 'lows', 'closes', 'volumes'].map(
        () => new Float64Array(n),
      );
      let p = 100;
      let seed = 7;
      const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296 - 0.5;
      for (let i = 0; i < n; i += 1) {
        const o = p;
        p = Math.max(1, p + rand() * 2);
        cols[0][i] = 1_700_000_000_000 + i * 60_000;
        cols[1][i] = o;
        cols[2][i] = Math.max(o, p) + Math.abs(rand());
        cols[3][i] = Math.min(o, p) - Math.abs(rand());
        cols[4][i] = p;
        cols[5][i] = 100 + Math.abs(rand()) * 1000;
      }
      const [timestamps, opens, highs, lows, closes, volumes] = cols;
      return { count: n, timestamps, opens, highs, lows, closes, volumes };
    };
    const ema = (closes, period) => {
      const out = new Float64Array(closes.length);
      const k = 2 / (period + 1);
      let v = closes[0];
      for (let i = 0; i < closes.length; i += 1) out[i] = v = i === 0 ? v : v + k * (closes[i] - v);
      return out;
    };
    const setup = (n) => {
      const host = document.getElementById('host');
      host.innerHTML = '';
      const e = new ChartEngine(host);
      const b = bars(n);
      e.setBars(b);
      const periods = [10, 20, 50, 100];
      e.setIndicators(
        periods.map((p) => ({
          instanceId: `ema${p}`,
          kind: 'EMA',
          paneId: 'main',
          visible: true,
          series: [
            {
              outputKey: 'value',
              valueRef: `ema${p}`,
              plot: 'LINE',
              color: '#38bdf8',
              lineWidth: 1.5,
            },
          ],
        })),
      );
      e.applyIndicatorValues(
        periods.map((p) => ({ valueRef: `ema${p}`, values: ema(b.closes, p) })),
      );
      return e;
    };
    const run = async (e, frames, step) => {
      for (let i = 0; i < 10; i += 1) await frame();
      e.resetStats();
      const layers = [0, 0, 0, 0];
      for (let i = 0; i < frames; i += 1) {
        step?.(i);
        await frame();
        e.stats().layers.forEach((ms, k) => (layers[k] += ms / frames));
      }
      return { ...e.stats(), layers };
    };
    const results = {};
    let e = setup(5000);
    results.pan5k = await run(e, 120, (i) => {
      e.time.pan(i % 60 < 30 ? 6 : -6);
      e.invalidate(15);
    });
    await run(e, 5);
    e.resetStats();
    await new Promise((r) => setTimeout(r, 2000));
    results.idleFrames = e.stats().frames;
    e.destroy();
    e = setup(50000);
    e.time.barSpacing = 0.5;
    e.time.rightOffset = 0;
    e.time.clampOffset();
    results.zoomedOut50k = await run(e, 120, (i) => {
      e.time.pan(i % 60 < 30 ? 3 : -3);
      e.invalidate(15);
    });
    results.visibleBars50k = Math.round(e.time.barsInView());
    e.destroy();
    // Baseline: clear and fill four 1440×900 canvases per frame.
    const host = document.getElementById('host');
    host.innerHTML = '';
    const ctxs = [0, 1, 2, 3].map(() => {
      const c = document.createElement('canvas');
      c.width = 1440;
      c.height = 900;
      host.appendChild(c);
      return c.getContext('2d');
    });
    const times = [];
    for (let i = 0; i < 120; i += 1) {
      const t = performance.now();
      for (const ctx of ctxs) {
        ctx.clearRect(0, 0, 1440, 900);
        ctx.fillStyle = '#0b0e14';
        ctx.fillRect(0, 0, 1440, 900);
      }
      times.push(performance.now() - t);
      await frame();
    }
    times.sort((a, b) => a - b);
    results.baseline = {
      p99: times[Math.ceil(times.length * 0.99) - 1],
      median: times[times.length >> 1],
    };
    return results;
  });
  const f = (x) => `${x.toFixed(3)} ms`;
  const b = result.baseline;
  console.log(`Chart engine frames, 1440×900, Chromium ${browser.version()}`);
  console.log(`  baseline (clear + fill 4 canvases): median ${f(b.median)}, p99 ${f(b.p99)}`);
  // The timer is coarse (0.1 ms): a baseline that reads 0 has no ratio.
  const ratio = (x, base) => (base > 0 ? `${(x / base).toFixed(1)}x` : '—');
  const row = (name, s) =>
    console.log(
      `  ${name}: ${s.frames} frames, median ${f(s.median)} (${ratio(s.median, b.median)} baseline), ` +
        `p99 ${f(s.p99)} (${ratio(s.p99, b.p99)} baseline); layers grid/data/drawings/overlay ` +
        s.layers.map((x) => x.toFixed(2)).join('/'),
    );
  row('5,000 bars + 4 lines, panning', result.pan5k);
  console.log(`  5,000 bars idle for 2 s: ${result.idleFrames} frames drawn`);
  row(
    `50,000 bars zoomed out (${result.visibleBars50k} bars in view), panning`,
    result.zoomedOut50k,
  );
} finally {
  await browser.close();
}
