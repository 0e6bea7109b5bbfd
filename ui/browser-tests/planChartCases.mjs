// Browser cases of the plan layer in the whole window (a fake shell serving the plans): plan
// lines on the chart with their drags, the price-axis "+", and an idle window with the Trade
// Desk open and plans on the chart that draws no frame.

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
