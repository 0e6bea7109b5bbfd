// Browser cases of the plan layer in the whole window (a fake shell serving the plans): plan
// lines on the chart with their drags, the price-axis "+", the plan view of a chart (a signal
// or a plan opened on the pane: its session filter, markers, centring and blinking references),
// and an idle window with the Trade Desk open and plans on the chart that draws no frame.

import { join } from 'node:path';
import { assert, assertEqual } from './harness.mjs';
import { paneReady } from './chartCases.mjs';
import { BASE } from './paneCases.mjs';
import { planRecord } from './planCases.mjs';

const shellOf = (records) => ({
  ...BASE,
  list_workspace_layouts: { value: [] },
  list_open_windows: { value: [] },
  set_window_title: { value: null },
  fetch_bars_binary: { kxb1: { count: 300, start: 1700000100000, step: 60000 } },
  fetch_last_bar_meta: { value: null },
  fetch_earlier_chart_page: { emptyPage: 1 },
  compute_chart_indicators: { emptySnapshot: true },
  subscribe_live_chart_stream: { value: 3 },
  list_trade_plans: { value: records },
  save_trade_plan: { value: 5 },
  plan_sessions: { value: [] },
  plan_run_log: { value: { coverage: [], signals: [] } },
  list_plan_signals: { value: [] },
  take_plan_focus: { value: null },
  get_plan_account_profile: { value: { equity: 25000, currency: 'USD', maxRiskPct: 2 } },
  list_journal_entries: { value: [] },
  list_drawings: { value: [] },
});

/** The page point of `price` on the main plot, at `x` from the plot's left. */
const pointOf = (page, price, x = 200) =>
  page.evaluate(
    ([p, px]) => {
      const host = document.querySelector('.kx-pane-plot');
      const e = host.__kxEngine;
      const r = host.getBoundingClientRect();
      const main = e.mainPane();
      return {
        x: r.left + px,
        y: r.top + (main.top ?? 0) + main.scale.priceToY(p),
        plotWidth: e.plotWidth,
        left: r.left,
      };
    },
    [price, x],
  );

const calls = (page, cmd) =>
  page.evaluate((c) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c).map((x) => x.args), cmd);

const HOUR = 3_600_000;
const START = 1_700_002_800_000;
const barTime = (i) => START + i * HOUR;
const EMA_REF = 'indicator:ema_20_close:value';

/** A signal of plan "v" as the history stores it. */
const viewSignal = (id, bar, over = {}) => ({
  id,
  signal: {
    planId: 'v',
    name: 'Plan v',
    kind: 'ENTRY',
    side: 'LONG',
    legId: 'E1',
    scope: {
      symbol: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1h',
      adjustment: 'NONE',
      session: 'REGULAR',
    },
    price: 104,
    qty: 10,
    positionQtyAfter: 10,
    avgEntryAfter: 104,
    realizedPnlDelta: 0,
    barTime: barTime(bar),
    atMs: barTime(bar) + 60_000,
    references: [EMA_REF],
    ...over,
  },
  notification: 'SUBMITTED',
});

/** A shell with plan "v" on BTCUSDT 1h (regular hours only) and its three signals. */
function planViewShell() {
  const record = planRecord('v', {
    stage: 'MANAGING',
    state: { openQty: 10, avgEntryPrice: 104 },
    plan: {
      scope: {
        symbol: 'CRYPTO:BINANCE:BTCUSDT',
        timeframe: '1h',
        adjustment: 'NONE',
        session: 'REGULAR',
      },
      logic: {
        type: 'CROSS_UP',
        left: { ref: 'price:last' },
        right: { ref: EMA_REF },
        toleranceAbs: 0,
        tolerancePct: 0,
      },
    },
  });
  const signals = [
    viewSignal(7, 250, {
      kind: 'TAKE_PROFIT',
      legId: 'TP1',
      exitMode: 'TOUCH',
      exitThreshold: 110,
      price: 111,
    }),
    viewSignal(5, 120),
    viewSignal(3, 60, { kind: 'STOP_LOSS', legId: 'SL', side: 'LONG', price: 99 }),
  ];
  return {
    signals,
    shell: {
      ...shellOf([record]),
      fetch_plan_chart_bars: { kxb1: { count: 300, start: START, step: HOUR } },
      list_plan_signals: { value: signals },
      plan_run_log: { value: { coverage: [], signals } },
    },
  };
}

/** Logs every highlight the pane's engine is given: [ms, number of references]. */
const watchHighlights = (page) =>
  page.evaluate(() => {
    const e = document.querySelector('.kx-pane-plot').__kxEngine;
    const log = (window.__HIGHLIGHTS__ = []);
    const set = e.setHighlightedRefs.bind(e);
    e.setHighlightedRefs = (refs) => {
      const list = [...refs];
      log.push([performance.now(), list.length, list.join(',')]);
      set(list);
    };
  });

