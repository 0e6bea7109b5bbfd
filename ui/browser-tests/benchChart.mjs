// Chart engine frame times in Chromium, from the engine's own frame statistics:
// 1440×900 with 5,000 bars and four indicator lines while panning, the same view
// idle, and 50,000 bars zoomed fully out; a 2×2 layout of such charts (720×450 each,
// compact as in a multi-pane workspace, and with four canvases each) while all four
// pan. Beside them the baseline: a frame that only clears and fills the same four
// canvases. Prints the figures; asserts nothing.

import { launchBrowser } from './harness.mjs';
import { enginePage } from './enginePage.mjs';

const browser = await launchBrowser();
try {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    deviceScaleFactor: 1,
  });
  const quadCss = (x, y) => `left:${x}px;top:${y}px;width:720px;height:450px`;
  const page = await enginePage(context, {
    host: 'left:0;top:0;width:1440px;height:900px',
    q0: quadCss(0, 0),
    q1: quadCss(720, 0),
    q2: quadCss(0, 450),
    q3: quadCss(720, 450),
  });
  const result = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const setup = (n) => {
      const host = document.getElementById('host');
      host.innerHTML = '';
      return window.kxChart(host, n);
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
    // 2×2: four engines pan in the same display frames. A callback queued before their
    // frames and the one after them time the whole display frame's chart work.
    const quadRun = async (compact) => {
      const es = [0, 1, 2, 3].map((k) => {
        const host = document.getElementById(`q${k}`);
        host.innerHTML = '';
        return window.kxChart(host, 5000, { compact });
      });
      for (let i = 0; i < 10; i += 1) await frame();
      for (const q of es) q.resetStats();
      const totals = [];
      for (let i = 0; i < 120; i += 1) {
        let t0 = 0;
        requestAnimationFrame(() => (t0 = performance.now()));
        for (const q of es) {
          q.time.pan(i % 60 < 30 ? 6 : -6);
          q.invalidate(15);
        }
        await frame();
        totals.push(performance.now() - t0);
      }
      totals.sort((a, b) => a - b);
      const stats = es.map((q) => q.stats());
      for (let i = 0; i < 5; i += 1) await frame();
      for (const q of es) q.resetStats();
      await new Promise((r) => setTimeout(r, 2000));
      const idleFrames = es.reduce((a, q) => a + q.stats().frames, 0);
      const attached = [...document.querySelectorAll('[id^="q"] canvas')];
      const canvases = attached.length;
      const canvasMiB = attached.reduce((a, c) => a + c.width * c.height * 4, 0) / 2 ** 20;
      for (const q of es) q.destroy();
      return {
        total: {
          median: totals[totals.length >> 1],
          p99: totals[Math.ceil(totals.length * 0.99) - 1],
        },
        paneMedian: Math.max(...stats.map((x) => x.median)),
        paneP99: Math.max(...stats.map((x) => x.p99)),
        frames: stats[0].frames,
        idleFrames,
        canvases,
        canvasMiB,
      };
    };
    results.quadCompact = await quadRun(true);
    results.quadLayers = await quadRun(false);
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
  const quad = (name, q) =>
    console.log(
      `  2×2 of 5,000 bars + 4 lines, ${name} (${q.canvases} canvases, ` +
        `${q.canvasMiB.toFixed(1)} MiB of pixels while idle), all panning: ` +
        `${q.frames} frames; one pane median ${f(q.paneMedian)}, p99 ${f(q.paneP99)} (worst of four); ` +
        `four panes per display frame median ${f(q.total.median)}, p99 ${f(q.total.p99)} ` +
        `(${ratio(q.total.p99, result.pan5k.p99)} the single pane's p99); idle 2 s: ${q.idleFrames} frames`,
    );
  quad('compact', result.quadCompact);
  quad('four layers each', result.quadLayers);
} finally {
  await browser.close();
}
