// Browser cases of chart panes that move in step: the panes of a layout following one another,
// the crosshair shared by the pages of a link group, and bar replay with a pane that follows it
// in time, in the preview mode.

import { join } from 'node:path';
import { assert, assertEqual, PATIENCE_MS } from './harness.mjs';
import { candleBodies, countColours, DARK, pixelsAt } from './pixels.mjs';
import { nextFrames, paneReady, panesReady, engineState } from './chartCases.mjs';

/** The time of the first pane's crosshair. */
const crosshairTime = (page) =>
  page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.crosshair.time);

/** Waits until the first pane shows another page's crosshair at `time`. */
const remoteCrosshairAt = (page, time) =>
  page.waitForFunction(
    (t) => {
      const c = document.querySelector('.kx-pane-plot').__kxEngine.crosshair;
      return c.visible && c.remote && c.time === t;
    },
    time,
    { timeout: PATIENCE_MS },
  );

export function linkedPaneCases({ browser, openApp, results }) {
  return [
    [
      'a 2×2 layout, RED panes follow a symbol change, typing "60" Enter gives 1h',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await openApp(context);
        await paneReady(page);
        await page.keyboard.press('Control+4');
        await panesReady(page, 4);
        await nextFrames(page, 3);
        const quad = await page.screenshot({ path: join(results, 'layout-2x2.png') });
        // The picture shows four charts: a candle of the theme's colours in each pane.
        const points = [];
        for (let i = 0; i < 4; i += 1) {
          const b = await candleBodies(page, i);
          points.push(b.up ?? b.down);
        }
        assert(points.every(Boolean), `candles in every pane: ${JSON.stringify(points)}`);
        const seen = await pixelsAt(page, quad, points);
        assert(
          seen.every((p) =>
            [DARK.up, DARK.down].some((c) => JSON.stringify(c) === JSON.stringify(p)),
          ),
          `candle colours in the four panes: ${JSON.stringify(seen)}`,
        );
        const panes = () =>
          page.$$eval('.kx-pane', (els) =>
            els.map((e) => [
              e.dataset.paneId,
              e.dataset.symbol,
              e.dataset.linkGroup,
              e.dataset.timeframe,
            ]),
          );
        const list = await panes();
        // Put the first two panes (tree order is the rendering order of their tiles) in RED, the others off.
        const groupOf = async (i, g) => {
          await page.click(`.kx-pane[data-pane-id="${list[i][0]}"] .kx-chain-badge`);
          await page.click(`.kx-chain-popover [data-group="${g}"]`);
          await page.keyboard.press('Escape');
        };
        await groupOf(0, 'RED');
        await groupOf(1, 'RED');
        await groupOf(2, 'NONE');
        await groupOf(3, 'NONE');
        await page.click(`.kx-pane[data-pane-id="${list[0][0]}"] .kx-pane-symbol`);
        await page.fill('.kx-symbol-search input', 'ETH');
        await page.waitForSelector('.kx-search-row[data-symbol="CRYPTO:BINANCE:ETHUSDT"]');
        await page.click('.kx-search-row[data-symbol="CRYPTO:BINANCE:ETHUSDT"]');
        await page.waitForTimeout(200);
        const after = await panes();
        assertEqual(
          after.map((p) => p[1]),
          ['CRYPTO:BINANCE:ETHUSDT', 'CRYPTO:BINANCE:ETHUSDT', list[2][1], list[3][1]],
          'symbols after the change',
        );
        // Quick timeframe on the active pane.
        await page.click(`.kx-pane[data-pane-id="${list[3][0]}"] .kx-value-row`);
        await page.keyboard.type('60');
        assertEqual(await page.getAttribute('.kx-quick-tf', 'data-buffer'), '60', 'read-out');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-toast');
        assertEqual(await page.textContent('.kx-toast'), '周期 → 1h', 'toast');
        assertEqual((await panes())[3][3], '1h', 'timeframe of the active pane');
        // Saved as a template, the layout shows as a card on the new-tab page.
        await page.click('.kx-layout-btn');
        await page.fill('.kx-layout-menu input', 'Quad watch');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-toast >> text=Quad watch');
        await page.keyboard.press('Escape');
        await page.click('.kx-tab-new');
        await page.waitForSelector('.kx-newtab .kx-card');
        const cardShot = await page.screenshot({ path: join(results, 'new-tab.png') });
        // The saved layout's card sketches its four panes; no chart is drawn behind it.
        assertEqual(
          await page.$$eval('.kx-newtab .kx-card .kx-mini-pane', (p) => p.length),
          4,
          'panes sketched on the card',
        );
        assertEqual(
          await countColours(page, cardShot, [DARK.up, DARK.down]),
          [0, 0],
          'candle pixels on the new-tab page',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      "a crosshair moves in step between two pages of the same link group, and shows where the other page's view has no place for its time once the view comes to it",
      async () => {
        const context = await browser.newContext();
        const a = await openApp(context);
        const b = await openApp(
          context,
          '?windowId=kx-win-7&detached=1&symbol=CRYPTO:BINANCE:BTCUSDT&tf=1m&linkGroup=BLUE',
        );
        await paneReady(a);
        await paneReady(b);
        const s = await engineState(a);
        const x = s.left + s.plotWidth * 0.5;
        await a.mouse.move(x, s.top + 100);
        const sent = await crosshairTime(a);
        await remoteCrosshairAt(b, sent);
        await a.mouse.move(s.left + s.plotWidth + 200, s.top + s.height + 300);
        await a.mouse.move(5, 5);
        await b.waitForFunction(
          () => !document.querySelector('.kx-pane-plot').__kxEngine.crosshair.visible,
          null,
          {
            timeout: PATIENCE_MS,
          },
        );

        // B looks at its oldest bars (as a move of another pane's view would centre it, so
        // nothing is sent back), A points at its newest: B keeps the time without a place, as
        // while its bars are still loading, and shows it once its view comes to it.
        await b.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          e.setExternalViewportCenter(e.buffer.timestamps[5]);
        });
        await a.mouse.move(s.left + s.plotWidth * 0.9, s.top + 100);
        const newest = await crosshairTime(a);
        await b.waitForFunction(
          (t) => document.querySelector('.kx-pane-plot').__kxEngine.m.externalTime === t,
          newest,
          { timeout: PATIENCE_MS },
        );
        assert(
          !(await b.evaluate(
            () => document.querySelector('.kx-pane-plot').__kxEngine.crosshair.visible,
          )),
          'hidden while its time is outside the view',
        );
        await b.evaluate(
          (t) => document.querySelector('.kx-pane-plot').__kxEngine.setExternalViewportCenter(t),
          newest,
        );
        await remoteCrosshairAt(b, newest);
        await context.close();
      },
    ],
    [
      'bar replay: pick a bar, step with the arrow keys, play, paper trade, a 15m pane follows in time, Exit restores',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await openApp(context);
        await paneReady(page);
        await page.keyboard.press('Control+2');
        await panesReady(page, 2);
        const tfs = await page.$$eval('.kx-pane', (els) => els.map((e) => e.dataset.timeframe));
        assertEqual(tfs, ['1m', '15m'], 'pane timeframes');
        const figures = () =>
          page.evaluate(() =>
            [...document.querySelectorAll('.kx-pane-plot')].map((h) => {
              const b = h.__kxEngine.buffer;
              return {
                n: b.length,
                last: b.timestamps[b.length - 1],
                pick: h.__kxEngine.replayPickMode,
              };
            }),
          );
        const before = await figures();
        await page.click('.kx-pane >> nth=0');
        await page.click('.kx-replay-btn');
        await page.waitForSelector('.kx-replay-bar');
        assertEqual(
          await page.textContent('.kx-toast'),
          '点击图表上的任意 K 线选择复盘起点',
          'pick toast',
        );
        assert((await figures())[0].pick, 'the active pane is in pick mode');
        const s = await engineState(page);
        await page.mouse.click(s.left + s.plotWidth * 0.15, s.top + s.plotHeight * 0.4);
        await page.waitForSelector('.kx-replay-bar [data-field="index"]');
        const picked = await figures();
        assert(!picked[0].pick, 'pick mode ends with the pick');
        assert(picked[0].n < before[0].n && picked[0].n > 5, `bars shown: ${picked[0].n}`);
        assert(picked[1].last <= picked[0].last, '15m pane ends at the cut-off');
        assert(
          picked[1].n < before[1].n,
          `15m pane is cut too: ${JSON.stringify([before, picked])}`,
        );
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowLeft');
        assertEqual((await figures())[0].n, picked[0].n + 1, 'after → → ←');
        assertEqual(
          await page.textContent('.kx-replay-bar [data-field="index"]'),
          `${picked[0].n + 1}/${before[0].n}`,
          'index read-out',
        );
        await page.click('.kx-replay-bar [data-action="buy"]');
        await page.keyboard.press('ArrowRight');
        await page.click('.kx-replay-bar [data-action="flat"]');
        assert(
          /胜率 \d+% · 1$/.test(await page.textContent('.kx-replay-bar [data-field="pnl"]')),
          'one closed trade in the read-out',
        );
        await page.selectOption('.kx-replay-bar select', '10');
        await page.click('.kx-replay-bar [data-action="play"]');
        await page.waitForFunction(
          (n) => document.querySelector('.kx-pane-plot').__kxEngine.buffer.length >= n + 4,
          picked[0].n,
        );
        await page.click('.kx-replay-bar [data-action="play"]');
        await page.click('.kx-replay-bar >> text=退出');
        await page.waitForFunction(() => !document.querySelector('.kx-replay-bar'));
        const after = await figures();
        assert(after[0].n >= before[0].n && after[1].n >= before[1].n, 'Exit restores the bars');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
