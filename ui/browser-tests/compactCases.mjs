// Browser cases of the chart engine's compact mode: the engine alone beside its
// four-layer twin (pixels compared through screenshots), and a 2×2 workspace of the
// preview mode (canvases counted in the page).

import { join } from 'node:path';
import { assert, assertEqual } from './harness.mjs';
import { candleBodies, pixelsAt } from './pixels.mjs';
import { enginePage } from './enginePage.mjs';
import { nextFrames, paneReady, panesReady } from './chartCases.mjs';

const frames = (page, n = 3) => nextFrames(page, n);

/** The layer classes of the canvases in each engine host, in page order. */
const layersIn = (page, selector) =>
  page.$$eval(selector, (hosts) =>
    hosts.map((h) =>
      [...h.querySelectorAll('canvas')].map((c) => Number(c.className.match(/layer-(\d)/)[1])),
    ),
  );

/**
 * Decodes two PNG screenshots in the page and counts the pixels whose channels differ by
 * more than `tolerance`; also the largest difference of any channel.
 */
async function pixelDiff(page, a, b, tolerance = 2) {
  return page.evaluate(
    async ([x, y, tol]) => {
      const decode = async (b64) => {
        const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
        const bmp = await createImageBitmap(blob);
        const c = new OffscreenCanvas(bmp.width, bmp.height);
        const ctx = c.getContext('2d');
        ctx.drawImage(bmp, 0, 0);
        return ctx.getImageData(0, 0, bmp.width, bmp.height);
      };
      const [p, q] = await Promise.all([decode(x), decode(y)]);
      if (p.width !== q.width || p.height !== q.height)
        return { size: [p.width, p.height, q.width, q.height] };
      let off = 0;
      let max = 0;
      for (let k = 0; k < p.data.length; k += 4) {
        let d = 0;
        for (let j = 0; j < 3; j += 1) d = Math.max(d, Math.abs(p.data[k + j] - q.data[k + j]));
        max = Math.max(max, d);
        if (d > tol) off += 1;
      }
      return { off, max, pixels: p.width * p.height };
    },
    [a.toString('base64'), b.toString('base64'), tolerance],
  );
}

