// Browser cases of the shell around the charts in the preview mode: workspace tabs, and the
// dark and light pictures of a full chart held to the colours they must show.

import { join } from 'node:path';
import { assert, assertEqual, PATIENCE_MS } from './harness.mjs';
import { nextFrames, paneReady } from './chartCases.mjs';
import { candleBodies, countColours, DARK, pixelsAt } from './pixels.mjs';

// A core that answers a chart pane's first load with 300 bars and no metadata or indicators.
const CHART_REPLIES = {
  startup_storage_error: { value: null },
  subscribe_sync_bus: { value: 7 },
  fetch_bars_binary: { kxb1: { count: 300, start: 1700000100000, step: 900000 } },
  fetch_last_bar_meta: { reject: 'no meta' },
  compute_chart_indicators: { reject: 'not in this test' },
  close_chart_session: { value: null },
  list_drawings: { value: [] },
};

// An init script that holds the page's frames from its first script: the frame callbacks wait,
// and no paint is reported. `__runHeldFrames` runs the waiting callbacks once, still holding;
// `__letFramesGo` runs them and holds no more.
function holdFrames() {
  const held = [];
  let holding = true;
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (f) => (holding ? held.push(f) : frame(f));
  const entries = performance.getEntriesByName.bind(performance);
  performance.getEntriesByName = (name, type) =>
    holding && name === 'first-contentful-paint' ? [] : entries(name, type);
  window.__runHeldFrames = () => {
    const now = performance.now();
    held.splice(0).forEach((f) => f(now));
  };
  window.__letFramesGo = () => {
    holding = false;
    held.splice(0).forEach((f) => frame(f));
  };
}

