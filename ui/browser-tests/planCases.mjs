// Browser cases of the plan views on a page of their own (src/testing/planViewsHarness.tsx): the
// plan editor, the Trade Desk with its alerts and journal, and the drawing bar's plan items, over
// a scripted backend (records, signal pages, refusals, events); keyboard use; pictures of every
// view in both themes and languages.
//
// Run alone: node browser-tests/planCases.mjs

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, runAlone } from './harness.mjs';
import { harnessBundle, openHarnessPage } from './harnessPage.mjs';

const ENTRY = fileURLToPath(new URL('../src/testing/planViewsHarness.tsx', import.meta.url));
const SYMBOL = 'CRYPTO:BINANCE:BTCUSDT';
const T0 = Date.UTC(2026, 0, 5, 8);

const leaf = (type, left, right) => ({ type, left, right, toleranceAbs: 0, tolerancePct: 0 });

/** A stored plan record as `list_trade_plans` answers it. */
export function planRecord(id, over = {}) {
  const { stage = 'WAITING', enabled = true, state = {}, feedStatus = 'LIVE', plan = {} } = over;
  return {
    plan: {
      id,
      name: `Plan ${id}`,
      enabled,
      scope: { symbol: SYMBOL, timeframe: '1h', adjustment: 'NONE' },
      side: 'LONG',
      evaluationMode: 'ON_TICK',
      exitMode: 'TOUCH',
      triggerPolicy: { repeat: 'ONCE' },
      logic: leaf('CROSS_UP', { ref: 'price:last' }, { value: 100 }),
      initialQty: 10,
      account: { equity: 25000, currency: 'USD', maxRiskPct: 2 },
      scaleIns: [],
      stopLoss: { value: 95 },
      takeProfits: [
        { id: 'TP1', label: 'TP1', level: { value: 110 }, sizeMode: 'REMAINING', sizeValue: 0 },
      ],
      sound: 'default',
      ...plan,
    },
    state: {
      stage,
      openQty: 0,
      triggeredScaleIns: [],
      resolvedTakeProfits: [],
      realizedPnl: 0,
      ...state,
    },
    revision: 4,
    evaluatedMs: T0,
    feedStatus,
    transportMs: null,
    marketMs: null,
    missingDrawings: [],
  };
}

const signalItem = (id, over = {}) => ({
  id,
  signal: {
    planId: 'a',
    name: 'Plan a',
    kind: 'ENTRY',
    side: 'LONG',
    legId: 'E1',
    scope: { symbol: SYMBOL, timeframe: '1h', adjustment: 'NONE' },
    price: 101.5,
    qty: 10,
    positionQtyAfter: 10,
    avgEntryAfter: 101.5,
    realizedPnlDelta: 0,
    atMs: T0 + id * 60_000,
    references: ['indicator:ema_20_close:value'],
    ...over,
  },
  notification: 'SUBMITTED',
});

const journalEntry = (id, over = {}) => ({
  id,
  planId: 'a',
  symbol: SYMBOL,
  timeframe: '1h',
  side: 'LONG',
  planName: 'Plan a',
  accountSize: 25000,
  currency: 'USD',
  thesis: 'Range breakout',
  planSnapshot: null,
  executions: [
    {
      id: `${id}-1`,
      legId: 'E1',
      role: 'ENTRY',
      status: 'AUTO_FILLED',
      plannedPrice: 100,
      plannedQty: 10,
      actualPrice: 100,
      actualQty: 10,
      atMs: T0,
    },
    {
      id: `${id}-2`,
      legId: 'SL',
      role: 'STOP_LOSS',
      status: 'AUTO_FILLED',
      plannedPrice: 98,
      plannedQty: 10,
      actualPrice: 98,
      actualQty: 10,
      atMs: T0 + 3_600_000,
    },
  ],
  entryPrice: 100,
  exitPrice: 98,
  plannedSl: 98,
  plannedTp: 110,
  realizedPnl: -20,
  accountReturnPct: -0.08,
  outcome: 'LOSS',
  rMultiple: -1,
  holdingHigh: 101,
  holdingLow: 97.9,
  deviations: [],
  tags: [],
  notes: '',
  snapshotDataUrl: null,
  openedAtMs: T0,
  closedAtMs: T0 + 3_600_000,
  updatedAtMs: T0 + 3_600_000,
  ...over,
});

