// Plan views in Chromium, on the plan views' own page: (1) a keystroke into the editor's initial
// quantity of a plan with 10 scale-ins and 5 take-profits, to the painted risk preview (the
// frame's paint included), beside a keystroke into a field that feeds nothing; (2) the review's
// recompute and figures of 300 journal entries of 10 legs beside a plain loop over the same legs,
// and their AI export beside JSON.stringify of the entries. Prints the figures (BENCH_ROUNDS=n
// repeats them; BENCH_CPU=1 traces the keys and prints the main thread's own time of each
// field's keys too).

import { fileURLToPath } from 'node:url';
import { launchBrowser } from './harness.mjs';
import { harnessBundle, openHarnessPage } from './harnessPage.mjs';
import { planRecord } from './planCases.mjs';

const ENTRY = fileURLToPath(new URL('../src/testing/planViewsHarness.tsx', import.meta.url));
// Each field takes BLOCKS blocks of KEYS keys, the two fields' blocks in turn, so that a busy
// spell of the machine falls on both alike; WARM blocks into each first, not counted, bring the
// page's code and heap to where they stay.
const KEYS = 100;
const BLOCKS = 8;
const WARM = 3;

const leaf = (type, v) => ({
  type,
  left: { ref: 'price:last' },
  right: { value: v },
  toleranceAbs: 0,
  tolerancePct: 0,
});
const bigPlan = planRecord('big', {
  plan: {
    scaleIns: Array.from({ length: 10 }, (_, i) => ({
      id: `ADD${i + 1}`,
      label: `ADD${i + 1}`,
      condition: leaf('TOUCH', 99 - i),
      qty: 2,
    })),
    takeProfits: Array.from({ length: 5 }, (_, i) => ({
      id: `TP${i + 1}`,
      label: `TP${i + 1}`,
      level: { value: 105 + i * 3 },
      sizeMode: i === 4 ? 'REMAINING' : 'PERCENT',
      sizeValue: i === 4 ? 0 : 20,
    })),
  },
});

const q = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return {
    median: +s[s.length >> 1].toFixed(3),
    p99: +s[Math.ceil(s.length * 0.99) - 1].toFixed(3),
    max: +s[s.length - 1].toFixed(3),
  };
};

/**
 * Keystroke-to-paint work of KEYS keys typed into `selector` (a digit, then Backspace): from the
 * key's event to the end of the input's handling (the render included), plus the work of the
 * next frame, from its start to the end of its paint. The wait for the display's next frame is
 * not work and is left out. KEYS is even: the field ends on the text it started with.
 *
 * Chromium's editing lays the page out as soon as the input's handlers return, before that
 * frame, so the frame's own layout comes out nearly empty; that layout is forced right after
 * the handling (the same work where it was going to happen) and counted, and also returned on
 * its own in `layout`.
 */
async function typing(page, selector) {
  await page.evaluate(() => {
    window.__lat = [];
    window.__layout = [];
    performance.clearMarks('kx-handled');
    if (window.__latOn) return;
    window.__latOn = true;
    let t0 = 0;
    document.addEventListener('keydown', () => void (t0 = performance.now()), true);
    document.addEventListener('input', () =>
      // After the render that the input's own handler scheduled.
      queueMicrotask(() => {
        const t1 = performance.now();
        // The end of the handling, for a trace (see keySpans).
        performance.mark('kx-handled');
        void document.body.getBoundingClientRect().height;
        window.__layout.push(performance.now() - t1);
        const laidOut = performance.now() - t0;
        // The next frame's work: from its animation callbacks to the end of its rendering
        // (style, layout, paint and the commit to the compositor), after which a message posted
        // from those callbacks runs.
        requestAnimationFrame(() => {
          const r0 = performance.now();
          const done = new MessageChannel();
          done.port1.onmessage = () => window.__lat.push(laidOut + performance.now() - r0);
          done.port2.postMessage(0);
        });
      }),
    );
  });
  await page.focus(selector);
  for (let i = 0; i < KEYS; i += 1) {
    await page.keyboard.press(i % 2 === 0 ? String(((i / 2) % 9) + 1) : 'Backspace');
    await page.waitForFunction((n) => window.__lat.length >= n, i + 1);
  }
  return page.evaluate(() => ({ lat: window.__lat.slice(), layout: window.__layout.slice() }));
}

/**
 * Both fields' samples (`lat`, and the layout after the input in `layout`) of BLOCKS blocks
 * each, typed in turn, after WARM blocks of each. With `cpu`, the counted blocks are traced and
 * each field also has `cpu`: the page's main thread's own time from each key's keydown to the
 * end of its handling, which leaves out the time the thread was not running (another process
 * on its core) that the clock's figures hold.
 */
