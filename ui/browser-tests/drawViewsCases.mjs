// Browser cases of the drawing views on a page of their own (src/testing/drawViewsHarness.tsx):
// the toolbar and its flyouts, favourites and magnet, the floating bar, the context menu, the
// object tree and the settings dialog over a real drawing manager whose writes are recorded;
// keyboard use, the Escape order, and pictures in both themes and languages.
//
// Run alone: node browser-tests/drawViewsCases.mjs

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, runAlone, PATIENCE_MS } from './harness.mjs';
import { harnessBundle, openHarnessPage } from './harnessPage.mjs';

const ENTRY = fileURLToPath(new URL('../src/testing/drawViewsHarness.tsx', import.meta.url));

async function openViews(
  browser,
  { locale = 'en', theme = 'dark', manager = true, init = null } = {},
) {
  const page = await openHarnessPage(browser, await harnessBundle(ENTRY, 'KXDraw'), {
    locale,
    theme,
    init,
  });
  await page.evaluate((m) => window.kxDraw.mount(m), manager);
  await page.waitForSelector('.kx-draw-toolbar');
  return page;
}

const state = (page) => page.evaluate(() => window.kxDraw.manager.getState());
const persisted = (page) => page.evaluate(() => window.kxDraw.persisted);
const drawingOf = (page, id) =>
  page.evaluate((x) => window.kxDraw.manager.getState().drawings.find((d) => d.id === x), id);
const shownOf = (page, id) =>
  page.evaluate((x) => window.kxDraw.manager.shownDrawings().find((d) => d.id === x), id);
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? `${el.tagName}.${el.className}` : '';
  });

