// Browser cases of the Chinese interface read as a user reads it: every control, menu, dialog
// and tooltip the window offers, and the labels the chart draws on its canvas, hold no Latin
// word outside a short list of names that Chinese texts keep.

import { assert, assertEqual } from './harness.mjs';
import { paneReady, panesReady } from './chartCases.mjs';
import { usPane } from './paneCases.mjs';

/**
 * Latin words that Chinese texts keep, each for a reason:
 * - names: of the program, of the data venues and sources and their vendors, of proxy programs
 *   the proxy dialog names, of Python (the local bridge's language);
 * - protocols, formats and the time standard: HTTP, WebSocket, PNG, UTC, …;
 * - market terms that Chinese trading software writes in Latin: price and volume study names
 *   (VWAP, POC, OHLC and the price sources built from it) and the adjustment codes QFQ / HFQ;
 * - key names as the keys are printed;
 * - tickers: the symbol codes of the default workspace and the sample lists, and the sample
 *   lists' own names ("Crypto 主流").
 * Outside this list a Latin word passes only as a unit glued to a number ("1m", "24h",
 * "1.23M"), as a key after "+" ("Ctrl+K") or inside one of the Chinese terms below. What the
 * page marks as written by others (translate="no": symbol names, indicator names, licences),
 * as another language on purpose (lang="en": the language switch's "EN"), as keyboard input
 * (<kbd>) or as an icon (aria-hidden) is not read.
 */
const NAMES = [
  'Nuvor',
  'Binance',
  'OKX',
  'Yahoo',
  'Finance',
  'Finnhub',
  'Alpaca',
  'IEX',
  'Py',
  'TradingView',
];
const PROXIES = ['Clash', 'Mihomo', 'Surge', 'v', 'Python'];
const PROTOCOLS = [
  'HTTP',
  'HTTPS',
  'WS',
  'WebSocket',
  'REST',
  'API',
  'URL',
  'JSON',
  'UTC',
  'Webhook',
];
const FORMATS = ['PNG', 'JPEG', 'WebP'];
const TERMS_LATIN = ['VWAP', 'AVWAP', 'POC', 'OHLC', 'HL', 'HLC', 'HLCC', 'QFQ', 'HFQ'];
const KEYS = ['Ctrl', 'Shift', 'Alt', 'Enter', 'Esc', 'Tab'];
const TICKERS = ['BTCUSDT', 'ETHUSDT', 'SOLUSDT', 'NVDA', 'AAPL', 'TSLA', 'SPY', 'QQQ', 'Crypto'];
const KEPT = new Set([
  ...NAMES,
  ...PROXIES,
  ...PROTOCOLS,
  ...FORMATS,
  ...TERMS_LATIN,
  ...KEYS,
  ...TICKERS,
]);
/** Chinese terms written with Latin letters: candles, A-shares, a post on X, price patterns. */
const TERMS = /K 线|A 股|X 帖子|TradingView 想法|X?ABCD 形态|\([A-Z](·[A-Z0-9])+\)/g;

/** The Latin words of `text` that a Chinese interface must not show. */
export function foreignWords(text) {
  const out = [];
  const plain = text.replace(TERMS, ' ');
  for (const m of plain.matchAll(/[A-Za-z]+/g)) {
    const before = plain[m.index - 1] ?? '';
    if (/[0-9.+]/.test(before)) continue;
    if (!KEPT.has(m[0])) out.push(m[0]);
  }
  return out;
}

/**
 * Every text a user reads in the elements matching `selector`: the rendered text, the options of
 * selects, and the title, page-drawn hint (data-tip), placeholder, aria-label and alt of rendered
 * elements. Names shown as their authors wrote them (marked translate="no") are left out.
 */
function readable(page, selector) {
  return page.$$eval(selector, (roots) => {
    const out = [];
    const shown = (el) => el.getClientRects().length > 0;
    const skipped = (el) =>
      el.getAttribute('translate') === 'no' ||
      el.getAttribute('aria-hidden') === 'true' ||
      (el.hasAttribute('lang') && !el.getAttribute('lang').startsWith('zh')) ||
      ['SCRIPT', 'STYLE', 'KBD'].includes(el.tagName);
    const name = (el) =>
      `${el.tagName.toLowerCase()}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}`;
    const visit = (el, where) => {
      if (skipped(el)) return;
      const here = el.tagName === 'OPTION' || shown(el);
      if (here) {
        for (const a of ['title', 'data-tip', 'placeholder', 'aria-label', 'alt']) {
          const v = el.getAttribute(a);
          if (v) out.push({ text: v, where: `${where} ${name(el)}[${a}]` });
        }
        // The element's own text runs, joined as they read ("1" and "px" read "1px").
        const own = [...el.childNodes]
          .filter((n) => n.nodeType === Node.TEXT_NODE)
          .map((n) => n.nodeValue)
          .join('');
        if (own.trim()) out.push({ text: own, where: `${where} ${name(el)}` });
      }
      for (const child of el.children) visit(child, name(el));
    };
    for (const r of roots) visit(r, '');
    return out;
  });
}

