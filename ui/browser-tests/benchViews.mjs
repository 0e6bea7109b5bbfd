// The structure overlays and the watchlist's row repaint in Chromium. FVG and SMC over 50,000
// random-walk bars beside a plain loop reading the same high, low and close columns, and over
// 5,000 bars (a live tick's recomputation); then a 200-row group fed 200 quotes a second for
// 10 s, the time of each frame's row repaint beside an animation frame that does nothing.
// SMC is timed as the chart computes and reads it (each computation handed the previous result,
// whose columns it reuses; the chart reads the columns and blocks), apart with columns of its
// own each time, and apart with its swings and breaks made into records; FVG also with a minimum
// gap no gap reaches, which reads every bar.
// Prints the figures; asserts nothing.

import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchBrowser } from './harness.mjs';

async function script(path, name) {
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      lib: {
        entry: fileURLToPath(new URL(path, import.meta.url)),
        formats: ['iife'],
        name,
        fileName: () => `${name}.js`,
      },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

const structure = await script('../src/chart/structure.ts', 'KXStructure');
const quotes = await script('../src/pane/watchlistQuotes.ts', 'KXQuotes');

const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent('<!doctype html><title>bench</title><div id="rows"></div>');
  await page.addScriptTag({ content: structure });
  await page.addScriptTag({ content: quotes });

  const s = await page.evaluate(() => {
    const { computeFvg, computeSmc } = window.KXStructure;
    const bars = (n) => {
      const highs = new Float64Array(n);
      const lows = new Float64Array(n);
      const closes = new Float64Array(n);
      let p = 100;
      let seed = 7;
      const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296 - 0.5;
      for (let i = 0; i < n; i += 1) {
        const o = p;
        p = Math.max(1, p + rand() * 2);
        highs[i] = Math.max(o, p) + Math.abs(rand());
        lows[i] = Math.min(o, p) - Math.abs(rand());
        closes[i] = p;
      }
      return { length: n, highs, lows, closes };
    };
    let sink = 0;
    // A round calls `fn` for at least 20 ms (the page's clock is coarse): its time per call.
    const round = (fn) => {
      let calls = 0;
      const t0 = performance.now();
      let t1 = t0;
      while (t1 - t0 < 20) {
        sink += fn();
        calls += 1;
        t1 = performance.now();
      }
      return (t1 - t0) / calls;
    };
    // The functions take turns, a round each, so that each meets the machine as the others do;
    // the median round of each.
    const time = (fns, rounds) => {
      for (let k = 0; k < 5; k += 1) for (const fn of Object.values(fns)) sink += fn();
      const samples = Object.fromEntries(Object.keys(fns).map((k) => [k, []]));
      for (let r = 0; r < rounds; r += 1)
        for (const [k, fn] of Object.entries(fns)) samples[k].push(round(fn));
      return Object.fromEntries(
        Object.entries(samples).map(([k, v]) => [k, v.sort((a, b) => a - b)[v.length >> 1]]),
      );
    };
    const fvgOpt = { minGapPct: 0, mitigation: 'fill', showMitigated: false, maxZones: 12 };
    const smcOpt = { swingLength: 5, orderBlocks: true, obMitigation: 'wick', maxOrderBlocks: 6 };
    const out = {};
    for (const n of [50_000, 5_000]) {
      const b = bars(n);
      const loop = () => {
        let acc = 0;
        const { highs, lows, closes } = b;
        for (let i = 2; i < n; i += 1)
          if (lows[i] > highs[i - 2] || highs[i] < lows[i - 2] || closes[i] > highs[i - 1])
            acc += 1;
        return acc;
      };
      let previous = null;
      out[n] = time(
        {
          loop,
          fvg: () => computeFvg(b, fvgOpt).length,
          fvgAll: () => computeFvg(b, { ...fvgOpt, minGapPct: 10 }).length,
          smc: () => {
            const r = computeSmc(b, smcOpt, previous);
            previous = r;
            return r.columns.swingCount + r.columns.breakCount + r.blocks.length;
          },
        },
        15,
      );
      // These two apart, so that their garbage falls on their own rounds.
      const fresh = time(
        {
          loop,
          smc: () => {
            const r = computeSmc(b, smcOpt);
            return r.columns.swingCount + r.columns.breakCount + r.blocks.length;
          },
        },
        15,
      );
      out[n].smcFresh = fresh.smc;
      out[n].freshLoop = fresh.loop;
      const records = time(
        {
          loop,
          smc: () => {
            const r = computeSmc(b, smcOpt);
            return r.swings.length + r.breaks.length + r.blocks.length;
          },
        },
        15,
      );
      out[n].smcRecords = records.smc;
      out[n].recordsLoop = records.loop;
    }
    out.sink = sink;
    return out;
  });
  const ms = (x) => `${x.toFixed(4)} ms`;
  console.log(
    `structure overlays, Chromium ${browser.version()} (median of 15 rounds of 20 ms, taking turns)`,
  );
  for (const n of ['50000', '5000']) {
    const r = s[n];
    const x = (v) => `${ms(v)} (${(v / r.loop).toFixed(2)}x)`;
    console.log(
      `  ${n} bars: loop ${ms(r.loop)}, FVG ${x(r.fvg)}, FVG reading every bar ${x(r.fvgAll)},` +
        ` SMC ${x(r.smc)}; SMC with columns of its own ${ms(r.smcFresh)}` +
        ` (${(r.smcFresh / r.freshLoop).toFixed(2)}x its loop ${ms(r.freshLoop)});` +
        ` SMC with records ${ms(r.smcRecords)}` +
        ` (${(r.smcRecords / r.recordsLoop).toFixed(2)}x its loop ${ms(r.recordsLoop)})`,
    );
  }

  const w = await page.evaluate(async () => {
    const { WatchlistQuotes } = window.KXQuotes;
    const symbols = Array.from({ length: 200 }, (_, i) => `CRYPTO:BINANCE:C${i}USDT`);
    const host = document.getElementById('rows');
    const board = new WatchlistQuotes(
      'bench',
      {
        subscribe: async () => () => {},
        setViewport: async () => [],
        issues: async () => ({}),
        round: async () => [],
      },
      // Texts looked up as the interface looks them up: a dictionary text, its placeholders filled.
      (key, params) => {
        let text =
          { 'wlq.vol24h': '24h {v} {asset}', 'wlq.cls': 'Cls', 'wlq.secDay': 'Day' }[key] ?? key;
        for (const [k, v] of Object.entries(params ?? {}))
          text = text.replaceAll(`{${k}}`, String(v));
        return text;
      },
    );
    board.start();
    board.setSymbols(symbols, true);
    for (const s of symbols) {
      const row = document.createElement('div');
      row.className = 'kx-wl-row';
      row.innerHTML =
        '<span data-q="volume"></span><span data-q="price"></span><span data-q="close"></span>' +
        '<span data-q="primary"></span><span data-q="secondary"></span>';
      host.appendChild(row);
      board.attach(s, row);
    }
    const repaint = [];
    const flush = board.flush.bind(board);
    board.flush = () => {
      const t0 = performance.now();
      flush();
      repaint.push(performance.now() - t0);
    };
    const idle = [];
    let running = true;
    const empty = () => {
      const t0 = performance.now();
      idle.push(performance.now() - t0);
      if (running) requestAnimationFrame(empty);
    };
    requestAnimationFrame(empty);
    let n = 0;
    const base = 100;
    const feed = setInterval(() => {
      // 200 quotes a second: one every 5 ms, each symbol in turn.
      const s = symbols[n % symbols.length];
      n += 1;
      board.take({
        symbol: s,
        last: base + Math.sin(n / 7) * 3,
        ts: n,
        source: 'ticker',
        facts: { session: '24/7', dayBase: { price: base }, volume24h: { base: 1000 + n } },
      });
    }, 5);
    await new Promise((r) => setTimeout(r, 10_000));
    running = false;
    clearInterval(feed);
    const p = (list, q) => {
      const sorted = [...list].sort((a, b) => a - b);
      return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    };
    return {
      quotes: n,
      frames: repaint.length,
      p50: p(repaint, 0.5),
      p99: p(repaint, 0.99),
      max: Math.max(...repaint),
      idle50: p(idle, 0.5),
      idle99: p(idle, 0.99),
    };
  });
  console.log(
    `watchlist, 200 rows, ${w.quotes} quotes in 10 s, ${w.frames} repaint frames:` +
      ` repaint p50 ${ms(w.p50)}, p99 ${ms(w.p99)}, max ${ms(w.max)};` +
      ` empty frame p50 ${ms(w.idle50)}, p99 ${ms(w.idle99)}`,
  );
} finally {
  await browser.close();
}