async function typingInTurn(page, selectors, cpu = false) {
  for (let b = 0; b < WARM; b += 1) for (const selector of selectors) await typing(page, selector);
  const out = selectors.map(() => ({ lat: [], layout: [], cpu: [] }));
  const trace = cpu ? await startTrace(page) : null;
  for (let b = 0; b < BLOCKS; b += 1)
    for (const [i, selector] of selectors.entries()) {
      const { lat, layout } = await typing(page, selector);
      out[i].lat.push(...lat);
      out[i].layout.push(...layout);
    }
  if (trace) {
    // The keys in the trace's order: BLOCKS times KEYS keys of each field in turn.
    const spans = keySpans(await trace.stop());
    spans.forEach((ms, k) => out[Math.floor(k / KEYS) % selectors.length].cpu.push(ms));
  }
  return out;
}

/** A trace of the page's timeline from now; `stop()` ends it and gives its events. */
async function startTrace(page) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['devtools.timeline', 'blink.user_timing'] },
    transferMode: 'ReportEvents',
  });
  return {
    stop: async () => {
      await cdp.send('Tracing.end');
      await complete;
      await cdp.detach();
      return events;
    },
  };
}

/**
 * Each key's thread time (ms) from its keydown's start to the end of its handling (the mark the
 * input's handler makes, before the layout that follows).
 */