/** The canvas texts drawn since the last call (the page records every `fillText`). */
const drawnTexts = (page) =>
  page.evaluate(() => {
    const list = [...window.__kxDrawn];
    window.__kxDrawn.clear();
    return list;
  });

function recordCanvasTexts() {
  window.__kxDrawn = new Set();
  const fill = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
    window.__kxDrawn.add(String(text));
    return fill.call(this, text, ...rest);
  };
}

/** A reader that gathers the foreign words of each place it is shown, by place. */
function inspector(page) {
  const found = [];
  const see = async (place, selector) => {
    await page.waitForSelector(selector);
    for (const { text, where } of await readable(page, selector)) {
      const words = foreignWords(text);
      if (words.length) found.push(`${place}: ${words.join(' ')} in "${text.trim()}" (${where})`);
    }
  };
  const seeCanvas = async (place, texts) => {
    for (const text of texts) {
      const words = foreignWords(text);
      if (words.length) found.push(`${place} (canvas): ${words.join(' ')} in "${text}"`);
    }
  };
  return { see, seeCanvas, found };
}

const engineOf = (page, k = 0) =>
  page.evaluate((i) => {
    const host = document.querySelectorAll('.kx-pane-plot')[i];
    const e = host.__kxEngine;
    const r = e.canvases[3].getBoundingClientRect();
    return { left: r.left, top: r.top, plotWidth: e.plotWidth, plotHeight: e.plotHeight };
  }, k);

/** Opens a menu by `button`, reads it, checks its opener shows no tooltip over it, closes it. */
async function menu(page, see, place, button, selector, close = 'click') {
  await page.click(button);
  await page.waitForSelector(selector);
  await see(place, selector);
  assertEqual(
    await page.$eval(button, (b) => b.getAttribute('title')),
    null,
    `${place}: the opening button's tooltip while its menu is open`,
  );
  if (close === 'click') await page.click(button);
  else await page.keyboard.press('Escape');
  await page.waitForSelector(selector, { state: 'detached' });
}

