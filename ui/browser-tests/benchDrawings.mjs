// Drawing engine frame times in Chromium, from the engine's own frame statistics, 1440×900:
// 500 drawings of mixed families over 5,000 bars while panning, beside the same chart
// without drawings in the same run; zoomed out with all 500 in view; and the hit test of
// one pointer move over the 500 beside the same move with none. Prints the figures.

import { launchBrowser } from './harness.mjs';
import { mixedDrawingsPage } from './mixedDrawings.mjs';

const browser = await launchBrowser();
try {
  const { page } = await mixedDrawingsPage(browser);
  console.log(`Drawing engine, 1440×900, 5,000 bars, Chromium ${browser.version()}`);
  // BENCH_ROUNDS=n measures n times in a row (each round beside its own baseline)
  const rounds = Math.max(1, Number(process.env.BENCH_ROUNDS) || 1);
  for (let round = 1; round <= rounds; round += 1) {
    if (rounds > 1) console.log(`round ${round} of ${rounds}`);
    const result = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const setup = (withDrawings, spread) => {
        const host = document.getElementById('host');
        host.innerHTML = '';
        const c = window.kxDrawChart(host, 5000);
        if (withDrawings) window.addMixedDrawings(c, 500, spread, window.MIXED_KINDS);
        return c;
      };
      const run = async (e, frames, step) => {
        for (let i = 0; i < 10; i += 1) await frame();
        e.resetStats();
        for (let i = 0; i < frames; i += 1) {
          step?.(i);
          await frame();
        }
        return e.stats();
      };
      /** Times the drawing layer's placement and painting per frame (median, p99, max). */
      const instrument = (cc) => {
        const times = { placed: [], draw: [] };
        const origDraw = cc.p.draw.bind(cc.p);
        cc.p.draw = (ctx) => {
          const t0 = performance.now();
          cc.p.placed();
          const t1 = performance.now();
          origDraw(ctx);
          times.placed.push(t1 - t0);
          times.draw.push(performance.now() - t1);
        };
        const q = (a) => {
          a.sort((x, y) => x - y);
          return [a[a.length >> 1], a[Math.ceil(a.length * 0.99) - 1], a[a.length - 1]].map(
            (x) => +x.toFixed(2),
          );
        };
        return () => ({ placed: q(times.placed), draw: q(times.draw) });
      };
      const pan = (e) => (i) => {
        e.time.pan(i % 60 < 30 ? 6 : -6);
        e.invalidate(15);
      };
      const results = {};
      let c = setup(false);
      results.panBase = await run(c.e, 240, pan(c.e));
      c.e.destroy();
      c = setup(true, 2500);
      let done = instrument(c);
      results.pan500 = await run(c.e, 240, pan(c.e));
      results.split = done();
      c.e.destroy();
      // zoomed out: every drawing in view
      c = setup(true, 2500);
      c.e.time.barSpacing = 0.5;
      c.e.time.rightOffset = 0;
      c.e.time.clampOffset();
      done = instrument(c);
      results.zoomed500 = await run(c.e, 240, (i) => {
        c.e.time.pan(i % 60 < 30 ? 2 : -2);
        c.e.invalidate(15);
      });
      results.zoomedSplit = done();
      results.inView = c.p.placed().length;
      // the hit test of one pointer move (placement already made for the frame)
      const moves = async (cc) => {
        await frame();
        cc.p.placed();
        const f = cc.p.frame();
        const times = [];
        let seed = 3;
        const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296;
        for (let k = 0; k < 2000; k++) {
          const x = f.plot.left + rand() * (f.plot.right - f.plot.left);
          const y = f.plot.top + rand() * (f.plot.bottom - f.plot.top);
          const t = performance.now();
          window.KXDraw.hitTest(cc.p.placed(), { x, y }, null, true);
          times.push(performance.now() - t);
        }
        times.sort((a, b) => a - b);
        return { median: times[times.length >> 1], p99: times[Math.ceil(times.length * 0.99) - 1] };
      };
      results.hit500 = await moves(c);
      c.e.destroy();
      c = setup(false);
      results.hitBase = await moves(c);
      c.e.destroy();
      return results;
    });
    const f = (x) => `${x.toFixed(3)} ms`;
    const row = (name, s) =>
      console.log(`  ${name}: ${s.frames} frames, median ${f(s.median)}, p99 ${f(s.p99)}`);
    row('panning without drawings (baseline)', result.panBase);
    row('panning with 500 drawings', result.pan500);
    console.log('    drawing layer split (median/p99/max):', JSON.stringify(result.split));
    console.log(
      `    p99 above baseline: ${f(result.pan500.p99 - result.panBase.p99)} (target ≤ 8 ms, ≤ 1.5 ms above)`,
    );
    row(`zoomed out, ${result.inView} drawings in view`, result.zoomed500);
    console.log('    drawing layer split (median/p99/max):', JSON.stringify(result.zoomedSplit));
    console.log('    target p99 ≤ 16 ms');
    console.log(
      `  hit test of one move, no drawings: median ${f(result.hitBase.median)}, p99 ${f(result.hitBase.p99)}`,
    );
    console.log(
      `  hit test of one move, 500 drawings: median ${f(result.hit500.median)}, p99 ${f(result.hit500.p99)} (target p99 ≤ 0.3 ms)`,
    );
  }
  if (page.errors.length) console.log('  page errors:', page.errors);
} finally {
  await browser.close();
}
