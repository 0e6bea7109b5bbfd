// Browser cases of the chart engine and the chart pane, in the preview mode (and with a fake
// shell bridge where the core's failures are needed); panes that move in step are in
// linkedPaneCases.mjs.

import { join } from 'node:path';
import { assert, assertEqual, PATIENCE_MS } from './harness.mjs';
import { reloadWithIndicators } from './storedTabs.mjs';

export const nextFrames = (page, n = 2) =>
  page.evaluate(
    (k) =>
      new Promise((resolve) => {
        let left = k;
        const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );

export async function paneReady(page, selector = '.kx-pane') {
  await page.waitForSelector(`${selector}[data-state="ready"]`, { timeout: PATIENCE_MS });
}

/** Waits until `n` panes have loaded. */
export async function panesReady(page, n) {
  await page.waitForFunction(
    (k) => document.querySelectorAll('.kx-pane[data-state="ready"]').length === k,
    n,
    { timeout: PATIENCE_MS },
  );
}

/** Engine figures of the first (or given) pane, in page coordinates. */
export const engineState = (page, paneIndex = 0) =>
  page.evaluate((i) => {
    const host = document.querySelectorAll('.kx-pane-plot')[i];
    const e = host.__kxEngine;
    const r = host.getBoundingClientRect();
    return {
      left: r.left,
      top: r.top,
      width: r.width,
      height: r.height,
      plotWidth: e.plotWidth,
      plotHeight: e.plotHeight,
      spacing: e.time.barSpacing,
      offset: e.time.rightOffset,
      count: e.buffer.length,
      auto: e.mainPane().scale.auto,
      inertia: e.inertiaActive,
    };
  }, paneIndex);

export function chartCases({ browser, openApp, results }) {
  return [
    [
      'wheel zoom keeps the bar under the pointer, drag pans, inertia stops, axes reset on double-click, the magnet snaps',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        const s = await engineState(page);
        const x = s.left + s.plotWidth * 0.55;
        const y = s.top + s.plotHeight * 0.3;
        // Zoom in and out around the pointer: the bar under it stays within 1 px.
        for (const deltaY of [-240, -120, 300, 500]) {
          const drift = await page.evaluate(
            ([px, py, dy]) => {
              const host = document.querySelector('.kx-pane-plot');
              const e = host.__kxEngine;
              const r = host.getBoundingClientRect();
              const index = e.time.xToIndex(px - r.left);
              e.canvases[3].dispatchEvent(
                new WheelEvent('wheel', {
                  clientX: px,
                  clientY: py,
                  deltaY: dy,
                  bubbles: true,
                  cancelable: true,
                }),
              );
              return e.time.indexToX(index) - (px - r.left);
            },
            [x, y, deltaY],
          );
          assert(Math.abs(drift) <= 1, `bar drifted ${drift} px after a wheel of ${deltaY}`);
        }
        // A slow drag pans by the distance moved and leaves no inertia.
        await page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.resetView());
        const before = await engineState(page);
        await page.mouse.move(x, y);
        await page.mouse.down();
        for (let k = 1; k <= 10; k += 1) await page.mouse.move(x + k * 20, y);
        await page.waitForTimeout(120);
        await page.mouse.up();
        const panned = await engineState(page);
        const moved = (before.offset - panned.offset) * panned.spacing;
        assert(Math.abs(moved - 200) <= 2, `pan moved ${moved} px`);
        assert(!panned.inertia, 'no inertia after a slow release');
        // A fling starts inertia, which comes to rest (events sent at once, so the page's load does not
        // stretch the gesture).
        const flung = await page.evaluate(
          ([px, py]) => {
            const e = document.querySelector('.kx-pane-plot').__kxEngine;
            const target = e.canvases[3];
            const send = (type, dx) =>
              target.dispatchEvent(
                new PointerEvent(type, {
                  clientX: px + dx,
                  clientY: py,
                  button: 0,
                  pointerId: 1,
                  bubbles: true,
                }),
              );
            const wait = (ms) => {
              const until = performance.now() + ms;
              while (performance.now() < until);
            };
            send('pointerdown', 0);
            for (let k = 1; k <= 6; k += 1) {
              wait(4);
              send('pointermove', k * 12);
            }
            send('pointerup', 72);
            return e.inertiaActive;
          },
          [x, y],
        );
        assert(flung, 'inertia after a fling');
        await page.waitForFunction(
          () => !document.querySelector('.kx-pane-plot').__kxEngine.inertiaActive,
          null,
          {
            timeout: PATIENCE_MS,
          },
        );
        // Double-click on the time axis resets spacing and offset; on the price axis the auto scale.
        const timeAxisY = s.top + s.plotHeight + 14;
        await page.mouse.dblclick(s.left + 100, timeAxisY);
        const reset = await engineState(page);
        assertEqual([reset.spacing, reset.offset], [9.5, 8], 'time axis reset');
        const axisX = s.left + s.plotWidth + 30;
        await page.mouse.move(axisX, s.top + 100);
        await page.mouse.down();
        await page.mouse.move(axisX, s.top + 160, { steps: 4 });
        await page.mouse.up();
        assertEqual((await engineState(page)).auto, false, 'manual after a price-axis drag');
        await page.mouse.dblclick(axisX, s.top + 120);
        assertEqual((await engineState(page)).auto, true, 'auto after a price-axis double-click');
        // Magnet: 10 px above a bar's high snaps to it, 20 px above does not.
        await nextFrames(page, 12);
        const target = await page.evaluate(() => {
          const host = document.querySelector('.kx-pane-plot');
          const e = host.__kxEngine;
          const r = host.getBoundingClientRect();
          const b = e.buffer;
          const scale = e.mainPane().scale;
          for (let i = b.length - 30; i > b.length - 60; i -= 1) {
            const gap =
              scale.priceToY(Math.max(b.opens[i], b.closes[i])) - scale.priceToY(b.highs[i]);
            if (gap > 3)
              return {
                x: r.left + e.time.indexToX(i),
                y: r.top + scale.priceToY(b.highs[i]),
                high: b.highs[i],
              };
          }
          return null;
        });
        assert(target, 'a bar with a long upper wick');
        await page.mouse.move(target.x, target.y - 10);
        const snapped = await page.evaluate(() => ({
          ...document.querySelector('.kx-pane-plot').__kxEngine.crosshair,
        }));
        assertEqual(
          [snapped.snapped, snapped.field, snapped.price],
          [true, 'H', target.high],
          'snapped within 16 px',
        );
        await page.mouse.move(target.x, target.y - 20);
        const free = await page.evaluate(
          () => document.querySelector('.kx-pane-plot').__kxEngine.crosshair.snapped,
        );
        assertEqual(free, false, 'no snap at 20 px');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'up candles take the theme colour and swap under red-up; every candle style renders',
      async () => {
        const context = await browser.newContext();
        const page = await openApp(context);
        await paneReady(page);
        await nextFrames(page, 3);
        const upPixel = () =>
          page.evaluate(() => {
            const host = document.querySelector('.kx-pane-plot');
            const e = host.__kxEngine;
            const b = e.buffer;
            const scale = e.mainPane().scale;
            const ratio = window.devicePixelRatio || 1;
            const ctx = e.canvases[1].getContext('2d');
            for (let i = b.length - 5; i > b.length - 120; i -= 1) {
              const top = scale.priceToY(b.closes[i]);
              const bottom = scale.priceToY(b.opens[i]);
              if (b.closes[i] > b.opens[i] && bottom - top > 6) {
                const x = Math.round(e.time.indexToX(i) * ratio);
                const y = Math.round(((top + bottom) / 2) * ratio);
                return Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
              }
            }
            return null;
          });
        assertEqual(await upPixel(), [38, 166, 154], 'dark up colour #26a69a');
        await page.click('.kx-candle-btn');
        await page.click('.kx-candle-menu [data-value="redUp"]');
        await nextFrames(page, 3);
        assertEqual(await upPixel(), [239, 83, 80], 'red-up takes the down colour #ef5350');
        const upColourPixels = () =>
          page.evaluate(() => {
            const e = document.querySelector('.kx-pane-plot').__kxEngine;
            const c = e.canvases[1];
            const main = e.mainPane();
            const ratio = window.devicePixelRatio || 1;
            const data = c
              .getContext('2d')
              .getImageData(
                0,
                0,
                Math.floor(e.plotWidth * ratio),
                Math.floor(main.height * 0.75 * ratio),
              ).data;
            let n = 0;
            for (let k = 0; k < data.length; k += 4)
              if (data[k] === 239 && data[k + 1] === 83 && data[k + 2] === 80) n += 1;
            return n;
          });
        const counts = {};
        for (const style of ['SOLID', 'HOLLOW', 'HEIKIN_ASHI', 'LINE', 'AREA']) {
          await page.click(`.kx-candle-menu [data-candle-style="${style}"]`);
          await nextFrames(page, 3);
          assertEqual(
            await page.evaluate(
              () => document.querySelector('.kx-pane-plot').__kxEngine.candleStyle,
            ),
            style,
            'style applied',
          );
          counts[style] = await upColourPixels();
          await page.screenshot({ path: join(results, `style-${style.toLowerCase()}.png`) });
        }
        for (const [style, n] of Object.entries(counts))
          assert(n > 50, `${style} drew ${n} up pixels`);
        assert(counts.HOLLOW < counts.SOLID, `hollow ${counts.HOLLOW} < solid ${counts.SOLID}`);
        // A snapshot of the pane: a PNG with the caption, copied or downloaded.
        await page.keyboard.press('Escape');
        await page.keyboard.press('Control+Shift+S');
        await page.waitForSelector('.kx-toast');
        const toast = await page.textContent('.kx-toast');
        assert(
          ['图表快照已复制到剪贴板', '图表快照 PNG 已下载'].includes(toast),
          `snapshot toast ${toast}`,
        );
        await context.close();
      },
    ],
    [
      'paging older history stops at 50,000 bars and a simulated tick stream closes bars',
      async () => {
        const context = await browser.newContext();
        const page = await openApp(context);
        await paneReady(page);
        let count = (await engineState(page)).count;
        for (let round = 0; round < 60 && count < 50000; round += 1) {
          await page.evaluate(() => {
            const e = document.querySelector('.kx-pane-plot').__kxEngine;
            e.time.barSpacing = 0.5;
            e.time.pan(1e9);
            e.invalidate(15);
          });
          await page.waitForTimeout(150);
          count = (await engineState(page)).count;
        }
        assertEqual(count, 50000, 'bars after paging');
        await page.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          e.time.pan(1e9);
          e.invalidate(15);
        });
        await page.waitForTimeout(400);
        assertEqual((await engineState(page)).count, 50000, 'no page past the limit');
        const b = await page.evaluate(() => {
          const buf = document.querySelector('.kx-pane-plot').__kxEngine.buffer;
          let sorted = true;
          for (let i = 1; i < buf.length; i += 1)
            if (buf.timestamps[i] - buf.timestamps[i - 1] !== 60000) sorted = false;
          return sorted;
        });
        assert(b, 'one-minute steps across every page');
        // 250 ticks of 20 ms close the bar: the next bar appears one step later.
        const lastTime = await page.evaluate(() => {
          const buf = document.querySelector('.kx-pane-plot').__kxEngine.buffer;
          return buf.timestamps[buf.length - 1];
        });
        await page.waitForFunction(
          (t) => {
            const buf = document.querySelector('.kx-pane-plot').__kxEngine.buffer;
            return buf.timestamps[buf.length - 1] === t + 60000;
          },
          lastTime,
          { timeout: PATIENCE_MS },
        );
        await context.close();
      },
    ],
    [
      'compare: the search in compare mode adds a symbol drawn in its colour on a percentage scale; Clear all returns to linear',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        await page.click('.kx-compare-btn');
        await page.fill('.kx-symbol-search input', 'USDT');
        await page.waitForSelector('.kx-search-row[data-symbol="CRYPTO:BINANCE:ETHUSDT"]');
        assert(
          await page.isDisabled('.kx-search-row[data-symbol="CRYPTO:BINANCE:BTCUSDT"]'),
          "the pane's own symbol cannot be compared",
        );
        await page.click('.kx-search-row[data-symbol="CRYPTO:BINANCE:ETHUSDT"]');
        await page.waitForFunction(() =>
          document.querySelector('.kx-compare-header')?.textContent.includes('已对比（1/4）'),
        );
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-legend [data-compare="CRYPTO:BINANCE:ETHUSDT"]');
        await page.waitForFunction(
          () =>
            !document
              .querySelector('[data-compare="CRYPTO:BINANCE:ETHUSDT"]')
              .textContent.includes('Loading'),
        );
        await nextFrames(page, 3);
        const drawn = await page.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          const c = e.canvases[1];
          const r = window.devicePixelRatio || 1;
          const x0 = Math.ceil(e.plotWidth * r) + 2;
          const img = c.getContext('2d').getImageData(x0, 0, c.width - x0, c.height).data;
          let amber = 0;
          for (let k = 0; k < img.length; k += 4)
            if (img[k] === 245 && img[k + 1] === 158 && img[k + 2] === 11) amber += 1;
          return { amber, mode: e.mainPane().scale.mode, compares: e.compares.length };
        });
        assertEqual(drawn.mode, 'PERCENTAGE', 'scale mode with a compared symbol');
        assertEqual(drawn.compares, 1, 'compared series in the engine');
        assert(drawn.amber > 100, `the compared label in the price axis (${drawn.amber} px)`);
        await page.click('.kx-compare-btn');
        await page.click('.kx-compare-menu [data-action="clear"]');
        await page.waitForFunction(() => !document.querySelector('.kx-legend [data-compare]'));
        await nextFrames(page, 2);
        assertEqual(
          await page.evaluate(
            () => document.querySelector('.kx-pane-plot').__kxEngine.mainPane().scale.mode,
          ),
          'LINEAR',
          'scale mode after Clear all',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'an own-scale indicator leaves the candle range alone and spans its own; a band fill shades between its outputs',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        const out = await page.evaluate(async () => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
          e.events.historyNeeded = undefined;
          e.setIndicators([]);
          await frame();
          await frame();
          const main = e.mainPane().scale;
          const before = [main.bottom, main.top];
          const n = e.buffer.length;
          const line = (key, color) => ({ outputKey: key, valueRef: key, plot: 'LINE', color });
          e.setIndicators([
            {
              instanceId: 'own',
              kind: 'OBV',
              paneId: 'main',
              visible: true,
              scaleBinding: 'OWN_SCALE',
              series: [line('own', '#ff00ff')],
            },
            {
              instanceId: 'band',
              kind: 'BOLL',
              paneId: 'main',
              visible: true,
              bandFill: { upper: 'up', lower: 'lo', color: 'rgb(0, 255, 0)' },
              series: [line('up', 'rgba(0, 0, 0, 0)'), line('lo', 'rgba(0, 0, 0, 0)')],
            },
          ]);
          const c = e.buffer.closes;
          const own = Float64Array.from({ length: n }, (_, i) => 1e9 + i * 1e6);
          const up = Float64Array.from({ length: n }, (_, i) => c[i] * 1.002);
          const lo = Float64Array.from({ length: n }, (_, i) => c[i] * 0.998);
          e.applyIndicatorValues([
            { valueRef: 'own', values: own },
            { valueRef: 'up', values: up },
            { valueRef: 'lo', values: lo },
          ]);
          await frame();
          await frame();
          const cv = e.canvases[1];
          const img = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
          let green = 0;
          let top = Infinity;
          let bottom = -Infinity;
          for (let k = 0; k < img.length; k += 4) {
            if (img[k] === 0 && img[k + 1] === 255 && img[k + 2] === 0) green += 1;
            if (img[k] === 255 && img[k + 1] === 0 && img[k + 2] === 255) {
              const y = Math.floor(k / 4 / cv.width);
              top = Math.min(top, y);
              bottom = Math.max(bottom, y);
            }
          }
          const r = window.devicePixelRatio || 1;
          return {
            before,
            after: [main.bottom, main.top],
            green,
            span: (bottom - top) / r,
            plot: e.mainPane().height,
          };
        });
        assertEqual(out.after, out.before, 'main scale bounds with an own-scale indicator');
        assert(out.green > 200, `band fill pixels: ${out.green}`);
        assert(
          out.span > out.plot * 0.6,
          `the own-scale line spans ${out.span} px of a ${out.plot} px pane`,
        );
        await context.close();
      },
    ],
    [
      'the price-axis menu switches the main scale mode and collapses a sub-pane; an indicator menu hides RSI; Escape closes menus and the shortcuts dialog',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        const s = await engineState(page);
        const boxes = () =>
          page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.paneBoxes());
        const axisX = s.left + s.plotWidth + 30;
        await page.mouse.click(axisX, s.top + 80, { button: 'right' });
        await page.waitForSelector('.kx-axis-menu[data-target="main"]');
        assertEqual(
          await page.textContent('.kx-axis-menu [aria-checked="true"] >> nth=-1'),
          '✓常规坐标',
          'the current mode is checked',
        );
        await page.click('.kx-axis-menu >> text=对数坐标');
        await page.waitForFunction(
          () => document.querySelector('.kx-pane-plot').__kxEngine.mainPane().scale.mode === 'LOG',
        );
        assertEqual(await page.$('.kx-axis-menu'), null, 'the menu closes after a choice');
        const sub = (await boxes()).find((b) => b.id !== 'main');
        await page.mouse.click(axisX, s.top + sub.top + sub.height / 2, { button: 'right' });
        await page.waitForSelector(`.kx-axis-menu[data-target="${sub.id}"]`);
        await page.click('.kx-axis-menu >> text=收起窗格');
        assert((await boxes()).find((b) => b.id === sub.id).collapsed, 'sub-pane collapsed');
        await page.mouse.click(axisX, s.top + 80, { button: 'right' });
        await page.waitForSelector('.kx-axis-menu');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.querySelector('.kx-axis-menu'));
        // A right-click on the RSI line opens its menu; "隐藏指标" (hide indicator) hides it.
        const rsi = await page.evaluate((x) => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          const pane = e.panes.find((p) => p.id === 'sub:rsi-default');
          const ind = e.indicators.find((i) => i.instanceId === 'rsi-default');
          const i = Math.round(e.time.xToIndex(x));
          return pane.top + pane.scale.priceToY(ind.series[0].values[i]);
        }, s.plotWidth * 0.5);
        await page.mouse.click(s.left + s.plotWidth * 0.5, s.top + rsi, { button: 'right' });
        await page.waitForSelector('.kx-indicator-menu[data-target="rsi-default"]');
        // "添加到交易计划" (add to trade plan) opens the plan editor holding the series' reference.
        const rsiRef = await page.evaluate(
          () =>
            document
              .querySelector('.kx-pane-plot')
              .__kxEngine.indicators.find((i) => i.instanceId === 'rsi-default').series[0].valueRef,
        );
        await page.click('.kx-indicator-menu >> text=添加到交易计划');
        await page.waitForSelector('.kx-plan-editor');
        assert(
          await page.$$eval(
            '.kx-plan-editor .kx-plan-operand select',
            (selects, ref) => selects.some((x) => x.value === ref),
            rsiRef,
          ),
          `the editor holds ${rsiRef}`,
        );
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.querySelector('.kx-plan-editor'));
        await page.mouse.click(s.left + s.plotWidth * 0.5, s.top + rsi, { button: 'right' });
        await page.waitForSelector('.kx-indicator-menu[data-target="rsi-default"]');
        await page.click('.kx-indicator-menu >> text=隐藏指标');
        await page.waitForSelector('.kx-legend[data-instance="rsi-default"] .kx-legend-row.hidden');
        // "?" opens the shortcuts dialog, Escape closes it.
        await page.keyboard.press('?');
        await page.waitForSelector('.kx-shortcuts');
        const columns = await page.$$eval('.kx-shortcuts h3', (h) => h.map((x) => x.textContent));
        assertEqual(columns, ['导航', '绘图', '布局'], 'shortcut columns in the default locale');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.querySelector('.kx-shortcuts'));
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'the price-axis menus: auto scale turns on and off and keeps the range, a reset returns to auto',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        const s = await engineState(page);
        const scale = (id) =>
          page.evaluate((paneId) => {
            const e = document.querySelector('.kx-pane-plot').__kxEngine;
            const { auto, top, bottom } = e.panes.find((p) => p.id === paneId).scale;
            return { auto, top, bottom };
          }, id);
        const boxes = await page.evaluate(() =>
          document.querySelector('.kx-pane-plot').__kxEngine.paneBoxes(),
        );
        const axisX = s.left + s.plotWidth + 30;
        // The items by place, whatever the language: auto scale first, the reset after it.
        const choose = async (box, item) => {
          await page.mouse.click(axisX, s.top + box.top + box.height / 2, { button: 'right' });
          await page.waitForSelector(`.kx-axis-menu[data-target="${box.id}"]`);
          const checked = await page.getAttribute(
            '.kx-axis-menu .kx-menu-item >> nth=0',
            'aria-checked',
          );
          await page.click(`.kx-axis-menu .kx-menu-item >> nth=${item}`);
          await page.waitForFunction(() => !document.querySelector('.kx-axis-menu'));
          return checked;
        };
        const sub = boxes.find((b) => b.id !== 'main');
        const main = boxes.find((b) => b.id === 'main');
        const RESET = { [sub.id]: 1, main: 5 };
        for (const box of [sub, main]) {
          assertEqual(await choose(box, RESET[box.id]), 'true', `${box.id}: auto at first`);
          assertEqual((await scale(box.id)).auto, true, `${box.id}: a reset keeps auto on`);
          assertEqual(await choose(box, 0), 'true', `${box.id}: auto checked`);
          const held = await scale(box.id);
          assertEqual(held.auto, false, `${box.id}: auto off`);
          // The live bars of the preview go on; the range stays where it was.
          const revision = await page.evaluate(
            () => document.querySelector('.kx-pane-plot').__kxEngine.buffer.revision,
          );
          await page.waitForFunction(
            (n) => document.querySelector('.kx-pane-plot').__kxEngine.buffer.revision > n,
            revision,
          );
          await nextFrames(page, 4);
          assertEqual(await scale(box.id), held, `${box.id}: the range kept`);
          assertEqual(await choose(box, RESET[box.id]), 'false', `${box.id}: auto unchecked`);
          assertEqual((await scale(box.id)).auto, true, `${box.id}: reset to auto`);
          await choose(box, 0);
          assertEqual(await choose(box, 0), 'false', `${box.id}: auto off again`);
          assertEqual((await scale(box.id)).auto, true, `${box.id}: auto on again`);
        }
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'plan lines: drawn at their price, a click calls back, a drag of 3 px or more moves a draggable level without panning',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await paneReady(page);
        const at = await page.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          e.events.historyNeeded = undefined;
          const main = e.mainPane();
          const r = e.canvases[3].getBoundingClientRect();
          const mid =
            (main.scale.yToPrice(main.height * 0.3) + main.scale.yToPrice(main.height * 0.4)) / 2;
          const stop = main.scale.yToPrice(main.height * 0.7);
          window.__plan = [];
          e.setPlanLines(
            [
              { id: 'entry', price: mid, color: '#00ff00', label: 'Entry', draggable: true },
              { id: 'stop', price: stop, color: '#ff00ff', label: 'SL' },
            ],
            {
              click: (l) => window.__plan.push(['click', l.id]),
              drag: (l, p) => window.__plan.push(['drag', l.id, p]),
            },
          );
          return {
            x: r.left + e.plotWidth * 0.4,
            top: r.top,
            entryY: main.top + main.scale.priceToY(mid),
            stopY: main.top + main.scale.priceToY(stop),
            offset: e.time.rightOffset,
          };
        });
        await nextFrames(page, 2);
        const green = await page.evaluate((y) => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          const c = e.canvases[2];
          const r = window.devicePixelRatio || 1;
          const row = c.getContext('2d').getImageData(0, Math.round(y * r), c.width, 1).data;
          let n = 0;
          for (let k = 0; k < row.length; k += 4) if (row[k + 1] > 200 && row[k] < 60) n += 1;
          return n;
        }, at.entryY);
        assert(green > 200, `entry line pixels: ${green}`);
        await page.mouse.click(at.x, at.top + at.stopY + 5);
        await page.mouse.move(at.x, at.top + at.entryY - 4);
        await page.mouse.down();
        await page.mouse.move(at.x + 30, at.top + at.entryY + 20, { steps: 4 });
        await page.mouse.move(at.x + 30, at.top + at.entryY + 40, { steps: 4 });
        await page.mouse.up();
        const out = await page.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          return { calls: window.__plan, offset: e.time.rightOffset, main: e.mainPane() };
        });
        assertEqual(out.calls[0], ['click', 'stop'], 'a click on the stop line');
        assertEqual(out.calls[1][0] + out.calls[1][1], 'dragentry', 'a drag of the entry line');
        const want = await page.evaluate(
          (y) => document.querySelector('.kx-pane-plot').__kxEngine.mainPane().scale.yToPrice(y),
          at.entryY + 40 - out.main.top,
        );
        assert(
          Math.abs(out.calls[1][2] - want) <= 0.01,
          `dragged to ${out.calls[1][2]}, wanted ${want}`,
        );
        assertEqual(out.offset, at.offset, 'a plan-line drag does not pan');
        await context.close();
      },
    ],
    [
      'with volume, MACD and RSI sub-panes at 1440×900 each legend row sits at the top of its own pane',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await openApp(context);
        await paneReady(page);
        await reloadWithIndicators(page, {
          add: [{ instanceId: 'vol-1', kind: 'VOL', params: { maPeriod: 20 }, visible: true }],
          insertAt: 2,
        });
        await paneReady(page);
        await page.waitForFunction(() => document.querySelectorAll('.kx-legend-sub').length === 3);
        await nextFrames(page, 3);
        const placed = await page.evaluate(() => {
          const host = document.querySelector('.kx-pane-plot');
          const e = host.__kxEngine;
          const top = host.getBoundingClientRect().top;
          const grid = e.canvases[0];
          const r = grid.width / grid.getBoundingClientRect().width;
          return e
            .paneBoxes()
            .slice(1)
            .map((b) => {
              const legend = document.querySelector(
                `.kx-legend-sub[data-instance="${b.id.replace('sub:', '')}"]`,
              );
              // The separator drawn on the grid layer at the box's top, in the page.
              const drawn = grid.getBoundingClientRect().top + Math.round(b.top * r) / r - top;
              return [
                b.id,
                Math.round(legend.getBoundingClientRect().top - top - b.top),
                drawn - b.top,
              ];
            });
        });
        assertEqual(
          placed,
          [
            ['sub:vol-1', 2, 0],
            ['sub:macd-default', 2, 0],
            ['sub:rsi-default', 2, 0],
          ],
          'legend rows 2 px below their pane tops, panes drawn at their boxes',
        );
        await context.close();
      },
    ],
  ];
}