async function openPlans(browser, { data = {}, ...options } = {}) {
  const page = await openHarnessPage(browser, await harnessBundle(ENTRY, 'KXPlan'), options);
  await page.evaluate((d) => {
    Object.assign(window.kxPlan, d);
    window.kxPlan.mount();
  }, data);
  await page.waitForSelector('.kx-trade-desk');
  return page;
}

const callsOf = (page, member) =>
  page.evaluate((m) => window.kxPlan.calls.filter((c) => c[0] === m), member);
const waitCalls = (page, member, n) =>
  page.waitForFunction(
    ([m, k]) => window.kxPlan.calls.filter((c) => c[0] === m).length >= k,
    [member, n],
  );
const openEditor = (page, request = {}) =>
  page
    .evaluate((r) => window.kxPlan.openEditor(r), request)
    .then(() => page.waitForSelector('.kx-plan-editor'));
const noErrors = (page) => assertEqual(page.errors, [], 'page errors');

export function planCases({ browser, results }) {
  const shots = join(results, 'plans');
  mkdirSync(shots, { recursive: true });
  return [
    [
      'plans: "Add to trade plan" on a Fib level opens the editor with the drawing reference',
      async () => {
        const page = await openPlans(browser);
        await page.evaluate(() => window.kxPlan.manager.select('fib'));
        await page.selectOption('[data-field="planLevel"]', 'fib_0.618');
        await page.click('[data-action="addToPlan"]');
        await page.waitForSelector('.kx-plan-editor');
        assertEqual(
          await page.$eval(
            '.kx-plan-editor .kx-segmented [aria-pressed="true"]',
            (b) => b.textContent,
          ),
          'Indicators & drawings',
          'the editor opens advanced',
        );
        await page.click('[data-action="save"]');
        await waitCalls(page, 'saveTradePlan', 1);
        const [[, plan, expected, restart]] = await callsOf(page, 'saveTradePlan');
        assertEqual(plan.logic.right, { ref: 'drawing:fib:fib_0.618' }, 'the entry reference');
        assertEqual([expected, restart], [null, false], 'a new plan without restart');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: a half-drawn position gives its toast; a whole one opens the editor with its levels',
      async () => {
        const page = await openPlans(browser);
        await page.evaluate(() => window.kxPlan.manager.select('half'));
        await page.click('[data-action="planFromPosition"]');
        assertEqual(
          await page.evaluate(() => window.kxPlan.toasts),
          ['The position needs entry, target and stop levels.'],
          'toast',
        );
        assert(!(await page.$('.kx-plan-editor')), 'no editor for a half-drawn position');
        await page.evaluate(() => window.kxPlan.manager.select('long'));
        await page.click('[data-action="planFromPosition"]');
        await page.waitForSelector('.kx-plan-editor');
        assert(
          (await page.textContent('.kx-plan-editor')).includes(
            'Price levels copied from the position drawing',
          ),
          'label',
        );
        assertEqual(await page.inputValue('[data-field="entry-price"]'), '100', 'entry');
        assertEqual(await page.inputValue('[data-field="stop-price"]'), '95', 'stop');
        assertEqual(await page.inputValue('[data-field="tp0-price"]'), '110', 'target');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: a second take-profit turns "Close remaining" into 50 %',
      async () => {
        const page = await openPlans(browser);
        await openEditor(page, { price: 100 });
        await page.click('[data-action="addTp"]');
        assertEqual(
          await page.inputValue('[data-field="tp0-mode"]'),
          'REMAINING',
          'one tier closes the rest',
        );
        await page.click('[data-action="addTp"]');
        assertEqual(await page.inputValue('[data-field="tp0-mode"]'), 'PERCENT', 'the first tier');
        assertEqual(await page.inputValue('[data-field="tp0-size"]'), '50', 'its size');
        assertEqual(await page.inputValue('[data-field="tp1-mode"]'), 'REMAINING', 'the new tier');
        assertEqual(await page.inputValue('[data-field="tp1-price"]'), '121', 'its price');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: a quick level keeps a comparison and a price both set as soon as its fields show',
      async () => {
        const page = await openPlans(browser);
        // Each level's two fields change in one task, as soon as they are in the page: the
        // entry's when the editor opens, the scale-in tier's when it is added.
        const setAsShown = (field, act, changes) =>
          page.evaluate(
            async ([field, act, changes]) => {
              const shown = () => document.querySelector(`[data-field="${field}"]`);
              await new Promise((resolve) => {
                const watch = new MutationObserver(() => {
                  if (!shown()) return;
                  watch.disconnect();
                  resolve();
                });
                watch.observe(document.body, { childList: true, subtree: true });
                if (act === 'open') window.kxPlan.openEditor({ price: 100 });
                else document.querySelector(`[data-action="${act}"]`).click();
              });
              for (const [name, value] of changes) {
                const el = document.querySelector(`[data-field="${name}"]`);
                const select = el.tagName === 'SELECT';
                const proto = select ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
                Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
                el.dispatchEvent(new Event(select ? 'change' : 'input', { bubbles: true }));
              }
            },
            [field, act, changes],
          );
        await setAsShown('entry-price', 'open', [
          ['entry-cmp', 'GT'],
          ['entry-price', '105'],
        ]);
        await setAsShown('scaleIn0-price', 'addScaleIn', [
          ['scaleIn0-price', '97'],
          ['scaleIn0-cmp', 'LT'],
        ]);
        await page.click('[data-action="save"]');
        await waitCalls(page, 'saveTradePlan', 1);
        const [[, plan]] = await callsOf(page, 'saveTradePlan');
        assertEqual([plan.logic.type, plan.logic.right], ['GT', { value: 105 }], 'the entry');
        assertEqual(
          [plan.scaleIns[0].condition.type, plan.scaleIns[0].condition.right],
          ['LT', { value: 97 }],
          'the tier',
        );
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: an RSI-only entry previews at the last price marked estimated; bad fields read "—"',
      async () => {
        const page = await openPlans(browser);
        await openEditor(page, { reference: 'indicator:rsi_14_close:value' });
        assertEqual(
          await page.textContent('[data-figure="entry"] b'),
          '101',
          'entry at the last price',
        );
        assert(await page.$('[data-figure="entry"] [data-estimated]'), 'marked estimated');
        await page.fill('[data-field="initialQty"]', 'abc');
        const text = await page.textContent('.kx-plan-preview');
        assert(!/NaN|Infinity/.test(text), `no NaN or Infinity in the preview: ${text}`);
        assertEqual(
          await page.textContent('[data-scenario="A"] .kx-plan-figure dd'),
          '0',
          'no shares',
        );
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: a short from a position with its stop below the entry warns and cannot be saved',
      async () => {
        const page = await openPlans(browser);
        await openEditor(page, { position: { side: 'SHORT', entry: 100, stop: 95, target: 90 } });
        await page.waitForSelector('[data-warning="order"]');
        await page.click('[data-action="save"]');
        assertEqual(
          await page.textContent('.kx-plan-alert'),
          'A short stop must be above entry.',
          'refusal',
        );
        assertEqual(await callsOf(page, 'saveTradePlan'), [], 'nothing sent');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: a number field keeps what is typed; the stop switch and save take the latest figures',
      async () => {
        const scaleIn = {
          id: 'ADD1',
          label: 'ADD1',
          condition: leaf('TOUCH', { ref: 'price:last' }, { value: 95 }),
          qty: 10,
        };
        const page = await openPlans(browser, {
          data: { plans: [planRecord('a', { plan: { scaleIns: [scaleIn] } })] },
        });
        await page.click('.kx-plan-card[data-plan="a"]');
        await page.waitForSelector('.kx-plan-editor');
        const qtyA = () => page.textContent('[data-scenario="A"] .kx-plan-figure dd');
        await page.fill('[data-field="initialQty"]', '1.');
        await page.waitForFunction(
          () =>
            document.querySelector('[data-scenario="A"] .kx-plan-figure dd')?.textContent === '1',
        );
        assertEqual(await page.inputValue('[data-field="initialQty"]'), '1.', 'the text is kept');
        await page.fill('[data-field="initialQty"]', '30');
        assertEqual(await qtyA(), '30', 'scenario A follows');
        // The texts that a keystroke changes all over the form and the preview are written as
        // the draft changes: the tier's note, scenario B and the entry's distance from the new
        // average, (100 - 98.75) / 98.75.
        assertEqual(
          await page.evaluate(() =>
            [
              '.kx-plan-tier[data-tier="ADD1"] .kx-plan-note',
              '[data-scenario="B"] .kx-plan-figure dd',
              '.kx-plan-ladder li[data-kind="entry"] .kx-muted',
            ].map((s) => document.querySelector(s)?.textContent),
          ),
          ['Pullback · avg 98.75 · 40 sh', '40', '1.27%'],
          'the figures of the new quantity',
        );
        // Switched off and on, the stop sits 10 % under the average of every tier: (30 × 100 +
        // 10 × 95) / 40 = 98.75.
        await page.click('[data-field="stopOn"]');
        await page.click('[data-field="stopOn"]');
        assertEqual(await page.inputValue('[data-field="stop-price"]'), '88.88', 'the new stop');
        await page.fill('[data-field="initialQty"]', '7');
        await page.click('[data-action="save"]');
        await waitCalls(page, 'saveTradePlan', 1);
        const [[, plan]] = await callsOf(page, 'saveTradePlan');
        assertEqual([plan.initialQty, plan.stopLoss], [7, { value: 88.88 }], 'what is sent');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      "plans: the ladder's rows keep their own prices and distances as the average moves past a tier",
      async () => {
        const tier = (id, price) => ({
          id,
          label: id,
          condition: leaf('TOUCH', { ref: 'price:last' }, { value: price }),
          qty: 10,
        });
        const plan = { initialQty: 5, scaleIns: [tier('ADD1', 98), tier('ADD2', 96)] };
        const page = await openPlans(browser, { data: { plans: [planRecord('a', { plan })] } });
        await page.click('.kx-plan-card[data-plan="a"]');
        await page.waitForSelector('.kx-plan-editor');
        const ladder = () =>
          page.$$eval('.kx-plan-ladder li', (items) => items.map((li) => li.textContent));
        // (5 × 100 + 10 × 98 + 10 × 96) / 25 = 97.6 sits under ADD1; (30 × 100 + …) / 50 = 98.8
        // over it.
        const at5 = ['TP1 110 12.7%', 'LAST 101 3.48%', 'E1 100 2.46%', 'ADD1 98 0.41%'];
        const under = [...at5, 'AVG 97.6 0%', 'ADD2 96 -1.64%', 'SL 95 -2.66%'];
        const over = [
          ...['TP1 110 11.34%', 'LAST 101 2.23%', 'E1 100 1.21%', 'AVG 98.8 0%'],
          ...['ADD1 98 -0.81%', 'ADD2 96 -2.83%', 'SL 95 -3.85%'],
        ];
        // At 40 the average (99) moves without passing a tier: the rows stay in their places and
        // write their own distances.
        const at40 = [
          ...['TP1 110 11.11%', 'LAST 101 2.02%', 'E1 100 1.01%', 'AVG 99 0%'],
          ...['ADD1 98 -1.01%', 'ADD2 96 -3.03%', 'SL 95 -4.04%'],
        ];
        assertEqual(await ladder(), under, 'as opened');
        for (const [qty, rows] of [
          ['30', over],
          ['5', under],
          ['30', over],
          ['40', at40],
        ]) {
          await page.fill('[data-field="initialQty"]', qty);
          assertEqual(await ladder(), rows, `at ${qty}`);
        }
        noErrors(page);
        await page.close2();
      },
    ],
    [
      "plans: the core's refusal is shown as it comes and the form is kept",
      async () => {
        const refusal =
          'invalid storage input: The plan changed in another window. Reopen it to edit.';
        const page = await openPlans(browser, {
          data: { plans: [planRecord('a')], refuse: { saveTradePlan: refusal } },
        });
        await page.click('.kx-plan-card[data-plan="a"]');
        await page.waitForSelector('.kx-plan-editor');
        await page.fill('[data-field="name"]', 'Renamed plan');
        await page.click('[data-action="save"]');
        await page.waitForFunction(
          (r) => document.querySelector('.kx-plan-alert')?.textContent === r,
          refusal,
        );
        assertEqual(await page.inputValue('[data-field="name"]'), 'Renamed plan', 'the form stays');
        const [[, , expected, restart]] = await callsOf(page, 'saveTradePlan');
        assertEqual([expected, restart], [4, false], "saved against the record's revision");
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: cards read their status, pause with the revision, and open on Enter and Space; Escape gives the focus back',
      async () => {
        const plans = [
          planRecord('a'),
          planRecord('b', { enabled: false, stage: 'COMPLETED' }),
          planRecord('c', { stage: 'COMPLETED' }),
          planRecord('d', {
            stage: 'MANAGING',
            state: { openQty: 10, avgEntryPrice: 100.5, realizedPnl: 12.34 },
          }),
        ];
        const page = await openPlans(browser, { data: { plans } });
        await page.waitForSelector('.kx-plan-card[data-plan="d"]');
        const status = await page.$$eval('.kx-plan-status', (els) => els.map((e) => e.textContent));
        assertEqual(status, ['Armed', 'Paused', 'Done', 'Open 10'], 'statuses');
        await page.click('.kx-plan-card[data-plan="a"] .kx-plan-toggle');
        await waitCalls(page, 'saveTradePlan', 1);
        const [[, saved, revision, restart]] = await callsOf(page, 'saveTradePlan');
        assertEqual([saved.enabled, revision, restart], [false, 4, false], 'pause');
        assert(!(await page.$('.kx-plan-editor')), 'pausing does not open the card');
        for (const key of ['Enter', ' ']) {
          await page.focus('.kx-plan-card[data-plan="d"]');
          await page.keyboard.press(key);
          await page.waitForSelector('.kx-plan-editor');
          assert(
            (await page.textContent('.kx-plan-holding')).includes('Use Rearm to replace rules.'),
            'holding banner',
          );
          assert(await page.$('[data-action="rearm"]'), 'rearm offered');
          await page.keyboard.press('Escape');
          await page.waitForSelector('.kx-plan-editor', { state: 'detached' });
          assertEqual(
            await page.evaluate(() => document.activeElement?.getAttribute('data-plan')),
            'd',
            'focus back',
          );
        }
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: "plan-signal" reloads the alerts\' first page and shows the banner',
      async () => {
        const page = await openPlans(browser, {
          data: { plans: [planRecord('a')], signalPages: [[signalItem(1)]] },
        });
        await page.click('[data-tab="alerts"]');
        await waitCalls(page, 'listPlanSignals', 1);
        await page.evaluate((item) => window.kxPlan.fire('plan-signal', item), signalItem(2));
        await waitCalls(page, 'listPlanSignals', 2);
        assertEqual(
          (await callsOf(page, 'listPlanSignals')).map((c) => c[1]),
          [null, null],
          'first pages',
        );
        await page.waitForSelector('.kx-plan-banner');
        assertEqual(
          await page.textContent('.kx-plan-banner-open'),
          'Long entry · Plan a · 101.5 ↗',
          'banner',
        );
        await page.click('.kx-plan-banner-open');
        const scopes = await page.evaluate(() => window.kxPlan.scopes);
        assertEqual(
          scopes,
          [
            {
              scope: { symbol: SYMBOL, timeframe: '1h', adjustment: 'NONE' },
              refs: ['indicator:ema_20_close:value'],
            },
          ],
          'opened on a chart',
        );
        await page.click('.kx-plan-banner [aria-label="Dismiss"]');
        await page.waitForSelector('.kx-plan-banner', { state: 'detached' });
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: "Load earlier alerts" asks before the last item and hides after a page under 100; the footer opens the push channels',
      async () => {
        const first = Array.from({ length: 100 }, (_, i) => signalItem(200 - i));
        const earlier = Array.from({ length: 20 }, (_, i) =>
          signalItem(100 - i, { kind: 'STOP_LOSS' }),
        );
        const page = await openPlans(browser, { data: { signalPages: [first, earlier] } });
        await page.click('[data-tab="alerts"]');
        await page.waitForSelector('[data-action="loadEarlier"]');
        await page.click('[data-action="loadEarlier"]');
        await page.waitForFunction(
          () => document.querySelectorAll('.kx-plan-alerts li').length === 120,
        );
        assert(!(await page.$('[data-action="loadEarlier"]')), 'hidden after a short page');
        assertEqual(
          (await callsOf(page, 'listPlanSignals')).map((c) => c[1]),
          [null, 101],
          'before the last id',
        );
        await page.click('.kx-plan-tab[data-tab="alerts"] .kx-segmented button:nth-child(3)');
        assertEqual(await page.$$eval('.kx-plan-alerts li', (els) => els.length), 20, 'exits only');
        // The footer's "Push / Webhooks" opens the push channels.
        await page.click('.kx-trade-desk-foot [data-action="push"]');
        assertEqual((await callsOf(page, 'openPush')).length, 1, 'push channels opened');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: the journal recomputes a corrected leg, saves the review and exports it',
      async () => {
        const page = await openPlans(browser, { data: { journal: [journalEntry('j1')] } });
        await page.click('[data-tab="journal"]');
        await page.waitForSelector('[data-entry="j1"]');
        assert((await page.textContent('[data-figure="winRate"]')).includes('0W / 1L'), 'figures');
        await page.click('[data-entry="j1"] button');
        await page.waitForSelector('.kx-review');
        await page.fill('[data-field="leg1-price"]', '97.4');
        await page.waitForFunction(
          () =>
            document.querySelector('.kx-review [data-figure="adherence"] dd')?.textContent ===
            'SL violated',
        );
        assertEqual(
          await page.getAttribute('[data-leg="j1-2"]', 'data-status'),
          'ADJUSTED',
          'an edited auto fill',
        );
        assertEqual(
          await page.textContent('.kx-review [data-figure="pnl"] dd'),
          '-26.00 (-0.10%)',
          'P&L',
        );
        await page.click('.kx-review [data-action="save"]');
        await waitCalls(page, 'upsertJournalEntry', 1);
        const [[, saved]] = await callsOf(page, 'upsertJournalEntry');
        assertEqual(
          [saved.realizedPnl, saved.deviations, saved.rMultiple],
          [-26, ['SL_VIOLATED'], -1.3],
          'recomputed before saving',
        );
        await page.click('.kx-review [data-action="exportJson"]');
        await page.waitForSelector('.kx-review .kx-plan-note button');
        const [[, name, contents]] = await callsOf(page, 'saveTextDownload');
        assertEqual(name, 'nuvor-review-BTCUSDT-2026-01-05.json', 'file name');
        const doc = JSON.parse(contents);
        assertEqual(
          [doc.schema, doc.filter.range, doc.trades.length],
          ['nuvor.ai-review.v1', 'SINGLE_TRADE', 1],
          'document',
        );
        assert(
          (await page.textContent('.kx-review .kx-plan-note')).includes(
            'Saved to /home/user/Downloads/',
          ),
          'saved note',
        );
        await page.click('.kx-review .kx-plan-note button');
        await waitCalls(page, 'revealSavedFile', 1);
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'plans: a failed journal load keeps the entries with the error line',
      async () => {
        const page = await openPlans(browser, { data: { journal: [journalEntry('j1')] } });
        await page.click('[data-tab="journal"]');
        await page.waitForSelector('[data-entry="j1"]');
        await page.evaluate(() => {
          window.kxPlan.refuse.listJournalEntries = 'store locked';
          window.kxPlan.fire('journal-changed');
        });
        await page.waitForSelector('.kx-plan-tab[data-tab="journal"] .kx-plan-error');
        assert(await page.$('[data-entry="j1"]'), 'entries kept');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      "plans: pictures of the editor, the desk's tabs, the run log, the banner, the review and the export in both themes and languages",
      async () => {
        for (const locale of ['en', 'zh']) {
          for (const theme of ['dark', 'light']) {
            const tag = `${locale}-${theme}`;
            const plans = [
              planRecord('a', {
                plan: {
                  scaleIns: [
                    {
                      id: 'ADD1',
                      label: '加仓 #1',
                      condition: leaf('TOUCH', { ref: 'price:last' }, { value: 95 }),
                      qty: 10,
                    },
                  ],
                },
              }),
              planRecord('d', { stage: 'MANAGING', state: { openQty: 10, avgEntryPrice: 100.5 } }),
            ];
            const page = await openPlans(browser, {
              locale,
              theme,
              data: {
                plans,
                signalPages: [[signalItem(2), signalItem(1)]],
                journal: [journalEntry('j1')],
              },
            });
            await page.waitForSelector('.kx-plan-card[data-plan="d"]');
            await page.screenshot({ path: join(shots, `desk-plans-${tag}.png`) });
            await page.click('[data-tab="alerts"]');
            await page.waitForSelector('.kx-plan-alerts li');
            await page.evaluate((item) => window.kxPlan.fire('plan-signal', item), signalItem(3));
            await page.waitForSelector('.kx-plan-banner');
            await page.screenshot({ path: join(shots, `desk-alerts-banner-${tag}.png`) });
            await page.click('[data-tab="journal"]');
            await page.waitForSelector('[data-entry="j1"]');
            await page.screenshot({ path: join(shots, `desk-journal-${tag}.png`) });
            await page.click('[data-action="aiJson"]');
            await page.waitForSelector('.kx-export');
            await page.screenshot({ path: join(shots, `export-${tag}.png`) });
            await page.keyboard.press('Escape');
            await page.click('[data-entry="j1"] button');
            await page.waitForSelector('.kx-review');
            await page.screenshot({ path: join(shots, `review-${tag}.png`) });
            await page.keyboard.press('Escape');
            await page.click('[data-tab="plans"]');
            await page.click('.kx-plan-card[data-plan="a"]');
            await page.waitForSelector('.kx-plan-editor');
            await page.click('.kx-plan-runlog summary');
            await page.screenshot({ path: join(shots, `editor-quick-runlog-${tag}.png`) });
            await page.keyboard.press('Escape');
            await openEditor(page, { reference: 'indicator:rsi_14_close:value' });
            await page.screenshot({ path: join(shots, `editor-advanced-${tag}.png`) });
            noErrors(page);
            await page.close2();
          }
        }
      },
    ],
  ];
}

await runAlone(import.meta.url, planCases);