/** The highlight's turns (on or off, repeats left out) once it has turned `n` times. */
async function highlightTurns(page, n) {
  const turns = () =>
    page.evaluate(() =>
      window.__HIGHLIGHTS__.filter((x, i, all) => i === 0 || x[1] > 0 !== all[i - 1][1] > 0),
    );
  await page.waitForFunction(
    (k) =>
      window.__HIGHLIGHTS__.filter((x, i, all) => i === 0 || x[1] > 0 !== all[i - 1][1] > 0)
        .length >= k,
    n,
  );
  return turns();
}

const centreTime = (page) =>
  page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.centreTime());

/** Waits until the view is centred within a bar of `time`. */
const centredOn = (page, time) =>
  page.waitForFunction(
    (t) =>
      Math.abs(document.querySelector('.kx-pane-plot').__kxEngine.centreTime() - t) <= 3_600_000,
    time,
  );

async function drag(page, from, toY) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x, toY, { steps: 6 });
  await page.mouse.up();
}

export function planChartCases({ openApp, shellContext, results }) {
  return [
    [
      'plan lines: a crossing drag is refused, a sound one is saved with the revision; the axis "+" opens the editor at its price',
      async () => {
        const record = planRecord('a', {
          plan: {
            logic: {
              type: 'CROSS_UP',
              left: { ref: 'price:last' },
              right: { value: 110 },
              toleranceAbs: 0,
              tolerancePct: 0,
            },
            stopLoss: { value: 106 },
            takeProfits: [
              {
                id: 'TP1',
                label: 'TP1',
                level: { value: 118 },
                sizeMode: 'REMAINING',
                sizeValue: 0,
              },
            ],
          },
        });
        const context = await shellContext(shellOf([record]));
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'list_trade_plans'),
        );
        await page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.resetView());
        const stop = await pointOf(page, 106);
        const target = await pointOf(page, 118);
        await drag(page, stop, target.y - 8);
        await page.waitForFunction(
          () =>
            document.querySelector('.kx-toast')?.textContent === '止损/止盈顺序无效 —— 价格未改变',
        );
        assertEqual(await calls(page, 'save_trade_plan'), [], 'nothing saved');
        const again = await pointOf(page, 106);
        const lower = await pointOf(page, 105);
        await drag(page, again, lower.y);
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'save_trade_plan'),
        );
        const [saved] = await calls(page, 'save_trade_plan');
        assertEqual([saved.expectedRevision, saved.restart], [4, false], 'revision and restart');
        assert(
          Math.abs(saved.plan.stopLoss.value - 105) < 0.2,
          `the stop moved to about 105: ${saved.plan.stopLoss.value}`,
        );
        await page.waitForFunction(() =>
          /^Plan a · 止损 → /.test(document.querySelector('.kx-toast')?.textContent ?? ''),
        );
        await page.screenshot({ path: join(results, 'plans', 'plan-lines-zh-dark.png') });
        // The price axis offers "+" at the price under the pointer.
        const axis = await pointOf(page, 112);
        await page.mouse.move(axis.left + axis.plotWidth + 20, axis.y);
        await page.waitForSelector('.kx-axis-plus');
        const offered = Number(await page.getAttribute('.kx-axis-plus', 'data-price'));
        assert(Math.abs(offered - 112) < 0.5, `the "+" offers about 112: ${offered}`);
        await page.click('.kx-axis-plus');
        await page.waitForSelector('.kx-plan-editor');
        assertEqual(
          await page.inputValue('[data-field="entry-price"]'),
          String(offered),
          'the editor enters at that price',
        );
        assertEqual(
          await page.inputValue('[data-field="entry-cmp"]'),
          'CROSS_UP',
          'crossing above it',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'plan view: a signal opened from the alerts loads its session, marks the plan\'s signals, centres on it and blinks its references; "×" ends it',
      async () => {
        const { shell } = planViewShell();
        const context = await shellContext(shell);
        const page = await openApp(context);
        await paneReady(page);
        await watchHighlights(page);
        await page.click('.kx-side-rail [aria-label="交易台"]');
        await page.click('.kx-desk-tabs [data-tab="alerts"]');
        await page.click('.kx-plan-alerts li[data-signal="5"] .kx-plan-alert');
        // The pane takes the scope, loads it with the plan's session filter and marks the
        // three signals of the run log.
        await page.waitForSelector('.kx-rule-chart[data-marks="3"]');
        const [load] = await calls(page, 'fetch_plan_chart_bars');
        assertEqual(
          [load.symbolId, load.timeframe, load.filter],
          ['CRYPTO:BINANCE:BTCUSDT', '1h', 'REGULAR'],
          'the plan chart load',
        );
        assertEqual(
          await page.textContent('.kx-rule-chart'),
          '规则图 · 仅常规时段 ×',
          'the rule chart button',
        );
        assertEqual(
          await page.textContent('.kx-plan-banner-count'),
          '图表信号 · 3',
          'the banner counts the signals',
        );
        // Centred on the opened signal, not the newest.
        await centredOn(page, barTime(120));
        // Its references blink: on, off at 450 ms, on at 750 ms, off for good at 2050 ms.
        const turns = await highlightTurns(page, 4);
        assertEqual(
          turns.map((x) => [x[1] > 0, x[2]]),
          [
            [true, EMA_REF],
            [false, ''],
            [true, EMA_REF],
            [false, ''],
          ],
          'the blink',
        );
        const t0 = turns[0][0];
        assert(turns[1][0] - t0 >= 430, `off after 450 ms: ${turns[1][0] - t0}`);
        assert(turns[2][0] - t0 >= 730, `on again after 750 ms: ${turns[2][0] - t0}`);
        assert(turns[3][0] - t0 >= 2030, `off after 2050 ms: ${turns[3][0] - t0}`);
        await page.screenshot({ path: join(results, 'plans', 'plan-view-zh-dark.png') });
        // Closing the view loads every session again and takes the markers away.
        const plain = (await calls(page, 'fetch_bars_binary')).length;
        await page.click('.kx-rule-chart');
        await page.waitForFunction(
          (n) =>
            window.__NUVOR_CALLS__.filter((c) => c.cmd === 'fetch_bars_binary').length > n &&
            !document.querySelector('.kx-rule-chart'),
          plain,
        );
        await paneReady(page);
        assertEqual(await page.$('.kx-plan-banner'), null, 'no banner without a view');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'plan view: "View chart" of a plan centres on its newest signal; with reduced motion one highlight lasts 1800 ms; the banner\'s "×" ends the view',
      async () => {
        const { shell } = planViewShell();
        const context = await shellContext(shell);
        await context.addInitScript(() => {
          localStorage.setItem('nuvor.locale.v1', 'en');
          localStorage.setItem('nuvor.theme.v1', 'light');
        });
        const page = await openApp(context);
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await paneReady(page);
        await watchHighlights(page);
        await page.click('.kx-side-rail [aria-label="Trade Desk"]');
        await page.click('.kx-plan-card[data-plan="v"]');
        await page.click('[data-action="viewChart"]');
        await page.waitForSelector('.kx-rule-chart[data-marks="3"]');
        assertEqual(await page.$('.kx-plan-editor'), null, 'the editor closed');
        assertEqual(
          await page.textContent('.kx-rule-chart'),
          'Rule chart · Regular hours only ×',
          'the rule chart button',
        );
        await centredOn(page, barTime(250));
        const turns = await highlightTurns(page, 2);
        assertEqual(
          turns.map((x) => x[1] > 0),
          [true, false],
          'one highlight',
        );
        assert(turns[1][0] - turns[0][0] >= 1780, `held 1800 ms: ${turns[1][0] - turns[0][0]}`);
        assertEqual(await page.textContent('.kx-plan-banner-count'), 'Chart signals · 3', 'banner');
        await page.screenshot({ path: join(results, 'plans', 'plan-view-en-light.png') });
        await page.click('.kx-plan-banner [aria-label="Dismiss"]');
        await page.waitForFunction(
          () =>
            !document.querySelector('.kx-rule-chart') && !document.querySelector('.kx-plan-banner'),
        );
        assert((await centreTime(page)) > 0, 'the pane still shows its bars');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'plan lines: 5 s idle with the Trade Desk open and plans on the chart draws no chart frame',
      async () => {
        const context = await shellContext(
          shellOf([
            planRecord('a'),
            planRecord('b', { stage: 'MANAGING', state: { openQty: 10, avgEntryPrice: 100.5 } }),
          ]),
        );
        await context.addInitScript(() => {
          const count = { frames: 0 };
          window.__FRAMES__ = count;
          const raf = window.requestAnimationFrame.bind(window);
          window.requestAnimationFrame = (cb) =>
            raf((t) => {
              count.frames += 1;
              cb(t);
            });
        });
        const page = await openApp(context);
        await paneReady(page);
        await page.click('.kx-side-rail [aria-label="交易台"]');
        await page.waitForSelector('.kx-plan-card[data-plan="b"]');
        // Settled: no frame for 1 s; then 5 s more with the desk's 4 s poll answering the same.
        const frames = () => page.evaluate(() => window.__FRAMES__.frames);
        let last = await frames();
        let still = Date.now();
        for (const end = Date.now() + 20000; Date.now() - still < 1000;) {
          assert(Date.now() < end, 'the chart never settled');
          await new Promise((f) => setTimeout(f, 200));
          const now = await frames();
          if (now !== last) [last, still] = [now, Date.now()];
        }
        const polls = (await calls(page, 'list_trade_plans')).length;
        await new Promise((f) => setTimeout(f, 5000));
        assertEqual(await frames(), last, 'chart frames while idle');
        assert((await calls(page, 'list_trade_plans')).length > polls, 'the desk kept polling');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