/** Two engines over the same chart, four layers and compact, compared step by step. */
async function compactMatchesLayers(browser, ratio) {
  const context = await browser.newContext({
    viewport: { width: 1300, height: 480 },
    deviceScaleFactor: ratio,
  });
  const page = await enginePage(context, {
    layered: 'left:0;top:0;width:640px;height:460px',
    compact: 'left:650px;top:0;width:640px;height:460px',
  });
  // The same chart twice: candles with volume, four EMA lines, a MACD-like sub-pane,
  // a pre-market band, the watermark and two plan levels.
  await page.evaluate(() => {
    const make = (id, compact) => {
      const host = document.getElementById(id);
      const e = window.kxChart(host, 5000, { compact });
      const n = e.buffer.length;
      const closes = e.buffer.closes.subarray(0, n);
      const fast = window.kxEma(closes, 12);
      const slow = window.kxEma(closes, 26);
      const macd = fast.map((v, i) => v - slow[i]);
      const signal = window.kxEma(macd, 9);
      e.setIndicators(
        [
          ...['ema10', 'ema20', 'ema50', 'ema100'].map((id) => ({
            instanceId: id,
            kind: 'EMA',
            paneId: 'main',
            visible: true,
            series: [
              {
                outputKey: 'value',
                valueRef: id,
                plot: 'LINE',
                color: '#38bdf8',
                lineWidth: 1.5,
              },
            ],
          })),
          {
            instanceId: 'macd',
            kind: 'MACD',
            paneId: 'sub:macd',
            visible: true,
            referenceLines: [{ value: 0 }],
            series: [
              { outputKey: 'hist', valueRef: 'hist', plot: 'HISTOGRAM', color: '#26a69a' },
              { outputKey: 'macd', valueRef: 'macd', plot: 'LINE', color: '#f59e0b' },
              { outputKey: 'signal', valueRef: 'signal', plot: 'LINE', color: '#a855f7' },
            ],
          },
        ],
        true,
      );
      e.applyIndicatorValues([
        { valueRef: 'hist', values: macd.map((v, i) => v - signal[i]) },
        { valueRef: 'macd', values: macd },
        { valueRef: 'signal', values: signal },
      ]);
      const t = e.buffer.timestamps;
      e.setSessionBands([{ kind: 'PRE', startMs: t[n - 40], endMs: t[n - 25] }]);
      e.setWatermark('BTCUSDT · 1m');
      return e;
    };
    window.engines = { layered: make('layered', false), compact: make('compact', true) };
    window.each = (fn) => Object.values(window.engines).forEach(fn);
  });
  const shot = (id) => page.locator(`#${id}`).screenshot();
  const same = async (what) => {
    await frames(page);
    const d = await pixelDiff(page, await shot('layered'), await shot('compact'));
    // Anti-aliased edges may round apart by a step or two; nothing more may differ.
    assert(d.off !== undefined && d.off <= d.pixels * 0.0005, `${what}: ${JSON.stringify(d)}`);
    return d;
  };
  const layers = async () => (await layersIn(page, '#layered, #compact'))[1];
  // Pointer events sent to both engines at the same point of their own view.
  const send = (type, x, y) =>
    page.evaluate(
      ([t, px, py]) =>
        window.each((e) => {
          const r = e.container.getBoundingClientRect();
          e.container.dispatchEvent(
            new PointerEvent(t, {
              clientX: r.left + px,
              clientY: r.top + py,
              button: 0,
              pointerId: 1,
              bubbles: true,
            }),
          );
        }),
      [type, x, y],
    );

  await frames(page);
  assertEqual(await layersIn(page, '#layered, #compact'), [[0, 1, 2, 3], [0]], 'idle');
  await same('idle');
  const idleShot = await shot('compact');
  const drawn = () => page.evaluate(() => window.engines.compact.framesDrawn);
  const before = await drawn();
  await page.waitForTimeout(300);
  assertEqual(await drawn(), before, 'no frames while idle');

  // The pointer over the price axis shows no crosshair and draws nothing.
  for (const y of [100, 140, 180]) await send('pointermove', 600, y);
  await frames(page);
  assertEqual(await drawn(), before, 'no frames for a pointer over the price axis');

  await send('pointermove', 300, 150);
  await frames(page);
  assertEqual(await layers(), [0, 3], 'the overlay on its own canvas, above');
  await same('crosshair');
  const moved = await pixelDiff(page, idleShot, await shot('compact'));
  assert(moved.off > 500, `the crosshair shows: ${JSON.stringify(moved)}`);
  // Moving the crosshair redraws the overlay canvas alone.
  await page.evaluate(() => {
    window.clears = [0, 0, 0, 0];
    window.engines.compact.canvases.forEach((c, i) => {
      const ctx = c.getContext('2d');
      const clear = ctx.clearRect.bind(ctx);
      ctx.clearRect = (...a) => {
        window.clears[i] += 1;
        clear(...a);
      };
    });
  });
  for (const x of [320, 340, 360]) {
    await send('pointermove', x, 170);
    await frames(page, 1);
  }
  await frames(page);
  const clears = await page.evaluate(() => window.clears);
  assert(clears[0] === 0 && clears[3] >= 3, `canvases cleared: ${clears}`);
  await same('crosshair moved');

  // Plan levels are on the drawings layer, which shares the canvas with the candles.
  const entryY = await page.evaluate(() => {
    const lines = (e) => {
      const main = e.mainPane();
      const mid = main.scale.yToPrice(main.height * 0.35);
      const low = main.scale.yToPrice(main.height * 0.75);
      e.setPlanLines([
        { id: 'entry', price: mid, color: '#00ff00', label: 'Entry', draggable: true },
        { id: 'stop', price: low, color: '#ff00ff', label: 'SL', dashed: true },
      ]);
      return main.top + main.height * 0.35;
    };
    return Object.values(window.engines).map(lines)[0];
  });
  await same('plan levels added beside the crosshair');
  await send('pointermove', 200, entryY - 3);
  await send('pointerdown', 200, entryY - 3);
  await send('pointermove', 200, entryY + 12);
  await send('pointermove', 200, entryY + 30);
  await frames(page);
  assertEqual(await layers(), [0, 2, 3], 'a dragged level on the drawings canvas');
  await same('a level being dragged');
  await send('pointerup', 200, entryY + 30);
  await frames(page);
  assertEqual(await layers(), [0, 3], 'the drawings back on the shared canvas');
  await same('the drag released');

  await send('pointerleave', 200, entryY + 30);
  await frames(page);
  assertEqual(await layers(), [0], 'the crosshair gone');
  await same('the overlay back on the shared canvas');

  // Changes of a single layer that shares the canvas: data, then drawings, then grid.
  await page.evaluate(() =>
    window.each((e) => {
      const b = e.buffer;
      const i = b.length - 1;
      e.upsertBar({
        time: b.timestamps[i],
        open: b.opens[i],
        high: b.highs[i] + 3,
        low: b.lows[i],
        close: b.closes[i] + 2.5,
        volume: b.volumes[i] * 3,
      });
    }),
  );
  await same('a live update of the last bar');
  const withLines = await shot('compact');
  await page.evaluate(() => window.each((e) => e.setPlanLines([])));
  await same('plan levels removed');
  const gone = await pixelDiff(page, withLines, await shot('compact'));
  assert(gone.off > 300, `the levels leave the shared canvas: ${JSON.stringify(gone)}`);
  await page.evaluate(() => window.each((e) => e.setWatermark('ETHUSDT · 5m')));
  await same('a new watermark');

  // The read-out box needs the overlay canvas too; its figures differ between the two.
  await page.evaluate(() => window.engines.compact.setShowStats(true));
  await frames(page);
  assertEqual(await layers(), [0, 3], 'the read-out box on the overlay canvas');
  await page.evaluate(() => window.engines.compact.setShowStats(false));
  await frames(page);
  assertEqual(await layers(), [0], 'the read-out box gone');

  // Leaving compact mode brings back the four canvases, and the same picture.
  await page.evaluate(() => window.engines.compact.setCompact(false));
  await frames(page);
  assertEqual(await layers(), [0, 1, 2, 3], 'four layers again');
  await same('out of compact mode');
  await page.evaluate(() => window.engines.compact.setCompact(true));
  await frames(page);
  assertEqual(await layers(), [0], 'compact again');
  await same('back in compact mode');
  // The snapshot composes the same picture in either mode.
  const snaps = await page.evaluate(() =>
    Object.values(window.engines).map((e) => e.captureSnapshot()),
  );
  const snap = (u) => Buffer.from(u.slice(u.indexOf(',') + 1), 'base64');
  const d = await pixelDiff(page, snap(snaps[0]), snap(snaps[1]));
  assert(d.off <= d.pixels * 0.0005, `snapshots: ${JSON.stringify(d)}`);
  assertEqual(page.errors, [], 'page errors');
  await context.close();
}

