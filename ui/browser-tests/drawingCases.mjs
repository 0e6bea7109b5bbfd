// Browser cases of the drawing engine on the chart engine: every kind placed by pointer,
// handles, positions, history, lock, hide, erase, visibility by timeframe, an idle page with
// 500 drawings, and a gallery per family in both themes (saved beside the build).

import { join } from 'node:path';
import { assert, assertEqual, PATIENCE_MS } from './harness.mjs';
import { nextFrames } from './chartCases.mjs';
import { drawingsPage } from './drawingsPage.mjs';

const HOST = 'left:0;top:0;width:1200px;height:700px';

/** A page with a drawing chart of `n` bars as `window.c`. */
async function chart(browser, { n = 400, timeframe = '1m' } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1200, height: 700 },
    deviceScaleFactor: 1,
  });
  const page = await drawingsPage(context, { host: HOST });
  await page.evaluate(
    ([count, tf]) => {
      const c = window.kxDrawChart(document.getElementById('host'), count, { timeframe: tf });
      window.c = c;
      // the screen point at fractions of the plot, its bar and price, and a drawing builder
      window.kxAt = (fx, fy) => {
        const f = c.p.frame();
        return [
          f.plot.left + fx * (f.plot.right - f.plot.left),
          f.plot.top + fy * (f.plot.bottom - f.plot.top),
        ];
      };
      window.kxAnchor = (fx, fy) => {
        const [x, y] = window.kxAt(fx, fy);
        const i = Math.round(c.e.time.xToIndex(x));
        return { utcMs: c.e.buffer.timestamps[i], price: c.p.frame().priceAt(y) };
      };
      window.kxMake = (id, kind, anchors, over = {}) => ({
        id,
        symbolId: 'CRYPTO:BINANCE:BTCUSDT',
        kind,
        anchors: anchors.map(([fx, fy]) => window.kxAnchor(fx, fy)),
        scaleMode: 'LINEAR',
        visibleTimeframes: [],
        style: { ...window.KXDraw.KINDS[kind].style },
        locked: false,
        hidden: false,
        revision: 1,
        ...over,
      });
    },
    [n, timeframe],
  );
  await nextFrames(page, 3);
  return { context, page };
}

const at = (page, fx, fy) => page.evaluate(([a, b]) => window.kxAt(a, b), [fx, fy]);

async function click(page, [x, y]) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
}

async function drag(page, [x0, y0], [x1, y1], steps = 6) {
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  for (let k = 1; k <= steps; k++)
    await page.mouse.move(x0 + ((x1 - x0) * k) / steps, y0 + ((y1 - y0) * k) / steps);
  await page.mouse.up();
}

/** Places one drawing of `kind` with the pointer inside the box (left, top, w, h). */
async function place(page, kind, [left, top, w, h]) {
  const spec = await page.evaluate((k) => {
    const s = window.KXDraw.KINDS[k];
    window.c.m.setActiveTool(k);
    return { anchors: s.anchors, open: s.openEnded, free: s.freehand };
  }, kind);
  const pts = [
    [left + w * 0.1, top + h * 0.75],
    [left + w * 0.45, top + h * 0.25],
    [left + w * 0.7, top + h * 0.6],
    [left + w * 0.85, top + h * 0.2],
    [left + w * 0.55, top + h * 0.85],
    [left + w * 0.3, top + h * 0.45],
    [left + w * 0.95, top + h * 0.5],
  ];
  if (spec.free) {
    await page.mouse.move(pts[0][0], pts[0][1]);
    await page.mouse.down();
    for (let k = 1; k <= 20; k++)
      await page.mouse.move(left + (w * k) / 22, top + h * (0.5 + 0.3 * Math.sin(k / 3)));
    await page.mouse.up();
    return;
  }
  const clicks = spec.open ? 3 : spec.anchors;
  for (let k = 0; k < clicks; k++) await click(page, pts[k]);
  if (spec.open) await page.evaluate(() => window.c.m.finishPath());
}

const count = (page) => page.evaluate(() => window.c.m.drawings.length);

const FAMILIES = [
  'lines',
  'channels',
  'fibGann',
  'cycles',
  'positions',
  'volume',
  'shapes',
  'patterns',
  'annotations',
];