/** Sets a colour input as the picker would, one input event. */
const pickColor = (page, selector, value) =>
  page.$eval(
    selector,
    (el, v) => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(el, v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );

const noErrors = (page) => assertEqual(page.errors, [], 'page errors');

/**
 * Counts the object tree's rows that React renders again, per commit, through the hook React
 * offers its developer tools: a row whose element got new props was rendered.
 */
function countRowRenders() {
  const props = new WeakMap();
  window.__rowRenders = 0;
  const walk = (fiber) => {
    for (let f = fiber; f; f = f.sibling) {
      const el = f.stateNode;
      if (el instanceof HTMLElement && el.classList.contains('kx-draw-row')) {
        if (props.has(el) && props.get(el) !== f.memoizedProps) window.__rowRenders += 1;
        props.set(el, f.memoizedProps);
      }
      walk(f.child);
    }
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberRoot: (_, root) => walk(root.current),
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
  };
}

export function drawViewsCases({ browser, results, openApp }) {
  const shots = join(results, 'drawings');
  mkdirSync(shots, { recursive: true });
  return [
    [
      'opening the settings, hovering and selecting over a long object tree render only the rows whose drawing changed',
      async () => {
        const page = await openViews(browser, { init: countRowRenders });
        await page.evaluate(() => {
          const m = window.kxDraw.manager;
          const first = m.getState().drawings[0];
          const more = Array.from({ length: 200 }, (_, i) => ({
            ...structuredClone(first),
            id: `extra-${i}`,
            anchors: first.anchors.map((a) => ({ ...a, price: a.price + i / 10 })),
          }));
          m.loadDrawings([...m.getState().drawings, ...more]);
        });
        await page.waitForSelector('.kx-draw-row[data-id="extra-199"]');
        const renders = async (step) => {
          await page.evaluate(() => (window.__rowRenders = 0));
          await step();
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
          return page.evaluate(() => window.__rowRenders);
        };
        const opened = await renders(async () => {
          await page.evaluate(() => window.kxDraw.openSettings('trend'));
          await page.waitForSelector('.kx-draw-settings');
        });
        assertEqual(opened, 0, 'rows rendered by opening the settings');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-draw-settings', { state: 'detached' });
        assertEqual(
          await renders(() => page.evaluate(() => window.kxDraw.manager.setHovered('extra-5'))),
          0,
          'rows rendered by a hover',
        );
        // Selecting one drawing renders its row and the row of the one selected before.
        await page.evaluate(() => window.kxDraw.manager.select('extra-7'));
        assertEqual(
          await renders(() => page.evaluate(() => window.kxDraw.manager.select('extra-9'))),
          2,
          'rows rendered by a selection',
        );
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'drawing keys: ⌥T keeps an active TrendLine, its toolbar button returns to the pointer',
      async () => {
        const page = await openViews(browser);
        await page.click('.kx-pane-plot');
        await page.keyboard.press('Alt+KeyT');
        assertEqual((await state(page)).activeTool, 'TrendLine', 'after ⌥T');
        await page.keyboard.press('Alt+KeyT');
        assertEqual((await state(page)).activeTool, 'TrendLine', 'after a second ⌥T');
        await page.click('.kx-draw-group[data-group="trend"] > .kx-draw-btn');
        assertEqual((await state(page)).activeTool, null, 'after pressing the active tool');
        await page.keyboard.press('Alt+Shift+KeyR');
        assertEqual((await state(page)).activeTool, 'Rect', 'after ⌥⇧R');
        await page.keyboard.press('Alt+KeyX');
        assertEqual((await state(page)).activeTool, null, 'after Alt+X');
        // Choosing a tool gives the keyboard back to the chart.
        await page.click('.kx-draw-group[data-group="fib"] > .kx-draw-btn');
        assertEqual((await state(page)).activeTool, 'Fib', 'fib group');
        assert((await focused(page)).includes('kx-pane-plot'), 'focus on the chart');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'flyouts open and close by pointer and keyboard, pick a tool and pin favourites',
      async () => {
        const page = await openViews(browser);
        const caret = '.kx-draw-group[data-group="fib"] .kx-draw-caret';
        await page.click(caret);
        await page.waitForSelector('.kx-draw-flyout[data-group="fib"]');
        await page.mouse.click(640, 400);
        assertEqual(await page.$$eval('.kx-draw-flyout', (x) => x.length), 0, 'closed outside');
        await page.focus(caret);
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-draw-flyout');
        await page.keyboard.press('Escape');
        assertEqual(await page.$$eval('.kx-draw-flyout', (x) => x.length), 0, 'closed by Escape');
        assert((await focused(page)).includes('kx-draw-caret'), 'focus back on the caret');
        // The caret toggles; arrows walk the tools; Enter picks one.
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-draw-flyout');
        await page.keyboard.press('Tab');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        const picked = (await state(page)).activeTool;
        assertEqual(picked, 'FibExtension', 'picked by keyboard');
        assertEqual(
          await page.$eval(
            '.kx-draw-group[data-group="fib"] > .kx-draw-btn',
            (b) => b.dataset.tool,
          ),
          'FibExtension',
          'the group shows its last tool',
        );
        assert((await focused(page)).includes('kx-pane-plot'), 'focus on the chart');
        await page.click(caret);
        await page.click('.kx-draw-tool-row:has([data-kind="GannFan"]) .kx-draw-star');
        const stored = await page.evaluate(() =>
          JSON.parse(localStorage.getItem('nuvor.drawingFavorites.v1')),
        );
        assertEqual(stored.at(-1), 'GannFan', 'pinned');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'without a manager the drawing tools are disabled, not pretending',
      async () => {
        const page = await openViews(browser, { manager: false });
        const disabled = await page.$$eval('.kx-draw-toolbar [data-tool]', (bs) =>
          bs.every((b) => b.disabled),
        );
        assert(disabled, 'tool buttons disabled');
        assertEqual(
          await page.$eval('.kx-draw-tree', (el) => el.textContent.includes('not available')),
          true,
          'object tree says why',
        );
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'magnet cycles by click and is chosen from its right-click menu',
      async () => {
        const page = await openViews(browser);
        const btn = '[data-switch="magnet"]';
        const modes = [];
        for (let i = 0; i < 3; i += 1) {
          await page.click(btn);
          modes.push(await page.evaluate(() => window.kxDraw.magnet()));
        }
        assertEqual(modes, ['STRONG', 'OFF', 'WEAK'], 'cycle from WEAK');
        assertEqual(
          await page.$eval(btn, (b) => b.title),
          'Magnet: Weak (click for Strong)',
          'title',
        );
        await page.click(btn, { button: 'right' });
        await page.waitForSelector('[data-menu="magnet"]');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        assertEqual(await page.evaluate(() => window.kxDraw.magnet()), 'STRONG', 'chosen');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'the favourites bar opens, stays inside the window when dragged and returns on double-click',
      async () => {
        const page = await openViews(browser);
        await page.click('[data-switch="favorites"]');
        await page.waitForSelector('.kx-draw-favorites');
        assertEqual(
          await page.evaluate(() => localStorage.getItem('nuvor.drawingFavoritesOpen.v1')),
          '1',
          'open stored',
        );
        const grip = await page.$('.kx-draw-grip');
        const g = await grip.boundingBox();
        await page.mouse.move(g.x + 3, g.y + 3);
        await page.mouse.down();
        await page.mouse.move(-300, -300, { steps: 4 });
        await page.mouse.up();
        const pos = await page.evaluate(() =>
          JSON.parse(localStorage.getItem('nuvor.drawingFavoritesPos.v1')),
        );
        assertEqual(pos, { x: 8, y: 44 }, 'kept at the top-left limits');
        await page.dblclick('.kx-draw-grip');
        const back = await page.evaluate(() =>
          JSON.parse(localStorage.getItem('nuvor.drawingFavoritesPos.v1')),
        );
        assertEqual(back, { x: 64, y: 96 }, 'default position');
        await page.click('.kx-draw-favorites [data-tool="Fib"]');
        assertEqual((await state(page)).activeTool, 'Fib', 'tool from the bar');
        await page.click('.kx-draw-favorites [data-tool="Fib"]');
        assertEqual((await state(page)).activeTool, null, 'the active one returns to the pointer');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      "a Rect's stroke colour moves a fill of the same colour and keeps a different one",
      async () => {
        const page = await openViews(browser);
        await page.evaluate(() => window.kxDraw.manager.select('rect-same'));
        await pickColor(page, '.kx-draw-floatbar [data-field="color"]', '#ef5350');
        const same = await drawingOf(page, 'rect-same');
        assertEqual(
          [same.style.color, same.style.fillColor],
          ['#ef5350', 'rgba(239, 83, 80, 0.14)'],
          'same',
        );
        await page.evaluate(() => window.kxDraw.manager.select('rect-other'));
        await pickColor(page, '.kx-draw-floatbar [data-field="color"]', '#38bdf8');
        const other = await drawingOf(page, 'rect-other');
        assertEqual(
          [other.style.color, other.style.fillColor],
          ['#38bdf8', 'rgba(239, 83, 80, 0.3)'],
          'other',
        );
        // Width and line style from the floating bar.
        await page.selectOption('.kx-draw-floatbar [data-field="dash"]', 'dotted');
        assertEqual((await drawingOf(page, 'rect-other')).style.lineDash, [2, 3], 'dotted');
        await page.selectOption('.kx-draw-floatbar [data-field="dash"]', 'solid');
        assertEqual((await drawingOf(page, 'rect-other')).style.lineDash, undefined, 'solid');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'DONE saves with the opening revision; a change from elsewhere is refused; Escape discards',
      async () => {
        const page = await openViews(browser);
        await page.evaluate(() => window.kxDraw.openSettings('trend'));
        await page.waitForSelector('.kx-draw-settings');
        await page.fill('[data-field="name"]', 'Support');
        await page.selectOption('.kx-draw-tabpanel [data-field="width"]', '3');
        assertEqual((await shownOf(page, 'trend')).style.lineWidth, 3, 'previewed');
        assertEqual((await drawingOf(page, 'trend')).style.lineWidth, 1.5, 'not stored yet');
        await page.click('[data-action="done"]');
        const last = (await persisted(page)).at(-1);
        assertEqual(
          [last.type, last.expectedRevision, last.drawing.name, last.drawing.style.lineWidth],
          ['UPSERT', 1, 'Support', 3],
          'saved',
        );
        assertEqual(await page.$$eval('.kx-draw-settings', (x) => x.length), 0, 'closed');

        // Another window stores a newer revision while the dialog is open.
        await page.evaluate(() => window.kxDraw.openSettings('rect-same'));
        await page.waitForSelector('.kx-draw-settings');
        await page.fill('[data-field="name"]', 'Zone');
        const before = (await persisted(page)).length;
        await page.evaluate(() => {
          const d = window.kxDraw.manager.getState().drawings.find((x) => x.id === 'rect-same');
          window.kxDraw.manager.applyRemoteCommit(d.symbolId, {
            kind: 'Upsert',
            drawing: { ...d, revision: 9, name: 'From elsewhere' },
          });
        });
        await page.click('[data-action="done"]');
        assertEqual(
          await page.$eval('.kx-draw-error', (e) => e.textContent),
          'Drawing changed. Reopen settings.',
          'refused',
        );
        assertEqual((await persisted(page)).length, before, 'nothing written');
        assertEqual((await drawingOf(page, 'rect-same')).name, 'From elsewhere', 'kept');

        // Escape discards every previewed change.
        await page.keyboard.press('Escape');
        await page.evaluate(() => window.kxDraw.openSettings('rect-other'));
        await page.waitForSelector('.kx-draw-settings');
        await page.click('[data-tab="style"]');
        await page.selectOption('.kx-draw-tabpanel [data-field="width"]', '3');
        assertEqual((await shownOf(page, 'rect-other')).style.lineWidth, 3, 'previewed');
        const count = (await persisted(page)).length;
        await page.keyboard.press('Escape');
        assertEqual(await page.$$eval('.kx-draw-settings', (x) => x.length), 0, 'closed by Escape');
        assertEqual((await shownOf(page, 'rect-other')).style.lineWidth, 1.5, 'preview gone');
        assertEqual((await persisted(page)).length, count, 'nothing written');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'the dialog checks position sides and post links before it saves',
      async () => {
        const page = await openViews(browser);
        await page.evaluate(() => window.kxDraw.openSettings('long'));
        await page.waitForSelector('.kx-draw-settings');
        assertEqual(
          await page.$eval('[role="tab"][aria-selected="true"]', (t) => t.dataset.tab),
          'inputs',
          'a position opens on Inputs',
        );
        await page.click('[data-tab="coordinates"]');
        await page.fill('[data-field="price.1"]', '90');
        await page.click('[data-action="done"]');
        assertEqual(
          await page.$eval('.kx-draw-error', (e) => e.textContent),
          'Check entry, target and stop prices',
          'target below a long entry',
        );
        await page.fill('[data-field="price.1"]', '112');
        await page.click('[data-action="done"]');
        assertEqual((await drawingOf(page, 'long')).anchors[1].price, 112, 'saved');

        await page.evaluate(() => window.kxDraw.openSettings('post'));
        await page.waitForSelector('.kx-draw-settings');
        assertEqual(
          await page.$eval('[role="tab"][aria-selected="true"]', (t) => t.dataset.tab),
          'text',
          'an annotation opens on Text',
        );
        await page.fill('[data-field="url"]', 'https://example.com/someone/status/1');
        await page.click('[data-action="done"]');
        assertEqual(
          await page.$eval('.kx-draw-error', (e) => e.textContent),
          'Enter a post or idea URL from this platform',
          'foreign link refused',
        );
        // The browser preview stores no drawing templates: saving one reports it.
        await page.fill('[data-field="templateName"]', 'Mine');
        await page.click('[data-action="saveTemplate"]');
        await page.waitForSelector('.kx-draw-templates .kx-draw-error');
        assertEqual(
          await page.$eval('.kx-draw-templates .kx-draw-error', (e) => e.textContent),
          'Could not save template',
          'template refused',
        );
        await page.fill('[data-field="url"]', 'https://x.com/someone/status/123');
        await page.click('[data-action="done"]');
        assertEqual(
          (await drawingOf(page, 'post')).style.annotation.url,
          'https://x.com/someone/status/123',
          'link saved',
        );
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'context menu: keyboard, wheel and Escape close it; Delete respects the lock',
      async () => {
        const page = await openViews(browser);
        await page.evaluate(() => window.kxDraw.openMenu('fib', 1270, 750));
        await page.waitForSelector('.kx-draw-menu');
        const box = await page.$eval('.kx-draw-menu', (m) => m.getBoundingClientRect().toJSON());
        assert(box.right <= 1280 && box.bottom <= 760, `inside the window ${JSON.stringify(box)}`);
        await page.mouse.move(640, 400);
        await page.mouse.wheel(0, 100);
        await page.waitForFunction(() => !document.querySelector('.kx-draw-menu'));
        assertEqual(await page.$$eval('.kx-draw-menu', (x) => x.length), 0, 'closed by the wheel');
        await page.evaluate(() => window.kxDraw.openMenu('fib', 300, 200));
        await page.waitForSelector('.kx-draw-menu');
        await page.keyboard.press('Escape');
        assertEqual(await page.$$eval('.kx-draw-menu', (x) => x.length), 0, 'closed by Escape');
        await page.evaluate(() => window.kxDraw.openMenu('trend', 300, 200));
        await page.waitForSelector('.kx-draw-menu');
        // Properties, Lock, Hide, Bring to Front: three steps down.
        for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        assertEqual((await state(page)).drawings.at(-1).id, 'trend', 'brought to front');
        assertEqual((await persisted(page)).at(-1).type, 'REORDER', 'written');
        assert((await focused(page)).includes('kx-pane-plot'), 'focus on the chart');
        await page.evaluate(() => window.kxDraw.openMenu('hourly', 300, 200));
        await page.waitForSelector('.kx-draw-menu');
        assertEqual(
          await page.$eval('.kx-draw-menu [data-action="delete"]', (b) => [
            b.disabled,
            b.textContent,
          ]),
          [true, 'Delete (Locked)'],
          'locked delete',
        );
        await page.keyboard.press('Escape');
        await page.evaluate(() => window.kxDraw.manager.select('hourly'));
        await page.click('.kx-pane-plot');
        await page.keyboard.press('Delete');
        assertEqual(
          await page.evaluate(() => window.kxDraw.toasts.at(-1)),
          'Drawing is locked — unlock to delete',
          'toast',
        );
        assert(await drawingOf(page, 'hourly'), 'kept');
        await page.evaluate(() => window.kxDraw.manager.select('note'));
        await page.keyboard.press('Delete');
        assertEqual((await drawingOf(page, 'note')) ?? null, null, 'deleted');
        await page.keyboard.press('Control+KeyZ');
        assert(await drawingOf(page, 'note'), 'undone');
        // Escape ends the tool, then the selection.
        await page.keyboard.press('Alt+KeyH');
        await page.keyboard.press('Escape');
        assertEqual((await state(page)).activeTool, null, 'tool ended');
        noErrors(page);
        await page.close2();
      },
    ],
    [
      'the object tree lists drawings top first with their flags and works by keyboard',
      async () => {
        const page = await openViews(browser);
        const rows = await page.$$eval('.kx-draw-row', (rs) =>
          rs.map((r) => [r.dataset.id, r.querySelector('.kx-draw-row-name').textContent]),
        );
        assertEqual(rows[0], ['hourly', 'Horizontal Line'], 'top first');
        assert(
          rows.some(([id, n]) => id === 'note' && n === 'Breakout <b>watch</b>'),
          'text as text',
        );
        const flags = await page.$eval('.kx-draw-row[data-id="hourly"]', (r) => r.textContent);
        assert(flags.includes('LOCKED') && flags.includes('TF(4h)'), flags);
        await page.focus('.kx-draw-row[data-id="fib"] .kx-draw-row-main');
        await page.keyboard.press('Enter');
        assertEqual((await state(page)).selectedId, 'fib', 'selected');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
        const second = (await state(page)).selectedId;
        assert(second !== 'fib', 'the next row');
        await page.click('.kx-draw-row[data-id="trend"] [data-action="hide"]');
        assertEqual((await drawingOf(page, 'trend')).hidden, true, 'hidden');
        await page.click('.kx-draw-row[data-id="trend"] [data-action="settings"]');
        await page.waitForSelector('.kx-draw-settings');
        await page.keyboard.press('Escape');
        noErrors(page);
        await page.close2();
      },
    ],
    openApp && [
      'in a 2×2 layout the floating bar stays inside its own pane, under its header',
      async () => {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="ready"]');
        await page.keyboard.press('Control+4');
        await page.waitForFunction(
          () => document.querySelectorAll('.kx-pane[data-state="ready"]').length === 4,
          null,
          { timeout: PATIENCE_MS },
        );
        const rect = (el) => el.getBoundingClientRect().toJSON();
        for (const n of [1, 0]) {
          const pane = page.locator('.kx-pane').nth(n);
          const plot = await pane.locator('.kx-pane-plot').evaluate(rect);
          // A press makes the pane active; ⌥T and two clicks draw a selected TrendLine in it
          // (in the upper part of the plot: the first pane has indicator panes below).
          await page.mouse.click(plot.left + plot.width * 0.5, plot.top + plot.height * 0.1);
          await page.waitForFunction((i) => {
            const el = document.querySelectorAll('.kx-pane')[i];
            return el.classList.contains('active');
          }, n);
          const trend = '.kx-draw-group[data-group="trend"] > .kx-draw-btn';
          await page.waitForSelector(`${trend}:not([disabled])`);
          await page.keyboard.press('Alt+KeyT');
          await page.waitForSelector(`${trend}[aria-pressed="true"]`);
          await page.mouse.click(plot.left + plot.width * 0.3, plot.top + plot.height * 0.2);
          await page.mouse.click(plot.left + plot.width * 0.6, plot.top + plot.height * 0.3);
          await page.waitForSelector('.kx-draw-floatbar');
          assertEqual(await page.$$eval('.kx-draw-floatbar', (x) => x.length), 1, 'one bar');
          const bar = await page.locator('.kx-draw-floatbar').evaluate(rect);
          const own = await pane.evaluate(rect);
          const header = await pane.locator('.kx-pane-header').evaluate(rect);
          const inside =
            bar.left >= own.left &&
            bar.right <= own.right &&
            bar.top >= header.bottom &&
            bar.bottom <= own.bottom;
          assert(inside, `bar ${JSON.stringify(bar)} in pane ${JSON.stringify(own)}`);
          const headers = await page.$$eval('.kx-pane-header', (els) =>
            els.map((e) => e.getBoundingClientRect().toJSON()),
          );
          const overlaps = headers.filter(
            (h) =>
              h.left < bar.right && bar.left < h.right && h.top < bar.bottom && bar.top < h.bottom,
          );
          assertEqual(overlaps, [], `pane ${n}: headers under the bar`);
          await page.keyboard.press('Escape');
        }
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    openApp && [
      'in the window: ⌥T and two clicks draw a TrendLine listed in the object tree; its menu and settings open on the chart; Escape closes the panel, then the tool',
      async () => {
        const context = await browser.newContext({ locale: 'en-US' });
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="ready"]');
        const bar = await page.$eval('.kx-draw-toolbar', (n) => n.getBoundingClientRect().toJSON());
        const plot = await page.$eval('.kx-pane-plot', (n) => n.getBoundingClientRect().toJSON());
        assert(bar.left === 0 && bar.right <= plot.left, `toolbar left of the chart ${bar.right}`);
        assertEqual(
          await page.$$eval('.kx-side-panel', (x) => x.map((p) => p.dataset.view)),
          ['watchlist'],
          'starts with the watchlist',
        );
        const trend = '.kx-draw-group[data-group="trend"] > .kx-draw-btn';
        await page.waitForSelector(`${trend}:not([disabled])`);
        await page.click('.kx-side-rail [aria-label="Object Tree"]');
        await page.waitForSelector('.kx-side-panel[data-view="objects"] .kx-draw-tree-empty');
        await page.mouse.click(plot.left + 200, plot.top + 200);
        await page.keyboard.press('Alt+KeyT');
        await page.waitForSelector(`${trend}[aria-pressed="true"]`);
        const a = { x: plot.left + 200, y: plot.top + 150 };
        const b = { x: plot.left + 400, y: plot.top + 250 };
        await page.mouse.click(a.x, a.y);
        await page.mouse.click(b.x, b.y);
        await page.waitForSelector('.kx-draw-row .kx-draw-row-name >> text=Trend Line');
        await page.waitForSelector(`${trend}[aria-pressed="false"]`);
        // The floating bar of the new (selected) drawing, its menu and its settings.
        await page.waitForSelector('.kx-draw-floatbar');
        const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
        await page.mouse.click(mid.x, mid.y, { button: 'right' });
        await page.waitForSelector('.kx-draw-menu');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-draw-menu', { state: 'detached' });
        assert(await page.$('.kx-side-panel'), 'the menu took the first Escape');
        await page.mouse.dblclick(mid.x, mid.y);
        await page.waitForSelector('.kx-draw-settings');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-draw-settings', { state: 'detached' });
        // Escape: the object panel first, then the tool in progress.
        await page.keyboard.press('Alt+KeyH');
        await page.waitForSelector(
          '.kx-draw-group[data-group="trend"] > .kx-draw-btn[aria-pressed="true"]',
        );
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-side-panel', { state: 'detached' });
        await page.keyboard.press('Escape');
        await page.waitForSelector(`${trend}[aria-pressed="false"]`);
        await page.screenshot({ path: join(shots, 'window-trendline-en.png') });
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'pictures of the drawing views in both themes and languages',
      async () => {
        for (const theme of ['dark', 'light'])
          for (const locale of ['en', 'zh']) {
            const page = await openViews(browser, { theme, locale });
            const tag = `${theme}-${locale}`;
            await page.click('[data-switch="favorites"]');
            await page.click('.kx-draw-group[data-group="trend"] .kx-draw-caret');
            await page.evaluate(() => window.kxDraw.manager.select('rect-same'));
            await page.screenshot({ path: join(shots, `toolbar-flyout-${tag}.png`) });
            await page.keyboard.press('Escape');
            await page.evaluate(() => window.kxDraw.openMenu('fib', 420, 220));
            await page.waitForSelector('.kx-draw-menu');
            await page.screenshot({ path: join(shots, `menu-tree-floatbar-${tag}.png`) });
            await page.keyboard.press('Escape');
            for (const [id, tabs] of [
              ['fib', ['style', 'coordinates', 'visibility']],
              ['long', ['inputs']],
              ['vwap', ['inputs']],
              ['profile', ['inputs']],
              ['note', ['text']],
            ]) {
              await page.evaluate((x) => window.kxDraw.openSettings(x), id);
              await page.waitForSelector('.kx-draw-settings');
              for (const tab of tabs) {
                await page.click(`[data-tab="${tab}"]`);
                await page.screenshot({ path: join(shots, `dialog-${tab}-${id}-${tag}.png`) });
              }
              await page.keyboard.press('Escape');
            }
            noErrors(page);
            await page.close2();
          }
      },
    ],
  ];
}

await runAlone(import.meta.url, drawViewsCases);
