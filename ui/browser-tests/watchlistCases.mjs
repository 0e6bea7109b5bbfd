// Browser cases of the watchlist panel against a fake core: quotes from the viewport answer and
// the quote channel, the three-state sort with quote-less rows last, flags, sections, drag,
// rename and delete, the viewport sent 120 ms after a scroll, the active plans of each row, and
// the seed groups of the preview.

import { assert, assertEqual } from './harness.mjs';
import { paneReady } from './chartCases.mjs';
import { formulaShell } from './indicatorCases.mjs';
import { planRecord } from './planCases.mjs';

const BTC = 'CRYPTO:BINANCE:BTCUSDT';
const ETH = 'CRYPTO:BINANCE:ETHUSDT';
const SOL = 'CRYPTO:BINANCE:SOLUSDT';
const PEPE = 'CRYPTO:BINANCE:PEPEUSDT';
export const BIG = Array.from(
  { length: 200 },
  (_, i) => `US:NASDAQ:S${String(i).padStart(3, '0')}`,
);

const quote = (symbol, last, day, ts = 1000) => ({
  symbol,
  last,
  ts,
  source: 'ticker',
  facts: { session: '24/7', dayBase: { price: day } },
});

export const GROUPS = [
  {
    id: 'wl-crypto-core',
    name: 'Crypto',
    sortOrder: 0,
    symbols: [BTC, ETH, SOL, PEPE],
    updatedAtMs: 1,
  },
  { id: 'wl-big', name: 'Big', sortOrder: 1, symbols: BIG, updatedAtMs: 1 },
];

export function watchlistShell(extra = {}) {
  return formulaShell({
    list_watchlist_groups: { value: GROUPS },
    set_watchlist_viewport: { value: [quote(BTC, 65000, 64000), quote(ETH, 3000, 3100)] },
    fetch_quote_round: { value: [] },
    set_watchlist_group_symbols: { value: null },
    rename_watchlist_group: { reject: 'disk full' },
    delete_watchlist_group: { value: null },
    save_watchlist_group: { value: null },
    ...extra,
  });
}

const rows = (page) =>
  page.$$eval('.kx-wl-row', (els) =>
    els
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((e) => e.dataset.symbol),
  );
const cell = (page, symbol, q) =>
  page.textContent(`.kx-wl-row[data-symbol="${symbol}"] [data-q="${q}"]`);
const calls = (page, cmd) =>
  page.evaluate((c) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c), cmd);

/** Sends a quote down the panel's own subscription (watcher "main"). */
const push = (page, message) =>
  page.evaluate((m) => {
    const call = window.__NUVOR_CALLS__.find(
      (c) => c.cmd === 'subscribe_watchlist_quotes' && c.args.watcherId === 'main',
    );
    const id = Number(String(call.args.onQuote).split(':')[1]);
    window.__nextQuote = (window.__nextQuote ?? 0) + 1;
    window.__NUVOR_CALLBACKS__.get(id)({ index: window.__nextQuote - 1, message: m });
  }, message);

/** Fires an app-wide event at every listener the page registered for it. */
const fire = (page, event) =>
  page.evaluate((e) => {
    for (const c of window.__NUVOR_CALLS__)
      if (c.cmd === 'plugin:event|listen' && c.args.event === e)
        window.__NUVOR_CALLBACKS__.get(c.args.handler)?.({ event: e, payload: null });
  }, event);

/** A plan record on `symbol`. */
const planOn = (id, symbol, over = {}) =>
  planRecord(id, {
    ...over,
    plan: { scope: { symbol, timeframe: '1h', adjustment: 'NONE' }, ...over.plan },
  });

/** The "⚡" text of each row in order ("" without one). */
const bolts = (page) =>
  page.$$eval('.kx-wl-row', (els) =>
    els
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((e) => e.querySelector('.kx-wl-plans')?.textContent ?? ''),
  );