function keySpans(events) {
  const first = events.find((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'keydown');
  const main = events
    .filter(
      (e) =>
        e.pid === first.pid &&
        e.tid === first.tid &&
        (e.name === 'kx-handled' || (e.name === 'EventDispatch' && e.ph === 'X')),
    )
    .sort((a, b) => a.ts - b.ts);
  const spans = [];
  let down = null;
  for (const e of main) {
    if (e.name === 'EventDispatch' && e.args?.data?.type === 'keydown') down = e;
    else if (e.name === 'kx-handled' && down) {
      spans.push((e.tts - down.tts) / 1000);
      down = null;
    }
  }
  return spans;
}

const browser = await launchBrowser();
try {
  const page = await openHarnessPage(browser, await harnessBundle(ENTRY, 'KXPlan'));
  await page.evaluate(
    (plans) => {
      window.kxPlan.plans = plans;
      window.kxPlan.mount();
    },
    [bigPlan],
  );
  await page.waitForSelector('.kx-plan-card[data-plan="big"]');
  await page.click('.kx-plan-card[data-plan="big"]');
  await page.waitForSelector('.kx-plan-editor');
  console.log(`Plan views, Chromium ${browser.version()}`);
  const rounds = Math.max(1, Number(process.env.BENCH_ROUNDS) || 1);
  for (let round = 1; round <= rounds; round += 1) {
    if (rounds > 1) console.log(`round ${round} of ${rounds}`);
    // Ends on the plan's own quantity ("10" with a digit added and taken away).
    const [base, preview] = await typingInTurn(
      page,
      ['#kx-baseline', '[data-field="initialQty"]'],
      process.env.BENCH_CPU === '1',
    );
    const b = q(base.lat);
    const p = q(preview.lat);
    const bl = q(base.layout);
    const pl = q(preview.layout);
    console.log(
      `keystroke to painted preview (10 scale-ins, 5 TPs): median ${p.median} ms, p99 ${p.p99} ms, max ${p.max} ms;` +
        ` a field that feeds nothing: median ${b.median} ms, p99 ${b.p99} ms (p99 target ≤ 4 ms);` +
        ` of which the layout after the input: median ${pl.median} ms, p99 ${pl.p99} ms` +
        ` beside median ${bl.median} ms, p99 ${bl.p99} ms`,
    );
    if (preview.cpu.length > 0) {
      const pc = q(preview.cpu);
      const bc = q(base.cpu);
      console.log(
        `  the page's main thread's own time, keydown to input (traced, ${preview.cpu.length} and ${base.cpu.length} keys):` +
          ` median ${pc.median} ms, p99 ${pc.p99} ms; a field that feeds nothing: median ${bc.median} ms, p99 ${bc.p99} ms`,
      );
    }

    const j = await page.evaluate(() => {
      const { readJournalEntry, recomputeEntry, journalFigures, exportDocument } =
        window.kxPlan.bench;
      const T0 = Date.UTC(2026, 0, 5);
      const roles = [
        'ENTRY',
        'SCALE_IN',
        'SCALE_IN',
        'MANUAL_ADD',
        'SCALE_IN',
        'TAKE_PROFIT',
        'TAKE_PROFIT',
        'MANUAL_EXIT',
        'TAKE_PROFIT',
        'STOP_LOSS',
      ];
      const raw = Array.from({ length: 300 }, (_, k) => ({
        id: `j${k}`,
        planId: `p${k % 7}`,
        symbol: 'CRYPTO:BINANCE:BTCUSDT',
        timeframe: '1h',
        side: k % 3 === 0 ? 'SHORT' : 'LONG',
        planName: `Plan ${k}`,
        accountSize: 25000,
        currency: 'USD',
        plannedSl: 95,
        plannedTp: 110,
        executions: roles.map((role, i) => ({
          id: `j${k}-${i}`,
          legId: `L${i}`,
          role,
          status: i === 2 && k % 5 === 0 ? 'SKIPPED' : 'AUTO_FILLED',
          plannedPrice: 100 + i,
          plannedQty: 2,
          actualPrice: 100 + i + (k % 4) * 0.1,
          actualQty: 2 + (i === 3 ? 0.5 : 0),
          atMs: T0 + k * 3_600_000 + i * 60_000,
        })),
        outcome: 'OPEN',
        deviations: [],
        tags: [],
        notes: '',
        openedAtMs: T0 + k * 3_600_000,
        closedAtMs: null,
      }));
      const entries = raw.map(readJournalEntry);
      // The median of 60 samples of each function, per run. Each sample repeats the function as
      // often as the quickest of three tries needs to last 10 ms, so that the clock's grain
      // (0.1 ms) stays under 1 % of either side's samples. The functions are first run for as
      // long as their samples will take (a warm-up), then sampled in turn, so that a busy spell
      // of the machine falls on both sides of a figure alike.
      const timeTogether = (fs, n = 60) => {
        const once = (f, reps) => {
          const t0 = performance.now();
          for (let k = 0; k < reps; k += 1) f();
          return performance.now() - t0;
        };
        const reps = fs.map((f) => {
          let r = 1;
          while (Math.min(once(f, r), once(f, r), once(f, r)) < 10) r *= 2;
          return r;
        });
        for (let w = 0; w < n; w += 1) fs.forEach((f, i) => once(f, reps[i]));
        const out = fs.map(() => []);
        for (let r = 0; r < n; r += 1)
          fs.forEach((f, i) => out[i].push(once(f, reps[i]) / reps[i]));
        return out.map((a) => a.sort((x, y) => x - y)[a.length >> 1]);
      };
      let sink = 0;
      // The plain loop: every leg's price and quantity summed by side, as the recompute walks them.
      const plainLoop = () => {
        for (const e of entries) {
          let cost = 0;
          let qty = 0;
          let exits = 0;
          for (const l of e.executions) {
            const p = l.actualPrice ?? l.plannedPrice ?? 0;
            const n = l.actualQty ?? l.plannedQty ?? 0;
            if (l.role === 'ENTRY' || l.role === 'SCALE_IN' || l.role === 'MANUAL_ADD') {
              cost += p * n;
              qty += n;
            } else exits += p * n;
          }
          sink += cost / (qty || 1) + exits;
        }
      };
      let recomputed = entries.map(recomputeEntry);
      const [plain, recompute] = timeTogether([
        plainLoop,
        () => {
          recomputed = entries.map(recomputeEntry);
          sink += journalFigures(recomputed).netPnl;
        },
      ]);
      const filter = { range: 'ALL_TIME', status: 'ALL', symbol: 'ALL' };
      const account = { currency: 'USD', equity: 25000, maxRiskPct: 2 };
      const [stringify, exported] = timeTogether([
        () => {
          sink += JSON.stringify(recomputed).length;
        },
        () => {
          sink += JSON.stringify(exportDocument(recomputed, filter, account, T0, 'en')).length;
        },
      ]);
      return { plain, recompute, stringify, exported, sink };
    });
    const f = (x) => x.toFixed(3);
    console.log(
      `300 entries × 10 legs: recompute and figures ${f(j.recompute)} ms beside a plain loop ${f(j.plain)} ms` +
        ` (${(j.recompute / j.plain).toFixed(2)}×, target ≤ 5×); AI export ${f(j.exported)} ms beside JSON.stringify` +
        ` ${f(j.stringify)} ms (${(j.exported / j.stringify).toFixed(2)}×, target ≤ 3×)`,
    );
  }
  await page.close2();
} finally {
  await browser.close();
}
