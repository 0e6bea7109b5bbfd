// Memory allocated per pan frame by the drawing layer, in Chromium, 1440×900: 500 drawings of
// mixed families over 5,000 bars, beside the same chart without drawings in the same run. The
// sampling heap profiler counts every allocation (also those a young-generation GC took back).

import { launchBrowser } from './harness.mjs';
import { mixedDrawingsPage } from './mixedDrawings.mjs';

const FRAMES = 240;
const browser = await launchBrowser();
try {
  const { context, page } = await mixedDrawingsPage(browser);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  console.log(`Drawing layer allocation per pan frame, 1440×900, 5,000 bars`);
  const rounds = Math.max(1, Number(process.env.BENCH_ROUNDS) || 1);
  const measure = async (withDrawings) => {
    await page.evaluate(async (w) => {
      const host = document.getElementById('host');
      host.innerHTML = '';
      window.benchChart?.e.destroy();
      const c = window.kxDrawChart(host, 5000);
      if (w) window.addMixedDrawings(c, 500, 2500, window.MIXED_KINDS);
      window.benchChart = c;
      for (let i = 0; i < 10; i += 1) await new Promise((r) => requestAnimationFrame(r));
    }, withDrawings);
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.startSampling', {
      samplingInterval: 256,
      includeObjectsCollectedByMajorGC: true,
      includeObjectsCollectedByMinorGC: true,
    });
    await page.evaluate(async (frames) => {
      const e = window.benchChart.e;
      for (let i = 0; i < frames; i += 1) {
        e.time.pan(i % 60 < 30 ? 6 : -6);
        e.invalidate(15);
        await new Promise((r) => requestAnimationFrame(r));
      }
    }, FRAMES);
    const { profile } = await cdp.send('HeapProfiler.stopSampling');
    let bytes = 0;
    for (const s of profile.samples) bytes += s.size;
    return bytes / FRAMES / 1024;
  };
  for (let round = 1; round <= rounds; round += 1) {
    const base = await measure(false);
    const with500 = await measure(true);
    console.log(
      `  round ${round}: without drawings ${base.toFixed(1)} KB/frame, with 500 ${with500.toFixed(1)} KB/frame, drawing layer ${(with500 - base).toFixed(1)} KB/frame`,
    );
  }
  if (page.errors?.length) console.log('  page errors:', page.errors);
} finally {
  await browser.close();
}