export function watchlistCases({ browser, openApp, shellContext, results }) {
  return [
    [
      'the watchlist shows live quotes, sorts in three states with quote-less rows last, and takes flags and sections',
      async () => {
        const context = await shellContext(watchlistShell());
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForSelector('.kx-wl-row');
        assertEqual(await rows(page), [BTC, ETH, SOL, PEPE], 'manual order');
        await page.waitForFunction(
          (s) =>
            document.querySelector(`.kx-wl-row[data-symbol="${s}"] [data-q="price"]`)
              .textContent === '65000.00',
          BTC,
        );
        assertEqual(await cell(page, BTC, 'primary'), '+1.56%', 'day change');
        assertEqual(await cell(page, SOL, 'price'), '—', 'no quote');
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some(
            (c) => c.cmd === 'subscribe_watchlist_quotes' && c.args.watcherId === 'main',
          ),
        );
        await push(page, quote(BTC, 65100.5, 64000, 2000));
        // An older quote and one of a symbol not in the list change nothing.
        await push(page, quote(BTC, 1, 64000, 1500));
        await push(page, quote('CRYPTO:BINANCE:DOGEUSDT', 1, 1, 9000));
        await page.waitForFunction(
          (s) =>
            document.querySelector(`.kx-wl-row[data-symbol="${s}"] [data-q="price"]`)
              .textContent === '65100.50',
          BTC,
        );
        await push(page, quote(PEPE, 0.00001234, 0.00001, 3000));
        await page.waitForFunction(
          (s) =>
            document.querySelector(`.kx-wl-row[data-symbol="${s}"] [data-q="price"]`)
              .textContent === '0.00001234',
          PEPE,
        );
        // Day: descending, ascending, manual; SOL (no quote) last both ways.
        await page.click('[data-sort="day"]');
        assertEqual(await rows(page), [PEPE, BTC, ETH, SOL], 'descending');
        await page.click('[data-sort="day"]');
        assertEqual(await rows(page), [ETH, BTC, PEPE, SOL], 'ascending');
        await page.click('[data-sort="day"]');
        assertEqual(await rows(page), [BTC, ETH, SOL, PEPE], 'manual again');
        // The flag dot cycles through the four colours and back.
        const dot = `.kx-wl-row[data-symbol="${ETH}"] .kx-wl-flag`;
        const titles = [];
        for (let k = 0; k < 5; k += 1) {
          await page.click(dot);
          titles.push(await page.getAttribute(dot, 'title'));
        }
        assertEqual(
          titles,
          [
            'Red flag (click to cycle)',
            'Yellow flag (click to cycle)',
            'Green flag (click to cycle)',
            'Blue flag (click to cycle)',
            'Click to flag',
          ],
          'flag cycle',
        );
        await page.click(dot);
        assertEqual(
          await page.evaluate(() => localStorage.getItem('nuvor.watchlist.flags.v1')),
          JSON.stringify({ [ETH]: 'RED' }),
          'stored flags',
        );
        await page.click('.kx-wl-pill[data-flag="RED"]');
        assertEqual(await rows(page), [ETH], 'red only');
        await page.click('.kx-wl-pill >> nth=0');
        // A section header from the row menu, above its row in manual order.
        await page.click(`.kx-wl-row[data-symbol="${SOL}"]`, { button: 'right' });
        await page.click('.kx-wl-menu button:has-text("Add section header")');
        await page.fill('.kx-wl-inline input', 'Memes');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-wl-section');
        assertEqual(await page.textContent('.kx-wl-section'), 'Memes', 'section header');
        await page.screenshot({ path: `${results}/watchlist-panel.png` });
        // Drag PEPE onto BTC: the new order is written.
        await page.dragAndDrop(
          `.kx-wl-row[data-symbol="${PEPE}"]`,
          `.kx-wl-row[data-symbol="${BTC}"]`,
        );
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'set_watchlist_group_symbols'),
        );
        assertEqual(
          (await calls(page, 'set_watchlist_group_symbols')).at(-1).args,
          { groupId: 'wl-crypto-core', symbols: [PEPE, BTC, ETH, SOL], sourceWindowId: 'main' },
          'drag writes the order',
        );
        // A row opens its symbol on Enter.
        await page.focus(`.kx-wl-row[data-symbol="${ETH}"]`);
        await page.keyboard.press('Enter');
        await page.waitForSelector(`.kx-pane[data-symbol="${ETH}"]`);
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'watchlist groups rename (reloading after a refusal) and delete, never the last; the viewport follows a scroll after 120 ms',
      async () => {
        const context = await shellContext(watchlistShell());
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForSelector('.kx-wl-tab[data-group="wl-big"]');
        await page.click('.kx-wl-tab[data-group="wl-big"]');
        await page.waitForSelector(`.kx-wl-row[data-symbol="${BIG[0]}"]`);
        const inView = () =>
          page.evaluate(() => {
            const el = document.querySelector('.kx-wl-scroll');
            const first = Math.floor(el.scrollTop / 42);
            const last = Math.ceil((el.scrollTop + el.clientHeight) / 42) - 1;
            return [Math.max(0, first - 2), last + 2];
          });
        const lastViewport = async () =>
          (await calls(page, 'set_watchlist_viewport'))
            .filter((c) => c.args.watcherId === 'main')
            .at(-1);
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some(
            (c) => c.cmd === 'set_watchlist_viewport' && c.args.symbolIds?.[0] === 'US:NASDAQ:S000',
          ),
        );
        let [a, b] = await inView();
        assertEqual((await lastViewport()).args.symbolIds, BIG.slice(a, b + 1), 'rows in view ±2');
        const scrolledAt = await page.evaluate(() => {
          document.querySelector('.kx-wl-scroll').scrollTop = 42 * 60;
          return performance.now();
        });
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some(
            (c) => c.cmd === 'set_watchlist_viewport' && c.args.symbolIds?.[0] === 'US:NASDAQ:S058',
          ),
        );
        [a, b] = await inView();
        const sent = await lastViewport();
        assertEqual(sent.args.symbolIds, BIG.slice(a, b + 1), 'rows in view ±2 after a scroll');
        assert(sent.at - scrolledAt >= 110, `sent ${sent.at - scrolledAt} ms after the scroll`);
        assert(
          (await page.$$eval('.kx-wl-row', (els) => els.length)) < 40,
          'only the rows near the view are in the page',
        );
        // A refused rename reloads the groups.
        const lists = (await calls(page, 'list_watchlist_groups')).length;
        await page.dblclick('.kx-wl-tab[data-group="wl-big"]');
        await page.fill('.kx-wl-inline input', 'Huge');
        await page.keyboard.press('Enter');
        await page.waitForFunction(
          (n) => window.__NUVOR_CALLS__.filter((c) => c.cmd === 'list_watchlist_groups').length > n,
          lists,
        );
        await page.waitForFunction(
          () =>
            document.querySelector('.kx-wl-tab[data-group="wl-big"]').textContent === 'Big (200)',
        );
        assertEqual(
          (await calls(page, 'rename_watchlist_group'))[0].args,
          { groupId: 'wl-big', name: 'Huge', sourceWindowId: 'main' },
          'rename asked',
        );
        // Edit mode: delete one group; the last one cannot go.
        await page.click('.kx-wl-head button:has-text("Edit")');
        await page.click('.kx-wl-tab-wrap:has([data-group="wl-big"]) .kx-wl-chip-x');
        await page.waitForSelector('.kx-wl-tab[data-group="wl-big"]', { state: 'detached' });
        assertEqual(
          (await calls(page, 'delete_watchlist_group'))[0].args,
          { groupId: 'wl-big', sourceWindowId: 'main' },
          'delete asked',
        );
        const del = '.kx-wl-editbar button.kx-danger';
        assert(await page.isDisabled(del), 'the last group cannot be deleted');
        assertEqual(await page.getAttribute(del, 'title'), 'Keep at least one group', 'its title');
        assertEqual(await page.$$eval('.kx-wl-chip-x', (els) => els.length), 0, 'no delete chip');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'watchlist rows show "⚡" and the count of active plans on their symbol, and follow the plan events',
      async () => {
        // Before: BTC has a waiting and a managing plan (a paused one does not count), ETH only a
        // completed one, SOL one. After a change: one BTC plan paused, ETH armed again, SOL's gone.
        const before = [
          planOn('a', BTC),
          planOn('b', BTC, { stage: 'MANAGING', state: { openQty: 5 } }),
          planOn('c', BTC, { enabled: false }),
          planOn('d', ETH, { stage: 'COMPLETED' }),
          planOn('e', SOL),
          planOn('f', 'US:NASDAQ:AAPL'),
        ];
        const after = [
          planOn('a', BTC),
          planOn('b', BTC, { enabled: false, stage: 'MANAGING' }),
          planOn('d', ETH),
        ];
        const context = await shellContext(
          watchlistShell({
            list_trade_plans: { sequence: [{ value: before }, { value: after }] },
            take_plan_focus: { value: null },
          }),
        );
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForSelector('.kx-wl-row .kx-wl-plans');
        assertEqual(await bolts(page), ['⚡2', '', '⚡1', ''], 'counts of BTC, ETH, SOL, PEPE');
        assertEqual(
          (await calls(page, 'list_trade_plans')).length,
          1,
          'the panel read the records the window loaded, asking no more',
        );
        await page.screenshot({ path: `${results}/watchlist-plan-counts.png` });
        await fire(page, 'plans-changed');
        await page.waitForFunction(
          (s) => !document.querySelector(`.kx-wl-row[data-symbol="${s}"] .kx-wl-plans`),
          SOL,
        );
        assertEqual(await bolts(page), ['⚡1', '⚡1', '', ''], 'counts after the change');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'in the preview the watchlist shows the seed groups, toggles with ⌘B and steps with Space',
      async () => {
        const context = await browser.newContext();
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForSelector('.kx-wl-row');
        assertEqual(
          await page.$$eval('.kx-wl-tab', (els) => els.map((e) => e.dataset.group)),
          ['wl-crypto-core', 'wl-us-tech', 'wl-cn-core'],
          'seed groups',
        );
        await page.click('.kx-pane-plot');
        await page.keyboard.press('Space');
        await page.waitForSelector('.kx-pane[data-symbol="CRYPTO:BINANCE:ETHUSDT"]');
        await page.keyboard.press('Shift+Space');
        await page.waitForSelector('.kx-pane[data-symbol="CRYPTO:BINANCE:BTCUSDT"]');
        await page.keyboard.press('Control+b');
        await page.waitForSelector('.kx-wl', { state: 'detached' });
        await page.keyboard.press('Control+b');
        await page.waitForSelector('.kx-wl');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'five idle seconds with the watchlist open and no quote ask for no animation frame',
      async () => {
        const context = await shellContext(
          watchlistShell({ set_watchlist_viewport: { value: [] } }),
        );
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForSelector('.kx-wl-row');
        // Past the first frames of the load and the panel.
        await page.waitForTimeout(1500);
        const frames = await page.evaluate(async () => {
          let n = 0;
          const raf = window.requestAnimationFrame;
          window.requestAnimationFrame = (cb) => {
            n += 1;
            return raf(cb);
          };
          await new Promise((r) => setTimeout(r, 5000));
          window.requestAnimationFrame = raf;
          return n;
        });
        assertEqual(frames, 0, 'animation frames while idle');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