export function compactCases({ browser, openApp, results }) {
  return [
    [
      'compact mode draws the pixels of the four layers: idle, crosshair, a dragged level, one shared layer changed; pixel ratios 1 and 2',
      async () => {
        for (const ratio of [1, 2])
          await compactMatchesLayers(browser, ratio).catch((e) => {
            e.message = `pixel ratio ${ratio}: ${e.message}`;
            throw e;
          });
      },
    ],
    [
      'a 2×2 layout holds one canvas per pane while idle; the crosshair adds its overlay canvas until the pointer leaves',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const page = await openApp(context);
        await paneReady(page);
        await frames(page);
        assertEqual(await layersIn(page, '.kx-pane-plot'), [[0, 1, 2, 3]], 'one pane: four layers');
        await page.keyboard.press('Control+4');
        await panesReady(page, 4);
        await page.mouse.move(5, 5);
        await frames(page);
        assertEqual(
          await layersIn(page, '.kx-pane-plot'),
          [[0], [0], [0], [0]],
          'four panes, one canvas each',
        );
        // The pointer over the second pane; panes linked with it may show its crosshair too.
        const box = await page.locator('.kx-pane-plot >> nth=1').boundingBox();
        await page.mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.4);
        await frames(page);
        const shown = await page.$$eval('.kx-pane-plot', (hosts) =>
          hosts.map((h) => h.__kxEngine.crosshair.visible),
        );
        assertEqual(shown[1], true, 'crosshair in the pane under the pointer');
        assertEqual(
          await layersIn(page, '.kx-pane-plot'),
          shown.map((v) => (v ? [0, 3] : [0])),
          'an overlay canvas where a crosshair shows',
        );
        const shot = await page.screenshot({ path: join(results, 'layout-2x2-crosshair.png') });
        // The picture shows the four charts under their one canvas each: candle colours where
        // each pane's candles are.
        const points = [];
        for (let i = 0; i < 4; i += 1) {
          const b = await candleBodies(page, i);
          points.push(b.up ?? b.down);
        }
        const seen = await pixelsAt(page, shot, points);
        const candle = [JSON.stringify([38, 166, 154]), JSON.stringify([239, 83, 80])];
        assert(
          seen.length === 4 && seen.every((p) => candle.includes(JSON.stringify(p))),
          `candle colours in the four panes: ${JSON.stringify(seen)}`,
        );
        await page.mouse.move(box.x + box.width * 0.4, 2);
        await frames(page);
        assertEqual(
          await layersIn(page, '.kx-pane-plot'),
          [[0], [0], [0], [0]],
          'the pointer gone: one canvas each',
        );
        await page.keyboard.press('Control+1');
        await page.waitForFunction(() => document.querySelectorAll('.kx-pane').length === 1);
        await frames(page);
        assertEqual(await layersIn(page, '.kx-pane-plot'), [[0, 1, 2, 3]], 'one pane again');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'a plug-in on the drawings layer: drawn, dragged by the pointer without panning, its cursor, no frame while idle',
      async () => {
        const context = await browser.newContext({ viewport: { width: 900, height: 520 } });
        const page = await enginePage(context, { host: 'left:0;top:0;width:880px;height:500px' });
        const start = await page.evaluate(async () => {
          const { DRAWINGS } = window.KXChart;
          // A horizontal line that can be dragged: the smallest plug-in there is.
          class DraggableLine {
            layer = DRAWINGS;
            view = null;
            price = NaN;
            moves = 0;
            attach(view) {
              this.view = view;
            }
            detach() {
              this.view = null;
            }
            stateKey() {
              return String(this.price);
            }
            near(y) {
              return Math.abs(this.view.priceToY(this.price) - y) <= 6;
            }
            cursor(x, y) {
              return this.near(y) ? 'ns-resize' : null;
            }
            draw(ctx) {
              const y = Math.round(this.view.priceToY(this.price));
              ctx.fillStyle = '#ff00ff';
              ctx.fillRect(0, y - 1, this.view.plotWidth(), 2);
            }
            pointerDown(x, y) {
              if (!this.near(y)) return null;
              return {
                move: (_x, my) => {
                  this.moves += 1;
                  this.price = this.view.yToPrice(my);
                  this.view.invalidate(DRAWINGS);
                },
                end: () => {},
              };
            }
          }
          const host = document.getElementById('host');
          const e = window.kxChart(host, 500);
          // The price scale takes its range in the first frame.
          for (let i = 0; i < 2; i += 1) await new Promise((r) => requestAnimationFrame(r));
          const line = new DraggableLine();
          const main = e.mainPane();
          line.price = main.scale.yToPrice(main.height * 0.4);
          e.addPlugin(line);
          window.line = line;
          window.engine = e;
          return { y: main.top + main.scale.priceToY(line.price), x: e.plotWidth * 0.5 };
        });
        await frames(page);
        const magentaRow = (y) =>
          page.evaluate((row) => {
            const c = window.engine.canvases[2];
            const data = c.getContext('2d').getImageData(0, Math.round(row), c.width, 1).data;
            let n = 0;
            for (let k = 0; k < data.length; k += 4)
              if (data[k] > 200 && data[k + 1] < 60 && data[k + 2] > 200) n += 1;
            return n;
          }, y);
        assert((await magentaRow(start.y)) > 400, 'the line is drawn on the drawings layer');
        const cursor = () => page.evaluate(() => document.getElementById('host').style.cursor);
        await page.mouse.move(start.x, start.y + 30);
        assertEqual(await cursor(), 'crosshair', 'the engine cursor away from the line');
        await page.mouse.move(start.x, start.y + 2);
        assertEqual(await cursor(), 'ns-resize', 'the plug-in cursor over the line');
        const offset = await page.evaluate(() => window.engine.time.rightOffset);
        await page.mouse.down();
        await page.mouse.move(start.x + 40, start.y + 42, { steps: 5 });
        await page.mouse.up();
        await frames(page);
        const after = await page.evaluate(() => {
          const e = window.engine;
          const main = e.mainPane();
          return {
            y: main.top + main.scale.priceToY(window.line.price),
            moves: window.line.moves,
            offset: e.time.rightOffset,
          };
        });
        assert(after.moves >= 5, `the gesture got the moves: ${after.moves}`);
        assert(Math.abs(after.y - (start.y + 42)) < 1, `dragged to ${after.y}`);
        assertEqual(after.offset, offset, 'a claimed drag does not pan');
        assert((await magentaRow(after.y)) > 400, 'drawn where it was dragged to');
        assertEqual(await magentaRow(start.y), 0, 'and no longer where it was');
        // A pointer-down away from the line is declined: the engine pans.
        await page.mouse.move(start.x, start.y + 120);
        await page.mouse.down();
        await page.mouse.move(start.x - 60, start.y + 120, { steps: 4 });
        await page.mouse.up();
        const panned = await page.evaluate(() => window.engine.time.rightOffset);
        assert(panned !== offset, 'a declined pointer-down pans');
        // Idle: 30 display frames pass without an engine frame.
        await page.mouse.move(890, 510);
        const idle = await page.evaluate(async () => {
          const e = window.engine;
          const frame = () => new Promise((r) => requestAnimationFrame(r));
          while (e.inertiaActive) await frame();
          for (let i = 0; i < 3; i += 1) await frame();
          e.resetStats();
          for (let i = 0; i < 30; i += 1) await frame();
          return e.stats().frames;
        });
        assertEqual(idle, 0, 'no frame while idle');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'under a scaling transform the panes are laid out in the container layout pixels, where the legend is placed',
      async () => {
        const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
        const page = await enginePage(context, {
          wrap: 'left:0;top:0;width:800px;height:500px;transform:scale(0.5);transform-origin:0 0',
        });
        const laid = await page.evaluate(async () => {
          const host = document.createElement('div');
          host.style.cssText = 'position:absolute;inset:0';
          document.getElementById('wrap').appendChild(host);
          const e = window.kxChart(host, 500);
          window.engine = e;
          for (let i = 0; i < 3; i += 1) await new Promise((r) => requestAnimationFrame(r));
          return { plot: e.plotHeight, main: e.mainPane().height, width: e.plotWidth };
        });
        assertEqual(laid.plot, 500 - 28, 'plot height in layout pixels');
        assertEqual(laid.main, 500 - 28, 'the main pane fills it');
        // The pointer at the visual middle of the plot is the middle in layout pixels.
        await page.mouse.move((laid.width / 2) * 0.5, (laid.plot / 2) * 0.5);
        const raw = await page.evaluate(() => [
          window.engine.crosshair.rawX,
          window.engine.crosshair.rawY,
        ]);
        assert(
          Math.abs(raw[0] - laid.width / 2) <= 2 && Math.abs(raw[1] - laid.plot / 2) <= 2,
          `crosshair at ${raw}`,
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      "reported volumes in the core's [[time, volume], …] form reach the read-out, also after the first frame",
      async () => {
        const context = await browser.newContext({ viewport: { width: 900, height: 520 } });
        const page = await enginePage(context, { host: 'left:0;top:0;width:880px;height:500px' });
        const out = await page.evaluate(async () => {
          const frame = () => new Promise((r) => requestAnimationFrame(r));
          const e = window.kxChart(document.getElementById('host'), 300);
          const seen = [];
          e.events.readout = (r) => seen.push(r?.reportedVolume ?? null);
          for (let i = 0; i < 3; i += 1) await frame();
          const b = e.buffer;
          const last = b.timestamps[b.length - 1];
          e.setReportedVolumes([
            [b.timestamps[10], 4321],
            [last, 1234.5],
          ]);
          for (let i = 0; i < 3; i += 1) await frame();
          return {
            at10: e.readoutAt(10).reportedVolume,
            last: seen.at(-1),
            other: e.readoutAt(11).reportedVolume,
          };
        });
        assertEqual(out.at10, 4321, 'the read-out of a bar with a reported volume');
        assertEqual(out.other, null, 'a bar without one');
        assertEqual(out.last, 1234.5, 'the last bar read-out is sent again with it');
        await context.close();
      },
    ],
    [
      'a canvas is cleared only once it holds a frame: none at the first frame or after a resize; the bars taken off leave no candle behind',
      async () => {
        const context = await browser.newContext({ viewport: { width: 900, height: 520 } });
        const page = await enginePage(context, { host: 'left:0;top:0;width:880px;height:500px' });
        const out = await page.evaluate(async () => {
          const frame = () => new Promise((r) => requestAnimationFrame(r));
          const frames = async () => {
            for (let i = 0; i < 3; i += 1) await frame();
          };
          // Each layer canvas's clears, by its layer class.
          const clears = [0, 0, 0, 0];
          const clear = CanvasRenderingContext2D.prototype.clearRect;
          CanvasRenderingContext2D.prototype.clearRect = function (...a) {
            const layer = /kx-chart-layer-(\d)/.exec(this.canvas.className);
            if (layer) clears[Number(layer[1])] += 1;
            return clear.apply(this, a);
          };
          const taken = () => clears.splice(0, 4, 0, 0, 0, 0);
          const host = document.getElementById('host');
          const e = window.kxChart(host, 300);
          await frames();
          const first = taken();
          // The middle of the last candle's body, on the data layer's canvas.
          const b = e.buffer;
          const i = b.length - 1;
          const main = e.mainPane();
          const at = () => [
            Math.round(e.time.indexToX(i)),
            Math.round(main.top + main.scale.priceToY((b.opens[i] + b.closes[i]) / 2)),
          ];
          const [x, y] = at();
          const data = host.querySelector('.kx-chart-layer-1');
          const alpha = () => data.getContext('2d').getImageData(x, y, 1, 1).data[3];
          const drawn = alpha();
          e.setShowVolume(false);
          await frames();
          const redrawn = taken();
          e.clearBars();
          await frames();
          const gone = alpha();
          taken();
          host.style.width = '700px';
          await frames();
          return { first, drawn, redrawn, gone, resized: taken(), width: data.width };
        });
        assertEqual(out.first, [0, 0, 0, 0], 'clears at the first frame, by layer');
        assert(out.drawn > 0, `the last candle is drawn on the data layer (alpha ${out.drawn})`);
        assert(out.redrawn[1] >= 1, `a redrawn data layer is cleared first: ${out.redrawn}`);
        assertEqual(out.redrawn[2], 0, 'the drawings layer, never drawn on, is not cleared');
        assertEqual(out.gone, 0, 'no candle is left where the last one was');
        assertEqual(out.width, 700, 'the canvases took the new size');
        assertEqual(out.resized, [0, 0, 0, 0], 'clears at the first frame after a resize');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