export function localeCases({ browser, openApp, shellContext }) {
  const chineseContext = async () => {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    await context.addInitScript(recordCanvasTexts);
    return context;
  };
  return [
    [
      'in Chinese every control, menu, dialog and tooltip of the window is written in Chinese',
      async () => {
        const context = await chineseContext();
        const page = await openApp(context);
        await paneReady(page);
        const { see, found } = inspector(page);
        await see('window', 'body');

        // The top bar's menus; their buttons drop their tooltips while open.
        for (const [place, button, selector] of [
          ['candle menu', '.kx-candle-btn', '.kx-candle-menu'],
          ['layout menu', '.kx-layout-btn', '.kx-layout-menu'],
          ['settings menu', '.kx-settings-btn', '.kx-settings-menu'],
          ['timeframes', '.kx-tf-strip .kx-menu-anchor > .kx-btn', '.kx-tf-more'],
        ])
          await menu(page, see, place, button, selector);

        // The settings menu's dialogs.
        await page.click('.kx-settings-btn');
        await page.click('.kx-settings-menu [data-action="notices"]');
        await see('legal pages', '.kx-legal-dialog .kx-legal-points');
        await page.click('.kx-legal-nav [data-page="thirdParty"]');
        await see('legal notices', '.kx-legal-dialog .kx-notices');
        await page.click('.kx-legal-dialog summary >> nth=0');
        await see('legal notices, a component opened', '.kx-legal-dialog');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-legal-dialog', { state: 'detached' });
        await page.keyboard.press('?');
        await see('shortcuts', '.kx-shortcuts');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-shortcuts', { state: 'detached' });
        await page.click('.kx-settings-btn');
        await page.click('.kx-settings-menu [data-action="data-sources"]');
        await see('data sources', '.kx-sources-manager');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-sources-manager', { state: 'detached' });

        // The symbol search.
        await page.click('.kx-symbol-btn');
        await see('symbol search', '.kx-symbol-search');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-symbol-search', { state: 'detached' });

        // The drawing tools: every flyout, the magnet menu, the object tree.
        const groups = await page.$$eval('.kx-draw-toolbar .kx-draw-group[data-group]', (g) =>
          g.map((x) => x.dataset.group),
        );
        assert(groups.length >= 5, `drawing groups ${groups}`);
        for (const g of groups) {
          const caret = `.kx-draw-group[data-group="${g}"] .kx-draw-caret`;
          await page.click(caret);
          await see(`drawing tools ${g}`, '.kx-draw-flyout');
          await page.keyboard.press('Escape');
          await page.waitForSelector('.kx-draw-flyout', { state: 'detached' });
        }
        await page.click('[data-switch="magnet"]', { button: 'right' });
        await see('magnet menu', '[data-menu="magnet"]');
        assertEqual(
          await page.$eval('[data-switch="magnet"]', (b) => b.getAttribute('title')),
          null,
          'magnet tooltip while its menu is open',
        );
        await page.keyboard.press('Escape');
        // The watchlist is the panel the window starts with.
        await see('watchlist', '.kx-side-panel[data-view="watchlist"]');
        await page.click('.kx-side-rail [aria-label="对象树"]');
        await see('object tree', '.kx-side-panel[data-view="objects"]');

        // A drawing: its floating bar, its menu, its settings and its row in the object tree.
        const s = await engineOf(page);
        await page.click('.kx-draw-group[data-group="trend"] .kx-draw-btn');
        await page.mouse.click(s.left + s.plotWidth * 0.3, s.top + s.plotHeight * 0.3);
        await page.mouse.click(s.left + s.plotWidth * 0.5, s.top + s.plotHeight * 0.4);
        await see('object tree with a drawing', '.kx-side-panel .kx-draw-row');
        await page.click('.kx-side-panel .kx-draw-row-main');
        await see('floating bar', '.kx-draw-floatbar');
        const mid = [s.left + s.plotWidth * 0.4, s.top + s.plotHeight * 0.35];
        await page.mouse.click(mid[0], mid[1], { button: 'right' });
        await see('drawing menu', '.kx-draw-menu');
        await page.keyboard.press('Escape');
        await page.mouse.dblclick(mid[0], mid[1]);
        await see('drawing settings', '.kx-draw-settings');
        for (const tab of await page.$$('.kx-draw-settings [role="tab"]')) {
          await tab.click();
          await see('drawing settings tab', '.kx-draw-settings');
        }
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-draw-settings', { state: 'detached' });

        // The price-axis menus of the main pane and of a sub-pane, an indicator's menu.
        const axisX = s.left + s.plotWidth + 30;
        await page.mouse.click(axisX, s.top + 80, { button: 'right' });
        await see('price-axis menu', '.kx-axis-menu');
        await page.keyboard.press('Escape');
        const sub = await page.evaluate(() =>
          document
            .querySelector('.kx-pane-plot')
            .__kxEngine.paneBoxes()
            .find((b) => b.id !== 'main'),
        );
        if (sub) {
          await page.mouse.click(axisX, s.top + sub.top + sub.height / 2, { button: 'right' });
          await see('sub-pane axis menu', '.kx-axis-menu');
          await page.keyboard.press('Escape');
          const rsi = await page.evaluate(
            ([id, x]) => {
              const e = document.querySelector('.kx-pane-plot').__kxEngine;
              const pane = e.panes.find((p) => p.id === id);
              const ind = e.indicators.find((i) => `sub:${i.instanceId}` === id);
              const i = Math.round(e.time.xToIndex(x));
              return pane.top + pane.scale.priceToY(ind.series[0].values[i]);
            },
            [sub.id, s.plotWidth * 0.5],
          );
          await page.mouse.click(s.left + s.plotWidth * 0.5, s.top + rsi, { button: 'right' });
          await see('indicator menu', '.kx-indicator-menu');
          await page.keyboard.press('Escape');
        }

        // Replay's bar after a pick.
        await page.click('.kx-replay-btn');
        await page.mouse.click(s.left + s.plotWidth * 0.6, s.top + s.plotHeight * 0.5);
        await see('replay', '.kx-replay-bar [data-field="cut"]');
        await see('replay', '.kx-replay-bar');
        await page.click('.kx-replay-bar button >> text=退出');

        // Four panes: their headers, a pane's menu and its chain popover.
        await page.click('.kx-layout-btn');
        await page.click('.kx-layout-menu [data-preset="4"]');
        await panesReady(page, 4);
        await page.keyboard.press('Escape');
        await see('four panes', 'body');
        await menu(
          page,
          see,
          'pane menu',
          '.kx-pane-header .kx-menu-anchor > .kx-icon-btn >> nth=0',
          '.kx-pane-menu',
        );
        await menu(page, see, 'chain', '.kx-chain-badge >> nth=0', '.kx-chain-popover');

        assertEqual(found, [], 'Latin words in the Chinese interface');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'in Chinese the chart draws its months, crosshair time, corner and drawing labels in Chinese',
      async () => {
        const context = await chineseContext();
        const page = await openApp(context, '?tf=1d');
        await paneReady(page);
        const { seeCanvas, found } = inspector(page);
        // A label of the expected form among `texts`, else a line of what was drawn.
        const expect = (texts, form, what) => {
          if (!texts.some((x) => form.test(x))) found.push(`${what}: none in ${texts.join(' | ')}`);
        };
        const s = await engineOf(page);
        // The time axis of daily bars and the crosshair's time over one of them.
        await page.mouse.move(s.left + s.plotWidth * 0.5, s.top + s.plotHeight * 0.5);
        await page.waitForFunction(() => window.__kxDrawn.size > 0);
        await page.waitForTimeout(100);
        const axis = await drawnTexts(page);
        await seeCanvas('time axis and crosshair', axis);
        expect(axis, /^\d{1,2}月\d{1,2}日$/, 'a month and day on the time axis');
        expect(axis, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC$/, "the crosshair's date");
        expect(axis, /^自动$/, 'the price-axis corner');

        // A long position and a date range, drawn by their tools.
        const tool = async (group, kind) => {
          await page.click(`.kx-draw-group[data-group="${group}"] .kx-draw-caret`);
          await page.click(`.kx-draw-flyout [data-kind="${kind}"]`);
        };
        await tool('forecast', 'LongPosition');
        await page.mouse.click(s.left + s.plotWidth * 0.4, s.top + s.plotHeight * 0.5);
        await page.waitForTimeout(100);
        await tool('forecast', 'DateRange');
        await page.mouse.click(s.left + s.plotWidth * 0.15, s.top + s.plotHeight * 0.1);
        await page.mouse.click(s.left + s.plotWidth * 0.3, s.top + s.plotHeight * 0.2);
        await page.mouse.move(s.left + s.plotWidth * 0.2, s.top + s.plotHeight * 0.15);
        await page.waitForTimeout(150);
        const labels = await drawnTexts(page);
        await seeCanvas('drawing labels', labels);
        expect(labels, /^做多 {2}盈亏比 [\d.—]+ · 数量 /, "the position's label");
        expect(labels, /^止盈 /, "the position's target");
        expect(labels, /\d+ 根 K 线/, "the range's bar count");

        // Replay on daily bars names the picked bar by its date, in Chinese, without a clock.
        await page.click('.kx-replay-btn');
        await page.mouse.click(s.left + s.plotWidth * 0.6, s.top + s.plotHeight * 0.5);
        await page.waitForSelector('.kx-replay-bar [data-field="cut"]');
        const cut = await page.textContent('.kx-replay-bar [data-field="cut"]');
        expect([cut], /^\d{4}年\d{1,2}月\d{1,2}日$/, "replay's date of a daily bar");
        await seeCanvas('replay', [cut]);
        await page.click('.kx-replay-bar button >> text=退出');

        // The language changed while the chart shows: the axis and the drawings are drawn again.
        await drawnTexts(page);
        await page.click('.kx-settings-btn');
        await page.click('[data-name="language"] button[data-value="en"]');
        await page.waitForFunction(() => document.documentElement.lang === 'en');
        await page.click('.kx-settings-btn');
        await page.waitForTimeout(150);
        const english = await drawnTexts(page);
        expect(english, /^[A-Z][a-z]{2} \d{1,2}$/, 'a month and day in English');
        expect(english, /^LONG {2}R:R [\d.—]+ · Qty /, "the position's label in English");

        assertEqual(found, [], 'what the chart draws');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      "a language switch fetches the other language's texts, then writes the window in it with no key showing",
      async () => {
        const context = await chineseContext();
        const page = await openApp(context);
        const fetched = [];
        page.on('request', (r) => {
          const m = /\/assets\/(dictionary(?:Zh|En))-/.exec(r.url());
          if (m && r.resourceType() === 'script') fetched.push(m[1]);
        });
        await paneReady(page);
        const title = () => page.getAttribute('.kx-settings-btn', 'title');
        assertEqual(await title(), '设置', 'the settings button before the switch');
        assertEqual(fetched, [], 'texts fetched after the start (the Chinese came with it)');

        // Chosen in the settings menu, then the menu closed: its button has no tooltip while open.
        const choose = async (locale, lang) => {
          await page.click('.kx-settings-btn');
          await page.click(`[data-name="language"] button[data-value="${locale}"]`);
          await page.waitForFunction((l) => document.documentElement.lang === l, lang);
          await page.click('.kx-settings-btn');
        };
        await choose('en', 'en');
        assertEqual(await title(), 'Settings', 'the settings button after the switch');
        assertEqual(fetched, ['dictionaryEn'], 'texts fetched for the switch');
        // Every text the window writes, held against the keys of the English dictionary.
        const shownKeys = await page.evaluate(async () => {
          const chunk = performance
            .getEntriesByType('resource')
            .find((e) => /\/assets\/dictionaryEn-/.test(e.name));
          const source = await (await fetch(chunk.name)).text();
          const keys = new Set([...source.matchAll(/"([a-zA-Z]+\.[\w.]+)":/g)].map((m) => m[1]));
          const texts = [document.body.innerText];
          for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]'))
            for (const a of ['title', 'aria-label', 'placeholder']) texts.push(el.getAttribute(a));
          const words = texts.flatMap((t) => (t ?? '').split(/[\s·,:()]+/));
          return [keys.size > 500, [...new Set(words.filter((w) => keys.has(w)))]];
        });
        assertEqual(shownKeys, [true, []], 'dictionary keys read, and keys shown as texts');

        // Back to Chinese: its texts are in already, and nothing is fetched again.
        await choose('zh', 'zh-CN');
        assertEqual(await title(), '设置', 'the settings button after switching back');
        assertEqual(fetched, ['dictionaryEn'], 'texts fetched in all');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'in Chinese a US pane writes its quote line, session read-out and trading-session menu in Chinese',
      async () => {
        const { meta, start, step, commands } = usPane({ delayMinutes: 15 });
        const context = await shellContext(commands, { viewport: { width: 1440, height: 900 } });
        await context.addInitScript(recordCanvasTexts);
        const page = await openApp(context, '?symbol=US:NASDAQ:NVDA&tf=5m&linkGroup=NONE');
        await paneReady(page);
        const { see, found } = inspector(page);
        await page.waitForSelector('.kx-quote-line b');
        assertEqual(
          await page.textContent('.kx-quote-line'),
          '最新价 123.46 · 日涨跌 +2.88% · 盘前 +1.19% · 盘前 · 延迟 15 分钟',
          'quote line',
        );
        // The crosshair over the first bar of the first session band: its session and time.
        const band = meta?.sessionBands[0];
        if (band) {
          const x = await page.evaluate(
            (t) => {
              const e = document.querySelector('.kx-pane-plot').__kxEngine;
              const r = e.canvases[3].getBoundingClientRect();
              e.time.rightOffset = 0;
              e.time.barSpacing = 6;
              e.time.clampOffset();
              return r.left + e.time.indexToX(e.buffer.nearestIndex(t));
            },
            start + band.startIndex * step,
          );
          const s = await engineOf(page);
          await page.mouse.move(x, s.top + 100);
          await page.waitForSelector('[data-field="session"]');
          assert(
            /^(盘前|盘后|夜盘|盘中) 美东 \d{2}:\d{2}$/.test(
              await page.textContent('[data-field="session"]'),
            ),
            'session read-out',
          );
        }
        // The pane's own read-outs (its notes carry the core's failures, not the point here).
        await see('US value row', '.kx-value-row');
        await see('US corner', '.kx-corner');
        const texts = await drawnTexts(page);
        for (const text of texts) {
          const words = foreignWords(text);
          if (words.length) found.push(`US pane (canvas): ${words.join(' ')} in "${text}"`);
        }
        if (meta?.supportsExtendedHours)
          await menu(
            page,
            see,
            'trading session',
            '.kx-corner .kx-menu-anchor > button',
            '.kx-session-menu',
          );
        assertEqual(found, [], 'Latin words in the Chinese interface');
        await context.close();
      },
    ],
  ];
}