/** The drawing manager of the app's first pane. */
const paneManager = () => {
  const e = document.querySelector('.kx-pane-plot').__kxEngine;
  return e.plugins.find((p) => p.manager).manager;
};

export function drawingCases({ browser, shots, openApp }) {
  return [
    [
      'in the preview app two clicks store a TrendLine that survives a reload; Clear then Undo writes one batch',
      async () => {
        if (!openApp) return;
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="ready"]', { timeout: PATIENCE_MS });
        await page.waitForFunction(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          return e.plugins.some((p) => p.manager && p.manager.priceBasisReady);
        });
        const symbol = await page.getAttribute('.kx-pane', 'data-symbol');
        const box = await page.evaluate(() => {
          const r = document.querySelector('.kx-pane-plot').getBoundingClientRect();
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          return [r.left, r.top, e.plotWidth, e.plotHeight];
        });
        const fn = paneManager.toString();
        await page.evaluate(`(${fn})().setActiveTool('TrendLine')`);
        await click(page, [box[0] + box[2] * 0.3, box[1] + box[3] * 0.5]);
        await click(page, [box[0] + box[2] * 0.6, box[1] + box[3] * 0.4]);
        const key = `nuvor.drawings.v1.${symbol}`;
        await page.waitForFunction(
          (k) =>
            (JSON.parse(localStorage.getItem(k) ?? '{"drawings":[]}').drawings ?? []).length === 1,
          key,
        );
        await page.reload();
        await page.waitForSelector('.kx-pane[data-state="ready"]', { timeout: PATIENCE_MS });
        await page.waitForFunction(`(${fn})().drawings.length === 1`);
        assertEqual(
          await page.evaluate(`(${fn})().drawings[0].kind`),
          'TrendLine',
          'listed after a reload',
        );
        const before = await page.evaluate(
          (k) => JSON.parse(localStorage.getItem(k)).drawings[0].revision,
          key,
        );
        await page.evaluate(`(() => { const m = (${fn})(); m.clearAll(); m.undo(); })()`);
        await page.waitForFunction(
          ([k, r]) => {
            const v = JSON.parse(localStorage.getItem(k));
            return v.drawings.length === 1 && v.drawings[0].revision > r;
          },
          [key, before],
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'every kind is created from its tool by pointer without errors; a gallery per family in both themes',
      async () => {
        const { context, page } = await chart(browser);
        const kinds = await page.evaluate(() => window.KXDraw.DRAWING_KINDS);
        const box = await page.evaluate(() => {
          const f = window.c.p.frame();
          return [f.plot.left, f.plot.top, f.plot.right - f.plot.left, f.plot.bottom - f.plot.top];
        });
        for (const [k, kind] of kinds.entries()) {
          await place(page, kind, box);
          assertEqual(await count(page), k + 1, `drawings after ${kind}`);
        }
        const stored = await page.evaluate(() =>
          window.c.persisted.filter((a) => a.type === 'UPSERT').map((a) => a.drawing.kind),
        );
        assertEqual(stored, kinds, 'one write per kind, in order');
        assertEqual(page.errors, [], 'page errors');
        assertEqual(page.consoleErrors, [], 'console errors');
        // the gallery: each family's kinds in a grid of cells
        for (const theme of ['dark', 'light']) {
          await page.evaluate((t) => window.c.e.setTheme(t, false), theme);
          for (const family of FAMILIES) {
            await page.evaluate(() => window.c.m.clearAll());
            const members = await page.evaluate(
              (fam) =>
                window.KXDraw.DRAWING_KINDS.filter((k) => window.KXDraw.KINDS[k].family === fam),
              family,
            );
            const cols = 4;
            const rows = Math.ceil(members.length / cols);
            const cw = box[2] / cols;
            const ch = box[3] / rows;
            for (const [k, kind] of members.entries())
              await place(page, kind, [
                box[0] + (k % cols) * cw + 8,
                box[1] + Math.floor(k / cols) * ch + 8,
                cw - 16,
                ch - 16,
              ]);
            await page.evaluate(() => window.c.m.select(null));
            await page.mouse.move(1199, 699);
            await nextFrames(page, 3);
            await page.screenshot({ path: join(shots, `drawings-${family}-${theme}.png`) });
          }
        }
        assertEqual(page.errors, [], 'page errors in the gallery');
        await context.close();
      },
    ],
    [
      'two clicks store a TrendLine; undo, redo, lock, hide, erase and delete',
      async () => {
        const { context, page } = await chart(browser);
        await page.evaluate(() => window.c.m.setActiveTool('TrendLine'));
        const a = await at(page, 0.3, 0.5);
        const b = await at(page, 0.6, 0.4);
        await click(page, a);
        assertEqual(await count(page), 0, 'one click draws nothing yet');
        await click(page, b);
        const first = await page.evaluate(() => ({
          d: window.c.m.drawings[0],
          writes: window.c.persisted,
          tool: window.c.m.activeTool,
        }));
        assertEqual(
          [first.d.kind, first.d.revision, first.writes.length, first.writes[0].type, first.tool],
          ['TrendLine', 1, 1, 'UPSERT', null],
          'stored',
        );
        const id = first.d.id;
        await page.evaluate(() => window.c.m.undo());
        assertEqual(await count(page), 0, 'undone');
        await page.evaluate(() => window.c.m.redo());
        assertEqual(await count(page), 1, 'redone');
        // locked: a drag selects and moves nothing
        await page.evaluate((i) => window.c.m.update(i, { locked: true }), id);
        const mid = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
        await drag(page, mid, [mid[0] + 80, mid[1] - 60]);
        const locked = await page.evaluate(() => ({
          sel: window.c.m.getState().selectedId,
          a: window.c.m.drawings[0].anchors,
        }));
        assertEqual(locked.sel, id, 'selected');
        assertEqual(locked.a, first.d.anchors, 'a locked drawing stays');
        // hidden drawings are neither drawn nor hit
        await page.evaluate(() => window.c.m.select(null));
        await page.evaluate(() => window.c.m.setHideAll(true));
        await click(page, mid);
        assertEqual(
          await page.evaluate(() => [window.c.p.placed().length, window.c.m.getState().selectedId]),
          [0, null],
          'hidden',
        );
        await page.evaluate(() => window.c.m.setHideAll(false));
        // erase mode deletes an unlocked drawing, respecting the lock
        await page.evaluate(() => window.c.m.setEraseMode(true));
        await click(page, mid);
        assertEqual(await count(page), 1, 'locked drawing survives erasing');
        await page.evaluate((i) => window.c.m.update(i, { locked: false }), id);
        await click(page, mid);
        assertEqual(await count(page), 0, 'erased');
        await page.evaluate(() => (window.c.m.setEraseMode(false), window.c.m.undo()));
        // Delete removes the selected drawing
        await click(page, mid);
        await page.evaluate(() => window.c.m.delete(window.c.m.getState().selectedId));
        assertEqual(await count(page), 0, 'deleted');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      "a Rect's eight handles reshape it; its fill follows the stroke only while equal",
      async () => {
        const { context, page } = await chart(browser);
        await page.evaluate(() => {
          window.c.m.add(
            window.kxMake('r', 'Rect', [
              [0.3, 0.3],
              [0.6, 0.6],
            ]),
          );
          window.c.m.select('r');
        });
        await nextFrames(page);
        const keys = await page.evaluate(() =>
          window.c.p
            .placed()
            .find((p) => p.d.id === 'r')
            .handles.map((h) => h.key),
        );
        assertEqual(keys, ['a0', 'a1', 'c01', 'c10', 'tx0', 'tx1', 'py0', 'py1'], 'handles');
        const edge = await page.evaluate(() => {
          const h = window.c.p
            .placed()
            .find((p) => p.d.id === 'r')
            .handles.find((x) => x.key === 'tx1');
          return [h.pt.x, h.pt.y];
        });
        const before = await page.evaluate(() => window.c.m.byId('r').anchors);
        const to = await at(page, 0.8, 0.2);
        await drag(page, edge, [to[0], edge[1] - 40]);
        const r = await page.evaluate(
          (x) => ({
            d: window.c.m.byId('r'),
            t: window.c.e.buffer.timestamps[Math.round(window.c.e.time.xToIndex(x))],
          }),
          to[0],
        );
        assertEqual(
          [r.d.anchors[1].utcMs, r.d.anchors[1].price, r.d.anchors[0]],
          [r.t, before[1].price, before[0]],
          'time edge moves the time only',
        );
        const fills = await page.evaluate(() => {
          const m = window.c.m;
          m.update('r', { style: { color: '#ef5350' } });
          const followed = m.byId('r').style.fillColor;
          m.update('r', { style: { fillColor: 'rgba(1, 2, 3, 0.5)' } });
          m.update('r', { style: { color: '#38bdf8' } });
          return [followed, m.byId('r').style.fillColor];
        });
        assertEqual(fills, ['rgba(239, 83, 80, 0.14)', 'rgba(1, 2, 3, 0.5)'], 'fill');
        await context.close();
      },
    ],
    [
      "a position's target is held on the profit side",
      async () => {
        const { context, page } = await chart(browser);
        await page.evaluate(() => window.c.m.setActiveTool('LongPosition'));
        await click(page, await at(page, 0.4, 0.5));
        const before = await page.evaluate(() => window.c.m.drawings[0].anchors);
        assert(
          before[1].price > before[0].price && before[2].price < before[0].price,
          'sides at creation',
        );
        const target = await page.evaluate(() => {
          const h = window.c.p.placed()[0].handles.find((x) => x.key === 'a1');
          return [h.pt.x, h.pt.y];
        });
        const entryY = (await at(page, 0.4, 0.5))[1];
        await drag(page, target, [target[0], entryY + 40]);
        const after = await page.evaluate(() => window.c.m.drawings[0].anchors);
        assert(
          after[1].price > after[0].price,
          `target ${after[1].price} crossed the entry ${after[0].price}`,
        );
        assertEqual(after[1].utcMs, after[2].utcMs, 'target and stop share their time');
        await context.close();
      },
    ],
    [
      'Clear then Undo restores every drawing through one batch with new revisions',
      async () => {
        const { context, page } = await chart(browser);
        const r = await page.evaluate(() => {
          const m = window.c.m;
          for (const [k, fx] of [
            ['a', 0.1],
            ['b', 0.3],
            ['c', 0.5],
          ])
            m.add(
              window.kxMake(k, 'TrendLine', [
                [fx, 0.5],
                [fx + 0.1, 0.4],
              ]),
            );
          const revs = m.drawings.map((d) => d.revision);
          window.c.persisted.length = 0;
          m.clearAll();
          m.undo();
          return { revs, writes: window.c.persisted, ids: m.drawings.map((d) => d.id) };
        });
        assertEqual(
          r.writes.map((w) => w.type),
          ['CLEAR_SYMBOL', 'BATCH_RESTORE'],
          'writes',
        );
        const batch = r.writes[1].drawings;
        assertEqual(
          batch.map((d) => d.id),
          ['a', 'b', 'c'],
          'batch',
        );
        assert(
          batch.every((d, k) => d.revision > r.revs[k]),
          'new revisions',
        );
        assertEqual(r.ids, ['a', 'b', 'c'], 'restored');
        await context.close();
      },
    ],
    [
      'a "1h"-only drawing is neither drawn nor hit on a "15m" chart',
      async () => {
        const { context, page } = await chart(browser, { timeframe: '15m' });
        await page.evaluate(() => {
          window.c.m.add(
            window.kxMake(
              'h',
              'TrendLine',
              [
                [0.2, 0.5],
                [0.8, 0.5],
              ],
              { visibleTimeframes: ['1h'] },
            ),
          );
          window.c.m.select(null);
        });
        await nextFrames(page);
        const p = await at(page, 0.5, 0.5);
        await click(page, p);
        const r = await page.evaluate(() => [
          window.c.p.placed().length,
          window.c.m.getState().selectedId,
          window.c.p.cursor(...window.kxAt(0.5, 0.5)),
        ]);
        assertEqual(r, [0, null, null], 'not drawn, not hit');
        await context.close();
      },
    ],
    [
      'a TrendLine dragged below the price pane is not drawn over the lower pane or the axes; a VLine crosses every pane',
      async () => {
        const { context, page } = await chart(browser);
        await page.evaluate(() => {
          const e = window.c.e;
          const n = e.buffer.length;
          e.setIndicators([
            {
              instanceId: 'macd',
              kind: 'MACD',
              paneId: 'sub:macd',
              visible: true,
              series: [{ outputKey: 'macd', valueRef: 'macd', plot: 'LINE', color: '#f59e0b' }],
            },
          ]);
          e.applyIndicatorValues([
            { valueRef: 'macd', values: Array.from({ length: n }, (_, i) => Math.sin(i / 9)) },
          ]);
          window.c.m.add(
            window.kxMake('t', 'TrendLine', [
              [0.2, 0.3],
              [0.5, 0.5],
            ]),
          );
          window.c.m.select('t');
        });
        await nextFrames(page, 3);
        const { plot, full } = await page.evaluate(() => window.c.p.frame());
        assert(full.bottom > plot.bottom + 40, `a lower pane below the price pane: ${plot.bottom}`);
        const handle = await page.evaluate(() => {
          const h = window.c.p
            .placed()
            .find((p) => p.d.id === 't')
            .handles.find((x) => x.key === 'a1');
          return [h.pt.x, h.pt.y];
        });
        // the second end goes to the middle of the lower pane
        const low = (plot.bottom + full.bottom) / 2;
        await drag(page, handle, [handle[0] + 60, low]);
        await nextFrames(page, 3);
        const end = await page.evaluate(
          () => window.c.p.placed().find((p) => p.d.id === 't').handles[1].pt,
        );
        assert(end.y > plot.bottom + 10, `the line ends below the price pane: ${end.y}`);
        /** Painted pixels of the drawings layer inside a box (CSS pixels, ratio 1). */
        const painted = (b) =>
          page.evaluate((r) => {
            const cv = document.querySelector('#host .kx-chart-layer-2');
            const w = Math.max(1, Math.floor(r.right - r.left));
            const h = Math.max(1, Math.floor(r.bottom - r.top));
            const data = cv
              .getContext('2d')
              .getImageData(Math.floor(r.left), Math.floor(r.top), w, h).data;
            let n = 0;
            for (let k = 3; k < data.length; k += 4) if (data[k] !== 0) n += 1;
            return n;
          }, b);
        const lower = {
          left: full.left,
          top: plot.bottom + 1,
          right: full.right,
          bottom: full.bottom,
        };
        const host = await page.evaluate(() => {
          const el = document.getElementById('host');
          return { width: el.clientWidth, height: el.clientHeight };
        });
        const axis = { left: plot.right + 1, top: 0, right: host.width, bottom: host.height };
        const below = { left: 0, top: full.bottom + 1, right: plot.right, bottom: host.height };
        assert(
          (await painted({ ...plot, top: plot.bottom - 30 })) > 0,
          'the line is drawn down to the pane edge',
        );
        assertEqual(
          [await painted(lower), await painted(axis), await painted(below)],
          [0, 0, 0],
          'drawing pixels in the lower pane, the price axis and the time axis',
        );
        // a vertical line is drawn across every pane
        await page.evaluate(() => {
          window.c.m.add(window.kxMake('v', 'VLine', [[0.7, 0.5]]));
          window.c.m.select(null);
        });
        await nextFrames(page, 3);
        const vx = await page.evaluate(
          () => window.c.p.placed().find((p) => p.d.id === 'v').handles[0].pt.x,
        );
        assert(
          (await painted({ ...lower, left: vx - 3, right: vx + 3 })) > 0,
          'the vertical line in the lower pane',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'idle for 5 s with 500 drawings, one selected: no frame is drawn',
      async () => {
        const { context, page } = await chart(browser, { n: 5000 });
        await page.evaluate(() => {
          const kinds = [
            'TrendLine',
            'Rect',
            'Fib',
            'HLine',
            'Channel',
            'LongPosition',
            'Ellipse',
            'Text',
          ];
          for (let k = 0; k < 500; k++) {
            const kind = kinds[k % kinds.length];
            const n = window.KXDraw.KINDS[kind].anchors;
            const fx = 0.05 + (k % 45) / 50;
            const fy = 0.2 + (k % 13) / 20;
            const anchors = [
              [fx, fy],
              [fx + 0.05, fy - 0.1],
              [fx + 0.05, fy + 0.1],
            ].slice(0, n);
            window.c.m.add(window.kxMake(`d${k}`, kind, anchors));
          }
          window.c.m.select('d7');
        });
        await nextFrames(page, 5);
        await page.mouse.move(1199, 699);
        await nextFrames(page, 5);
        const before = await page.evaluate(() => window.c.e.framesDrawn);
        await page.waitForTimeout(5000);
        const after = await page.evaluate(() => window.c.e.framesDrawn);
        assertEqual(after - before, 0, 'frames drawn while idle');
        await context.close();
      },
    ],
  ];
}
