// The chart engine alone on a blank page, for the benchmarks and the engine's own
// browser cases: the engine module built as a script that sets `window.KXChart`, and
// page helpers that make synthetic bars and an engine with four EMA lines over them.

import { fileURLToPath } from 'node:url';
import { build } from 'vite';

let code = null;

/** The engine module as one script (built once per run). */
export async function engineScript() {
  if (code) return code;
  const entry = fileURLToPath(new URL('../src/chart/engine.ts', import.meta.url));
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    define: { __NUVOR_ENGINE_HANDLE__: 'true' },
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: ['iife'], name: 'KXChart', fileName: () => 'chart.js' },
    },
  });
  code = (Array.isArray(out) ? out[0] : out).output[0].code;
  return code;
}

// Runs in the page: `window.kxBars(n)` gives seeded random-walk minute bars,
// `window.kxChart(host, n, opts)` an engine over them with four EMA lines.
function pageHelpers() {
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
  window.kxBars = bars;
  window.kxEma = ema;
  window.kxChart = (host, n, opts = {}) => {
    const e = new window.KXChart.ChartEngine(host, opts);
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
    e.applyIndicatorValues(periods.map((p) => ({ valueRef: `ema${p}`, values: ema(b.closes, p) })));
    return e;
  };
}

/** A page of `context` with the engine and the helpers loaded, and `hosts` (id → css) in it. */
export async function enginePage(context, hosts) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const divs = Object.entries(hosts)
    .map(([id, css]) => `<div id="${id}" style="position:absolute;${css}"></div>`)
    .join('');
  await page.setContent(`<!doctype html><body style="margin:0">${divs}</body>`);
  await page.addScriptTag({ content: await engineScript() });
  await page.addScriptTag({ content: `(${pageHelpers.toString()})();` });
  page.errors = errors;
  return page;
}