export function shellCases({ browser, openApp, shellContext, results }) {
  return [
    [
      "the window's first frame is painted before the chart draws into it",
      async () => {
        const context = await browser.newContext();
        // From the page's first script: once the shell is in the page, the frames the charts
        // have drawn are read just after the next frame, the window's first, has been painted.
        // (A chart is made once that frame is out, and may draw in the very next one: its own
        // first frame is not the window's.)
        await context.addInitScript(() => {
          window.__firstFrameDraws = null;
          const watch = new MutationObserver(() => {
            if (!document.querySelector('.kx-app') || window.__firstFrameDraws !== null) return;
            watch.disconnect();
            window.__firstFrameDraws = -1;
            requestAnimationFrame(() =>
              setTimeout(() => {
                const engines = [...document.querySelectorAll('.kx-chart-engine')];
                window.__firstFrameDraws = engines.reduce(
                  (n, el) => n + el.__kxEngine.stats().frames,
                  0,
                );
              }, 0),
            );
          });
          watch.observe(document, { subtree: true, childList: true });
        });
        const page = await openApp(context);
        // (null >= 0 holds in JavaScript: the count is waited for as a number.)
        await page.waitForFunction(
          () => typeof window.__firstFrameDraws === 'number' && window.__firstFrameDraws >= 0,
        );
        assertEqual(
          await page.evaluate(() => window.__firstFrameDraws),
          0,
          "frames the charts drew by the end of the window's first frame",
        );
        // The chart draws in a frame after that.
        await paneReady(page);
        await page.waitForFunction(
          () => document.querySelector('.kx-chart-engine').__kxEngine.stats().frames > 0,
        );
        await context.close();
      },
    ],
    [
      "the views' effects wait for the window's first frame, with the drawing favourites open",
      async () => {
        // A view that updates its state in the shell's first commit renders again at once and
        // runs every view's effects, the charts' engines among them, before the first paint. At
        // the end of the task that commits the shell (its first mutation's microtask) no chart
        // engine may be built yet.
        const context = await browser.newContext();
        await context.addInitScript(() => {
          localStorage.setItem('nuvor.drawingFavoritesOpen.v1', '1');
          window.__engineAtCommit = null;
          const watch = new MutationObserver(() => {
            if (!document.querySelector('.kx-draw-favorites')) return;
            watch.disconnect();
            window.__engineAtCommit = document.querySelector('.kx-chart-engine') !== null;
          });
          watch.observe(document, { subtree: true, childList: true });
        });
        const page = await openApp(context);
        await page.waitForFunction(() => window.__engineAtCommit !== null);
        assertEqual(
          await page.evaluate(() => window.__engineAtCommit),
          false,
          'a chart engine built in the task that committed the shell',
        );
        // The favourites bar still holds its place inside the window, and the chart comes.
        await paneReady(page);
        await context.close();
      },
    ],
    [
      "a chart pane asks for its bars at once and for its drawings once the window's first frame is painted",
      async () => {
        // The bars are on their way while the window lays out and paints its first frame; the
        // pane's drawings, its quote line and the rest of its effects would hold that frame back
        // if they came in the effects of the shell's first commit. Here the page's frames are
        // held from its first script (the frame callbacks wait, and no paint is reported) until
        // the case lets them go.
        const context = await shellContext(CHART_REPLIES);
        await context.addInitScript(holdFrames);
        const page = await openApp(context);
        const asked = () => page.evaluate(() => window.__NUVOR_CALLS__.map((c) => c.cmd));
        // (Polled on a timer: the page's frame callbacks are held.)
        await page.waitForFunction(
          () => window.__NUVOR_CALLS__.some((c) => c.cmd === 'fetch_bars_binary'),
          null,
          { polling: 20 },
        );
        // The engine is made in the effects of the commit that put the pane in the page, the
        // bars asked there too: once they are, those effects have all run.
        const before = await asked();
        for (const cmd of ['list_drawings', 'quote_issues'])
          assert(!before.includes(cmd), `${cmd} asked before the first frame: ${before}`);
        await page.evaluate(() => window.__letFramesGo());
        await paneReady(page);
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'list_drawings'),
        );
        assertEqual(
          await page.evaluate(
            () => document.querySelector('.kx-pane-plot').__kxEngine.buffer.length,
          ),
          300,
          'bars in the chart',
        );
        await context.close();
      },
    ],
    [
      'the chart the window reopens with is asked for as the page starts and drawn in its first frame',
      async () => {
        const context = await shellContext(CHART_REPLIES);
        // A first start stores the window's tabs.
        const first = await openApp(context);
        await paneReady(first);
        await first.waitForFunction(() => localStorage.getItem('nuvor.workspace.tabs.v1'));
        await first.close();
        // The second start: the page's frame callbacks wait, and no paint is reported, until the
        // case runs them.
        await context.addInitScript(holdFrames);
        const page = await openApp(context);
        await page.waitForFunction(
          () => document.querySelector('.kx-pane')?.dataset.state === 'ready',
          null,
          { polling: 20 },
        );
        const asked = await page.evaluate(() => window.__NUVOR_CALLS__.map((c) => c.cmd));
        // One load, asked for before the shell's own first calls.
        assertEqual(
          asked.filter((c) => c === 'fetch_bars_binary').length,
          1,
          `first pages asked for: ${asked}`,
        );
        assert(
          asked.indexOf('fetch_bars_binary') < asked.indexOf('list_workspace_layouts'),
          `the first page asked for after the shell's calls: ${asked}`,
        );
        // The window's first frame, still unpainted, draws the bars.
        await page.evaluate(() => window.__runHeldFrames());
        const drawn = await page.evaluate(() => {
          const engine = document.querySelector('.kx-pane-plot').__kxEngine;
          return { at: engine.firstBarsDrawnAt, bars: engine.buffer.length };
        });
        assert(drawn.at !== null, "the bars were not drawn in the window's first frame");
        assertEqual(drawn.bars, 300, 'bars in the chart');
        await context.close();
      },
    ],
    [
      'tabs: create, rename, drag and close survive a reload',
      async () => {
        const context = await browser.newContext();
        const page = await openApp(context);
        await paneReady(page);
        const titles = () =>
          page.$$eval('.kx-tab .kx-tab-title', (els) => els.map((e) => e.textContent));
        assertEqual(
          await page.$$eval('.kx-tab-close', (els) => els.length),
          0,
          'no close button on one tab',
        );
        await page.click('.kx-tab-new');
        await page.waitForSelector('.kx-newtab');
        const emptyShot = await page.screenshot({ path: join(results, 'new-tab-empty.png') });
        // The new-tab page shows no chart: not a pixel of a candle colour.
        assertEqual(
          await countColours(page, emptyShot, [DARK.up, DARK.down]),
          [0, 0],
          'candle pixels on the new-tab page',
        );
        await page.click('.kx-newtab [data-preset="2H"]');
        await page.waitForSelector('.kx-pane >> nth=1');
        await page.click('.kx-tab-new');
        assertEqual((await titles()).length, 3, 'three tabs');
        // Rename the second tab.
        await page.dblclick('.kx-tab >> nth=1');
        await page.fill('.kx-tab-input', '  Scalps  ');
        await page.keyboard.press('Enter');
        // Drag the first tab past the middle of the second.
        const box = await page.locator('.kx-tab >> nth=0').boundingBox();
        const next = await page.locator('.kx-tab >> nth=1').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(next.x + next.width * 0.7, box.y + box.height / 2, { steps: 8 });
        await page.mouse.up();
        const ordered = await titles();
        assertEqual(ordered[0], 'Scalps', 'renamed tab moved to the front');
        // Close the last (new) tab with the middle button.
        await page.click('.kx-tab >> nth=2', { button: 'middle' });
        await page.waitForTimeout(500);
        const kept = await titles();
        assertEqual(kept.length, 2, 'two tabs left');
        const stored = await page.evaluate(() =>
          JSON.parse(localStorage.getItem('nuvor.workspace.tabs.v1')),
        );
        assertEqual(stored.tabs.length, 2, 'stored tabs after 350 ms');
        await page.reload();
        await paneReady(page);
        assertEqual(await titles(), kept, 'tabs after a reload');
        await context.close();
      },
    ],
    [
      'tabs and the session autosave are written when the page goes inside their delays',
      async () => {
        const context = await browser.newContext();
        // The page's timers are the test's from its first script: a delayed write scheduled
        // while it loads cannot land on a real timer in the middle of the checks.
        await context.clock.install();
        const page = await openApp(context);
        await paneReady(page);
        const stored = () =>
          page.evaluate(() => {
            const tabs = JSON.parse(localStorage.getItem('nuvor.workspace.tabs.v1') ?? 'null');
            const layouts = JSON.parse(localStorage.getItem('nuvor.workspaces.v1') ?? '[]');
            const auto = layouts.find((l) => l.id === '__session_autosave__');
            return {
              tabPanes: tabs && Object.keys(JSON.parse(tabs.tabs[0].payloadJson).panes).length,
              autoPanes: auto ? Object.keys(JSON.parse(auto.payloadJson).panes).length : null,
            };
          });
        // The page's timers stand still from here: the delayed writes wait until hidden.
        await page.clock.pauseAt(Date.now() + 60_000);
        const before = await stored();
        await page.keyboard.press('Control+2');
        await page.waitForSelector('.kx-pane >> nth=1');
        assertEqual(await stored(), before, 'nothing written inside the delays');
        await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
        assertEqual(await stored(), { tabPanes: 2, autoPanes: 2 }, 'written as the page goes');
        await context.close();
      },
    ],
    [
      'screenshots: dark and light themes with a 5,000-bar chart and its MACD sub-pane',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForFunction(
          () => document.querySelector('.kx-pane-plot').__kxEngine.buffer.length >= 5000,
          null,
          { timeout: PATIENCE_MS },
        );
        for (const theme of ['dark', 'light']) {
          if (theme === 'light') {
            await page.click('.kx-settings-btn');
            await page.click('[data-name="theme"] button[data-value="light"]');
            await page.click('.kx-settings-btn');
          }
          await page.evaluate(() => {
            const e = document.querySelector('.kx-pane-plot').__kxEngine;
            e.events.historyNeeded = undefined;
            e.fitContent();
          });
          await nextFrames(page, 4);
          await page.screenshot({ path: join(results, `chart-${theme}.png`) });
          await page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.resetView());
          await nextFrames(page, 4);
          const shot = await page.screenshot({ path: join(results, `chart-${theme}-macd.png`) });
          // The picture shows the theme's candle colours where the candles are, its background
          // around them, and the price pane with the MACD and RSI panes under it.
          const bodies = await candleBodies(page);
          assert(bodies.up && bodies.down, `candles to look at: ${JSON.stringify(bodies)}`);
          const box = await page.evaluate(() => {
            const e = document.querySelector('.kx-pane-plot').__kxEngine;
            const r = e.canvases[1].getBoundingClientRect();
            // The strip at the top of the price pane stays clear of candles (its top margin).
            const strip = [0.35, 0.45, 0.55, 0.65, 0.75].map((f) => [
              r.left + e.plotWidth * f,
              r.top + 4,
            ]);
            return { strip, panes: e.paneBoxes().length };
          });
          const [up, down, ...strip] = await pixelsAt(page, shot, [
            bodies.up,
            bodies.down,
            ...box.strip,
          ]);
          const colours = {
            dark: { up: [38, 166, 154], down: [239, 83, 80], bg: [11, 14, 20] },
            light: { up: [8, 153, 129], down: [242, 54, 69], bg: [255, 255, 255] },
          }[theme];
          // A grid line may cross one of the strip's points; most show the background.
          const same = (p) => JSON.stringify(p) === JSON.stringify(colours.bg);
          const bg = strip.filter(same).length >= 3 ? colours.bg : strip;
          assertEqual(
            { up, down, bg, panes: box.panes },
            { ...colours, panes: 3 },
            `${theme} picture`,
          );
        }
        await context.close();
      },
    ],
    [
      'the shortcuts and the legal notices are modal: a close button, the focus kept inside and given back',
      async () => {
        const context = await browser.newContext();
        const page = await openApp(context);
        await paneReady(page);
        const focusIn = (selector) =>
          page.evaluate((s) => !!document.activeElement?.closest(s), selector);
        const tabAround = async (dialog, what) => {
          for (let i = 0; i < 6; i += 1) {
            await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
            assert(await focusIn(dialog), `${what}: the focus left after ${i + 1} presses`);
          }
        };
        for (const [action, dialog] of [
          ['shortcuts', '.kx-shortcuts'],
          ['notices', '.kx-legal-dialog'],
        ]) {
          // Opened from the settings menu, which closes: closed by its button or Escape, the
          // focus returns to the menu's button (a press outside puts it where the press was).
          for (const close of ['button', 'Escape', 'outside']) {
            const what = `${action} closed by ${close}`;
            await page.click('.kx-settings-btn');
            await page.click(`.kx-settings-menu [data-action="${action}"]`);
            await page.waitForSelector(`${dialog}[role="dialog"][aria-modal="true"]`);
            assert(await focusIn(dialog), `${what}: the focus starts inside`);
            await tabAround(dialog, what);
            if (close === 'button') await page.click(`${dialog} [data-action="close"]`);
            else if (close === 'Escape') await page.keyboard.press('Escape');
            else await page.mouse.click(5, 400);
            await page.waitForSelector(dialog, { state: 'detached' });
            if (close === 'outside') continue;
            assert(
              await page.evaluate(() =>
                document.activeElement?.classList.contains('kx-settings-btn'),
              ),
              `${what}: the focus is back on the settings button`,
            );
          }
        }
        // The close button speaks the interface's language; a licence opens from the keyboard.
        await page.click('.kx-settings-btn');
        await page.click('.kx-settings-menu [data-action="notices"]');
        await page.click('.kx-legal-nav [data-page="thirdParty"]');
        await page.waitForSelector('.kx-legal-dialog .kx-notices-filter');
        assertEqual(
          await page.textContent('.kx-legal-dialog [data-action="close"]'),
          '完成',
          'the close button in Chinese',
        );
        await page.focus('.kx-notices-filter');
        await page.keyboard.press('Tab');
        assert(
          await page.evaluate(() => document.activeElement?.tagName === 'SUMMARY'),
          'Tab from the filter reaches the first licence',
        );
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-legal-dialog details[open] pre');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-legal-dialog', { state: 'detached' });
        // "?" opens the shortcuts over the chart and closes them again.
        await page.keyboard.press('?');
        await page.waitForSelector('.kx-shortcuts[aria-modal="true"]');
        await tabAround('.kx-shortcuts', 'shortcuts opened by "?"');
        await page.keyboard.press('?');
        await page.waitForSelector('.kx-shortcuts', { state: 'detached' });
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'hints inside menus show beside the menu, never over its headings; a drawing group shows no tooltip over its open flyout',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        // Rests the pointer on `control` and reads where its hint shows.
        const hint = async (control) => {
          await page.hover(control);
          await page.waitForSelector('.kx-menu-tip', { timeout: PATIENCE_MS });
          return page.evaluate((selector) => {
            const el = document.querySelector(selector);
            const box = (e) => e.getBoundingClientRect();
            const meets = (a, b) =>
              a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
            const tip = box(document.querySelector('.kx-menu-tip'));
            const c = box(el);
            return {
              text: document.querySelector('.kx-menu-tip').textContent,
              overMenu: meets(tip, box(el.closest('.kx-popover'))),
              overHeading: [...document.querySelectorAll('.kx-popover-title')].some((h) =>
                meets(tip, box(h)),
              ),
              level: tip.top < c.bottom && c.top < tip.bottom,
              inWindow: tip.left >= 0 && tip.right <= innerWidth,
              title: el.getAttribute('title'),
            };
          }, control);
        };
        const clear = { overMenu: false, overHeading: false, level: true, inWindow: true };
        const expectClear = (got, text, what) => {
          const { text: shown, title, ...place } = got;
          assertEqual(place, clear, `${what}: where the hint shows`);
          assertEqual(shown, text, `${what}: the hint`);
          assertEqual(title, null, `${what}: no native tooltip under the pointer`);
        };
        // The pin star of the last minute timeframe, above the hours' heading.
        await page.click('.kx-tf-strip .kx-menu-anchor > .kx-btn');
        const star = '.kx-tf-more .kx-section:nth-child(2) .kx-tf-item:last-child .kx-icon-btn';
        expectClear(await hint(star), '固定到工具栏', 'timeframe pin');
        await page.screenshot({ path: join(results, 'menu-hint-timeframes.png') });
        await page.mouse.move(640, 600);
        await page.waitForSelector('.kx-menu-tip', { state: 'detached' });
        await page.click('.kx-tf-strip .kx-menu-anchor > .kx-btn');
        // A drawing flyout opens beside its group: the group's button keeps its tooltip back,
        // and a star's hint shows beside the flyout.
        const group = '.kx-draw-group[data-group="trend"]';
        const title = () => page.$eval(`${group} .kx-draw-btn`, (b) => b.getAttribute('title'));
        assert((await title()) !== null, "the group's tooltip while its flyout is closed");
        await page.click(`${group} .kx-draw-caret`);
        await page.waitForSelector('.kx-draw-flyout');
        assertEqual(await title(), null, "the group's tooltip while its flyout is open");
        const fav =
          '.kx-draw-flyout .kx-draw-section:first-child .kx-draw-tool-row:last-child .kx-draw-star';
        expectClear(await hint(fav), '固定到收藏栏／取消固定', 'drawing favourite star');
        await page.screenshot({ path: join(results, 'menu-hint-drawing-tools.png') });
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-draw-flyout', { state: 'detached' });
        assertEqual(await page.$$('.kx-menu-tip'), [], 'the hint leaves with its menu');
        assert((await title()) !== null, "the group's tooltip once its flyout closed");
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'the top bar, its menus, the symbol search and the shortcuts speak the chosen language',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await openApp(context);
        await paneReady(page);
        // Latin words that Chinese texts keep: names, tickers, venues and key names.
        const KEPT = new Set(['Nuvor', 'BTCUSDT', 'Binance', 'Ctrl', 'Shift', 'Alt', 'Enter']);
        const KEPT_ZH = new Set([...KEPT, 'Tab', 'Esc', 'Space', 'EN', 'K', 'Webhook']);
        // Words of two letters or more: single letters are timeframe units and key names.
        const words = (selector) =>
          page.$$eval(selector, (els) =>
            els.flatMap((e) => {
              const copy = e.cloneNode(true);
              const texts = [];
              const walk = document.createTreeWalker(copy, NodeFilter.SHOW_TEXT);
              while (walk.nextNode()) texts.push(walk.currentNode.nodeValue);
              return [
                ...texts,
                ...[...copy.querySelectorAll('[title], [data-tip]')].flatMap((x) => [
                  x.getAttribute('title') ?? '',
                  x.getAttribute('data-tip') ?? '',
                ]),
              ].flatMap((text) => text.match(/[A-Za-z]{2,}/g) ?? []);
            }),
          );
        const seen = async (locale) => {
          const found = [...(await words('.kx-topbar'))];
          for (const [button, menu] of [
            ['.kx-candle-btn', '.kx-candle-menu'],
            ['.kx-layout-btn', '.kx-layout-menu'],
            ['.kx-settings-btn', '.kx-settings-menu'],
            ['.kx-tf-strip .kx-menu-anchor > .kx-btn', '.kx-tf-more'],
          ]) {
            await page.click(button);
            await page.waitForSelector(menu);
            found.push(...(await words(menu)));
            if (menu === '.kx-layout-menu')
              await page.screenshot({ path: join(results, `layout-menu-${locale}.png`) });
            await page.click(button);
            await page.waitForSelector(menu, { state: 'detached' });
          }
          await page.keyboard.press('?');
          await page.waitForSelector('.kx-shortcuts');
          found.push(...(await words('.kx-shortcuts')));
          await page.screenshot({ path: join(results, `shortcuts-${locale}.png`) });
          await page.keyboard.press('Escape');
          await page.waitForSelector('.kx-shortcuts', { state: 'detached' });
          await page.click('.kx-symbol-btn');
          await page.waitForSelector('.kx-symbol-search');
          found.push(...(await words('.kx-symbol-search .kx-segmented')));
          await page.keyboard.press('Escape');
          await page.waitForSelector('.kx-symbol-search', { state: 'detached' });
          return found;
        };
        const zh = await seen('zh');
        assertEqual(
          zh.filter((w) => !KEPT_ZH.has(w)),
          [],
          'Latin words in the Chinese interface',
        );
        await page.click('.kx-settings-btn');
        await page.click('[data-name="language"] button[data-value="en"]');
        await page.click('[data-name="theme"] button[data-value="light"]');
        await page.waitForFunction(() => document.documentElement.lang === 'en');
        await page.click('.kx-settings-btn');
        const en = await seen('en');
        for (const word of ['Compare', 'Replay', 'Presets', 'Navigation', 'Seconds', 'Light'])
          assert(en.includes(word), `"${word}" in the English interface: ${en.join(' ')}`);
        assert(
          !(await page.$$eval('.kx-topbar, .kx-topbar *', (els) =>
            els.some((e) => /[\u4e00-\u9fff]/.test(e.getAttribute('title') ?? '')),
          )),
          'no Chinese titles in the English top bar',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
