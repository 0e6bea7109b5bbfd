// The chart engine with the drawing engine on a blank page, for the drawing cases and the
// drawing benchmarks: `window.kxDrawChart(host, n)` gives an engine over n synthetic minute
// bars with a drawing manager attached as its plug-in; the manager's writes are recorded.

import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { enginePage } from './enginePage.mjs';

let code = null;

async function drawingScript() {
  if (code) return code;
  const src = (p) => fileURLToPath(new URL(`../src/chart/${p}`, import.meta.url));
  const entry = join(mkdtempSync(join(tmpdir(), 'kx-draw-')), 'entry.ts');
  writeFileSync(
    entry,
    [
      `export { DrawingManager } from ${JSON.stringify(src('drawings/manager.ts'))};`,
      `export { DrawingPlugin } from ${JSON.stringify(src('drawings/plugin.ts'))};`,
      `export { KINDS } from ${JSON.stringify(src('drawings/kinds.ts'))};`,
      `export { DRAWING_KINDS } from ${JSON.stringify(src('drawings/model.ts'))};`,
      `export { hitTest } from ${JSON.stringify(src('drawings/hit.ts'))};`,
    ].join('\n'),
  );
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    define: { __NUVOR_ENGINE_HANDLE__: 'true' },
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: ['iife'], name: 'KXDraw', fileName: () => 'draw.js' },
    },
  });
  code = (Array.isArray(out) ? out[0] : out).output[0].code;
  return code;
}

function drawHelpers() {
  window.kxDrawChart = (host, n, opts = {}) => {
    const e = window.kxChart(host, n, opts);
    const persisted = [];
    const m = new window.KXDraw.DrawingManager({ persist: (a) => persisted.push(a) });
    m.setContext('CRYPTO:BINANCE:BTCUSDT', opts.timeframe ?? '1m', 1);
    const p = new window.KXDraw.DrawingPlugin(m, {
      buffer: () => e.buffer,
      scaleMode: () => 'LINEAR',
    });
    e.addPlugin(p);
    p.bindElement(host);
    return { e, m, p, persisted };
  };
}

/** A page with the engine, the drawing engine and the helpers, and `hosts` (id → css) in it. */
export async function drawingsPage(context, hosts) {
  const page = await enginePage(context, hosts);
  const consoleErrors = [];
  page.on('console', (msg) => msg.type() === 'error' && consoleErrors.push(msg.text()));
  await page.addScriptTag({ content: await drawingScript() });
  await page.addScriptTag({ content: `(${drawHelpers.toString()})();` });
  page.consoleErrors = consoleErrors;
  return page;
}
