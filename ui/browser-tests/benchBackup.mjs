// The backup dialog's own work in Chromium on a workspace of 5,000 drawings, 300 journal entries
// and 50 plans: the export (carried preferences, indented text, counts) and the import of the
// chosen file (reading it, the version check, counts), beside JSON.parse plus JSON.stringify of
// the same payload in the same page. Prints the medians of BENCH_ROUNDS rounds (default 3).

import { fileURLToPath } from 'node:url';
import { launchBrowser } from './harness.mjs';
import { harnessBundle, openHarnessPage } from './harnessPage.mjs';

const ENTRY = fileURLToPath(new URL('../src/testing/backupBench.ts', import.meta.url));
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);

const browser = await launchBrowser();
const bundle = await harnessBundle(ENTRY, 'backupBench');
const page = await openHarnessPage(browser, bundle, {
  init: () =>
    localStorage.setItem(
      'nuvor.workspace.tabs.v1',
      JSON.stringify({ activeTabId: 'tab-1', tabs: [{ id: 'tab-1', payloadJson: '{}' }] }),
    ),
});
for (let round = 0; round < ROUNDS; round += 1) {
  const r = await page.evaluate(async () => {
    const drawing = (i) => ({
      id: `d-${i}`,
      symbolId: 'US:NASDAQ:AAPL',
      kind: 'TrendLine',
      anchors: [
        { utcMs: 1717421400000 + i * 60000, price: 187.25 + i / 100 },
        { utcMs: 1717680600000 + i * 60000, price: 194.5 - i / 100 },
      ],
      scaleMode: 'LINEAR',
      visibleTimeframes: [],
      style: { color: '#38bdf8', lineWidth: 1, text: `note ${i}` },
      locked: false,
      hidden: false,
      revision: 2,
    });
    const payload = {
      version: 1,
      exportedAtMs: Date.now(),
      secretsExcluded: true,
      watchlists: [
        { id: 'wl', name: 'W', sortOrder: 0, symbols: ['US:NASDAQ:AAPL'], updatedAtMs: 0 },
      ],
      drawings: Array.from({ length: 5000 }, (_, i) => drawing(i)),
      journalEntries: Array.from({ length: 300 }, (_, i) => ({
        id: `j-${i}`,
        symbol: 'US:NASDAQ:AAPL',
        side: 'LONG',
        legs: Array.from({ length: 4 }, (_, k) => ({ price: 100 + k, qty: 1, atMs: i * 1000 + k })),
        notes: 'x'.repeat(200),
      })),
      plans: Array.from({ length: 50 }, (_, i) => ({
        id: `p-${i}`,
        planJson: JSON.stringify({ i, rules: 'y'.repeat(400) }),
      })),
      indicatorTemplates: [],
      customIndicators: [],
      drawingTemplates: [],
      workspaceLayouts: [],
    };
    const time = (f, n = 9) => {
      const t = [];
      for (let k = 0; k < n; k += 1) {
        const t0 = performance.now();
        f();
        t.push(performance.now() - t0);
      }
      return t.sort((a, b) => a - b)[n >> 1];
    };
    const text = JSON.stringify(payload);
    const baseline = time(() => JSON.parse(JSON.stringify(payload)));
    const exportMs = time(() => window.__backupBench.exportWork(payload));
    const file = new File([window.__backupBench.exportWork(payload)], 'b.json');
    const imports = [];
    for (let k = 0; k < 9; k += 1) {
      const t0 = performance.now();
      await window.__backupBench.importWork(file);
      imports.push(performance.now() - t0);
    }
    const importMs = imports.sort((a, b) => a - b)[4];
    return { bytes: text.length, baseline, exportMs, importMs };
  });
  const ratio = (r.exportMs + r.importMs) / r.baseline;
  console.log(
    `backup round ${round + 1}: ${(r.bytes / 1048576).toFixed(1)} MiB; JSON.parse+stringify ${r.baseline.toFixed(1)} ms; ` +
      `dialog export ${r.exportMs.toFixed(1)} ms + import ${r.importMs.toFixed(1)} ms = ${ratio.toFixed(2)}×`,
  );
}
await page.context().close();
await browser.close();
