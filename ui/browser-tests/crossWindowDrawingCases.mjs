// Drawings shared between two pages of the preview app over the broadcast channel: a TrendLine
// placed by pointer in one page shows in the other page's pane of the symbol, a drag shows there
// as a preview that ends with the drag, and a delete by key removes it there.

import { join } from 'node:path';
import { assert, assertEqual, PATIENCE_MS } from './harness.mjs';

/** The drawing manager of the page's first pane. */
const paneManager = () => {
  const e = document.querySelector('.kx-pane-plot').__kxEngine;
  return e.plugins.find((p) => p.manager).manager;
};

const inPage = (page, body, arg) =>
  page.evaluate(`((arg) => { const m = (${paneManager})(); ${body} })(${JSON.stringify(arg)})`);

const waitInPage = (page, body, arg) =>
  page.waitForFunction(
    `((arg) => { const m = (${paneManager})(); ${body} })(${JSON.stringify(arg ?? null)})`,
    null,
    { timeout: PATIENCE_MS },
  );

async function readyPage(openApp, context, query) {
  const page = await openApp(context, query);
  await page.waitForSelector('.kx-pane[data-state="ready"]', { timeout: PATIENCE_MS });
  await waitInPage(page, 'return m.priceBasisReady;');
  return page;
}

/** The plot's screen point at fractions of its width and height. */
const plotPoint = (page, fx, fy) =>
  page.evaluate(
    ([a, b]) => {
      const el = document.querySelector('.kx-pane-plot');
      const r = el.getBoundingClientRect();
      return [r.left + el.__kxEngine.plotWidth * a, r.top + el.__kxEngine.plotHeight * b];
    },
    [fx, fy],
  );

/**
 * The screen point halfway along the page's first drawing, read from the chart as it is now:
 * the preview's feed may have added a bar and moved the view since the drawing was placed.
 */
const drawingMid = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('.kx-pane-plot');
    const plugin = el.__kxEngine.plugins.find((p) => p.manager);
    const d = plugin.manager.drawings[0];
    const r = el.getBoundingClientRect();
    const xs = d.anchors.map((a) => plugin.view.timeToX(a.utcMs));
    const ys = d.anchors.map((a) => plugin.view.priceToY(a.price));
    return [r.left + (xs[0] + xs[1]) / 2, r.top + (ys[0] + ys[1]) / 2];
  });

/** Where the view stands: the x of the first bar and the y of one price. */
const viewKey = (page) =>
  page.evaluate(() => {
    const plugin = document
      .querySelector('.kx-pane-plot')
      .__kxEngine.plugins.find((p) => p.manager);
    return `${plugin.view.indexToX(0)}|${plugin.view.priceToY(plugin.manager.drawings[0].anchors[0].price)}`;
  });

/**
 * Waits until `b` shows `a`'s drag preview, or until `a`'s view has moved from `viewBefore`: a
 * bar that came between reading the drawing's point and the press moves the drawing from under
 * the pointer, and then no drag starts (the try is made again).
 */
async function previewOrMoved(a, b, viewBefore) {
  for (const end = Date.now() + PATIENCE_MS; Date.now() < end;) {
    if (await inPage(b, 'return m.remote.size === 1;')) return;
    if ((await viewKey(a)) !== viewBefore) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('no drag preview in the second page');
}

async function click(page, [x, y]) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
}

export function crossWindowDrawingCases({ browser, shots, openApp }) {
  return [
    [
      'a TrendLine drawn, dragged and deleted in one page is mirrored in a second page of the symbol',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        // The pages' timers run on a clock the case can stop; until it does, at the real pace.
        await context.clock.install();
        const a = await readyPage(openApp, context, '');
        const b = await readyPage(openApp, context, '?windowId=kx-win-1');
        const symbol = await a.getAttribute('.kx-pane', 'data-symbol');
        assertEqual(await b.getAttribute('.kx-pane', 'data-symbol'), symbol, 'same symbol');

        // Placed with the tool and two clicks in A: stored once and listed in B as stored.
        await inPage(a, "m.setActiveTool('TrendLine');");
        const p0 = await plotPoint(a, 0.3, 0.55);
        const p1 = await plotPoint(a, 0.6, 0.35);
        await click(a, p0);
        await click(a, p1);
        const placed = await inPage(a, 'return m.drawings[0];');
        assertEqual([placed.kind, placed.revision], ['TrendLine', 1], 'placed in A');
        await waitInPage(
          b,
          'return m.drawings.length === 1 && m.drawings[0].id === arg;',
          placed.id,
        );
        assertEqual(await inPage(b, 'return m.drawings[0];'), placed, 'the same drawing in B');

        // A drag in A shows in B as a preview beside the stored drawing, which stays unchanged.
        const mid = await drawingMid(a);
        const to = [mid[0] + 90, mid[1] + 70];
        await a.mouse.move(mid[0], mid[1]);
        await a.mouse.down();
        for (let k = 1; k <= 6; k++)
          await a.mouse.move(
            mid[0] + ((to[0] - mid[0]) * k) / 6,
            mid[1] + ((to[1] - mid[1]) * k) / 6,
          );
        await waitInPage(
          b,
          `const p = m.remote.get(arg.id);
           return !!p && p.anchors[0].utcMs > arg.anchors[0].utcMs && p.anchors[0].price < arg.anchors[0].price;`,
          placed,
        );
        assertEqual(await inPage(b, 'return m.drawings[0];'), placed, 'B keeps the stored drawing');
        await b.screenshot({ path: join(shots, 'drawings-cross-window-preview.png') });

        // Released: the preview ends in B and the committed move replaces the drawing there.
        await a.mouse.up();
        const moved = await inPage(a, 'return m.drawings[0];');
        assertEqual(moved.revision, 2, 'the move is one write');
        await waitInPage(b, 'return m.remote.size === 0 && m.drawings[0].revision === 2;');
        assertEqual(await inPage(b, 'return m.drawings[0].anchors;'), moved.anchors, 'moved in B');

        // A drag that comes back to where it started writes nothing, and its preview ends too.
        // A bar the preview's feed closed mid-drag would move the view, so that the same pixel
        // is another time and the drag a real move; on a busy machine a try takes longer than
        // the feed's 5 s bar. From here the pages' timers stand still, so the feed closes no
        // bar during a try however slow the machine. (With the timers stopped, each move with
        // the button held takes Playwright about a second: the drag goes out and back in one
        // move each.) A view that moves all the same makes the try again, for as long as the
        // patience lasts.
        await a.clock.pauseAt((await a.evaluate(() => Date.now())) + 1000);
        let kept = moved;
        const giveUpAt = Date.now() + PATIENCE_MS;
        for (;;) {
          const viewBefore = await viewKey(a);
          const back = await drawingMid(a);
          await a.mouse.move(back[0], back[1]);
          await a.mouse.down();
          await a.mouse.move(back[0] + 80, back[1] - 60);
          await previewOrMoved(a, b, viewBefore);
          await a.mouse.move(back[0], back[1]);
          await a.mouse.up();
          await waitInPage(b, 'return m.remote.size === 0;');
          const after = await inPage(a, 'return m.drawings[0];');
          if ((await viewKey(a)) === viewBefore) {
            assertEqual(after.revision, kept.revision, 'no write in A');
            break;
          }
          assert(Date.now() < giveUpAt, 'the view moved during every try');
          kept = after;
          await waitInPage(b, 'return m.drawings[0].revision === arg;', kept.revision);
        }
        assertEqual(await inPage(b, 'return m.drawings[0];'), kept, 'B unchanged');

        // Selected by a click and deleted with the Delete key in A: gone in B. A bar that came
        // between reading the drawing's point and the click moves the drawing from under the
        // pointer: the click is then made again.
        for (const giveUpAt = Date.now() + PATIENCE_MS; ;) {
          const viewBefore = await viewKey(a);
          await click(a, await drawingMid(a));
          const selected = await inPage(a, 'return m.getState().selectedId;');
          if (selected === placed.id || (await viewKey(a)) === viewBefore) {
            assertEqual(selected, placed.id, 'selected in A');
            break;
          }
          assert(Date.now() < giveUpAt, 'the view moved during every click');
        }
        await a.keyboard.press('Delete');
        await waitInPage(a, 'return m.drawings.length === 0;');
        await waitInPage(b, 'return m.drawings.length === 0;');
        const stored = await a.evaluate(
          (k) => JSON.parse(localStorage.getItem(k)),
          `nuvor.drawings.v1.${symbol}`,
        );
        assertEqual(stored.drawings, [], 'deleted in the store');
        assert(
          stored.deleted[placed.id] >= kept.revision,
          `deleted revision ${stored.deleted[placed.id]}`,
        );
        assertEqual([a.errors, b.errors], [[], []], 'page errors');
        await context.close();
      },
    ],
  ];
}
