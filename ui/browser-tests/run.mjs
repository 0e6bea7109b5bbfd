// Browser tests of the built interface: the preview mode, the cross-window
// view choices, the storage error page and the shell branch with a fake bridge.

import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { availableParallelism } from 'node:os';
import { brotliCompressSync, constants } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { startServer } from './server.mjs';
import { assert, assertEqual, launchBrowser, runCases } from './harness.mjs';
import { fakeShellScript } from './fakeShell.mjs';
import { chartCases, paneReady } from './chartCases.mjs';
import { compactCases } from './compactCases.mjs';
import { linkedPaneCases } from './linkedPaneCases.mjs';
import { crossWindowDrawingCases } from './crossWindowDrawingCases.mjs';
import { drawViewsCases } from './drawViewsCases.mjs';
import { drawingCases } from './drawingCases.mjs';
import { firstMeetCases } from './firstMeetCases.mjs';
import { indicatorCases } from './indicatorCases.mjs';
import { watchlistCases } from './watchlistCases.mjs';
import { localeCases } from './localeCases.mjs';
import { paneCases } from './paneCases.mjs';
import { planCases } from './planCases.mjs';
import { planChartCases } from './planChartCases.mjs';
import { shellCases } from './shellCases.mjs';
import { settingsCases } from './settingsCases.mjs';
import { sourcesCases } from './sourcesCases.mjs';
import { bridgeCases } from './bridgeCases.mjs';

const uiRoot = fileURLToPath(new URL('..', import.meta.url));
const dist = join(uiRoot, 'dist');
const results = join(uiRoot, 'test-results');
mkdirSync(results, { recursive: true });
// Pictures to look at go beside the build (not into the checkout): KX_SHOTS_DIR, else build/dev.
const shots = process.env.KX_SHOTS_DIR ?? join(uiRoot, '..', 'build', 'dev', 'screenshots');

// The cases run against a test build of the interface: the shipped build (`dist/`, checked
// in the first case) leaves out the engine handle `__kxEngine` they read.
const served = join(uiRoot, 'dist-browser-test');
await build({
  root: uiRoot,
  mode: 'browser-test',
  logLevel: 'warn',
  build: { outDir: served },
});

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? listFiles(full) : [relative(dist, full)];
  });
}

const server = await startServer(served);
const browser = await launchBrowser();

async function openApp(context, query = '') {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.url}/${query}`);
  page.errors = errors;
  return page;
}

/**
 * A context whose pages find a fake shell bridge answering with `replies`. Its user has passed
 * onboarding before, unless `firstRun` is set.
 */
async function shellContext(replies, { firstRun = false, ...options } = {}) {
  const context = await browser.newContext(options);
  await context.addInitScript(fakeShellScript({ replies }));
  if (!firstRun)
    await context.addInitScript(() => localStorage.setItem('nuvor.onboarding.dismissed.v1', '1'));
  return context;
}

const chartReady = (page) => paneReady(page);

const rootToken = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

const cases = [
  [
    'the build emits exactly the thirteen assets of the embedded table',
    async () => {
      const files = listFiles(dist).sort();
      const hashed = (stem, ext) => new RegExp(`^assets/${stem}-[A-Za-z0-9_-]{8}\\.${ext}$`);
      const expected = [
        ['index.html', /^index\.html$/],
        ['nuvor-icon.png', /^nuvor-icon\.png$/],
        ['bundle', hashed('index', 'js')],
        ['style sheet', hashed('index', 'css')],
        ['worker', hashed('indicatorFallbackWorker', 'js')],
        ['date formats warm-up', hashed('dateFormatsWorker', 'js')],
        ['notices', hashed('ThirdPartyNotices', 'js')],
        ['later views', hashed('laterViews', 'js')],
        ['application shell', hashed('AppShell', 'js')],
        ['shell and later views share', hashed('shellShared', 'js')],
        ['preview', hashed('backend', 'js')],
        ['Chinese texts', hashed('dictionaryZh', 'js')],
        ['English texts', hashed('dictionaryEn', 'js')],
      ];
      assertEqual(files.length, 13, `built files ${files.join(', ')}`);
      for (const [what, pattern] of expected)
        assert(
          files.some((f) => pattern.test(f)),
          `no ${what} in ${files}`,
        );
      const html = readFileSync(join(dist, 'index.html'), 'utf8');
      const bundle = files.find((f) => hashed('index', 'js').test(f));
      const css = files.find((f) => hashed('index', 'css').test(f));
      const scriptAt = html.indexOf(`<script type="module" crossorigin src="/${bundle}"></script>`);
      const styleAt = html.indexOf(`<link rel="stylesheet" crossorigin href="/${css}">`);
      assert(
        scriptAt > 0 && styleAt > scriptAt,
        'start page names the bundle, then the style sheet',
      );
      assert(
        html.includes('<body style="margin:0;background:#0b0e14;color:#d1d5db;overflow:hidden;">'),
        'body style',
      );
      assert(!/<script(?![^>]*src=)[^>]*>/.test(html), 'no inline script');
      // The Markdown renderer (its block rule names) comes with the later views, not at start.
      const holdsRenderer = (f) => readFileSync(join(dist, f), 'utf8').includes('html_block');
      assert(!holdsRenderer(bundle), 'the start bundle holds no Markdown renderer');
      assert(
        holdsRenderer(files.find((f) => hashed('laterViews', 'js').test(f))),
        'the later views hold the Markdown renderer',
      );
      // The application's shell is not in the start bundle: a first run's legal notice is drawn
      // without it.
      const holdsShell = (f) => readFileSync(join(dist, f), 'utf8').includes('kx-app');
      assert(!holdsShell(bundle), 'the start bundle holds no application shell');
      assert(holdsShell(files.find((f) => hashed('AppShell', 'js').test(f))), 'the shell chunk');
      // Each language's texts come in a chunk of their own; the start bundle holds neither.
      const holds = (f, text) => readFileSync(join(dist, f), 'utf8').includes(text);
      const chunk = (stem) => files.find((f) => hashed(stem, 'js').test(f));
      const [zhText, enText] = ['拖动调整大小', 'Drag to resize'];
      assert(!holds(bundle, zhText) && !holds(bundle, enText), 'the start bundle holds no texts');
      assert(holds(chunk('dictionaryZh'), zhText), 'the Chinese texts hold the Chinese');
      assert(!holds(chunk('dictionaryZh'), enText), 'the Chinese texts hold no English');
      assert(holds(chunk('dictionaryEn'), enText), 'the English texts hold the English');
      const handle = (root) =>
        listFiles(root).some((f) => readFileSync(join(root, f), 'latin1').includes('__kxEngine'));
      assert(!handle(dist), 'the shipped build holds no engine handle');
      assert(handle(served), 'the test build holds the engine handle');
      const png = readFileSync(join(dist, 'nuvor-icon.png'));
      assertEqual(
        [png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25], png[28]],
        [1024, 1024, 8, 6, 0],
        'icon header',
      );
      let raw = 0;
      let brotli = 0;
      const sizes = files.map((f) => {
        const bytes = readFileSync(join(dist, f));
        const packed = brotliCompressSync(bytes, {
          params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
        }).length;
        raw += bytes.length;
        brotli += packed;
        return `${f} ${bytes.length} -> ${packed}`;
      });
      console.log(`       ${sizes.join('\n       ')}\n       total ${raw} raw, ${brotli} brotli`);
    },
  ],
  [
    'theme, language and price colours reach a second page without a reload',
    async () => {
      const context = await browser.newContext();
      const a = await openApp(context);
      const b = await openApp(context, '?windowId=kx-win-1');
      await chartReady(a);
      await chartReady(b);
      const state = (p) =>
        p.evaluate(() => [
          document.documentElement.dataset.theme,
          document.documentElement.lang,
          document.documentElement.dataset.priceColors,
          document.body.style.background,
        ]);
      assertEqual(await state(b), ['dark', 'zh-CN', 'greenUp', 'rgb(11, 14, 20)'], 'defaults');
      await a.click('.kx-settings-btn');
      await a.click('[data-name="theme"] button[data-value="light"]');
      await a.click('[data-name="language"] button[data-value="en"]');
      await a.click('button[title="Candlestick settings"]');
      await a.click('[data-name="price colours"] button[data-value="redUp"]');
      await b.waitForFunction(() => document.documentElement.dataset.priceColors === 'redUp');
      // The language is switched to once its texts are in, in each page.
      await b.waitForFunction(() => document.documentElement.lang === 'en');
      assertEqual(await state(b), ['light', 'en', 'redUp', 'rgb(255, 255, 255)'], 'second page');
      assertEqual(
        await b.textContent('button[title="Candlestick settings"]'),
        'Candlestick settings',
        'second page text',
      );
      assertEqual(await rootToken(b, '--nuvor-up'), '#089981', 'light up colour');
      // Red-up swaps the price tokens in each theme.
      const priceUp = (p) =>
        p.evaluate(() => {
          const probe = document.createElement('div');
          probe.style.color = 'var(--price-up)';
          document.body.appendChild(probe);
          const c = getComputedStyle(probe).color;
          probe.remove();
          return c;
        });
      assertEqual(await priceUp(b), 'rgb(225, 29, 72)', 'red-up in light (#e11d48)');
      await a.click('.kx-settings-btn');
      await a.click('[data-name="theme"] button[data-value="dark"]');
      await b.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      assertEqual(await priceUp(b), 'rgb(239, 83, 80)', 'red-up in dark (#ef5350)');
      // A removal of the theme key in another window changes nothing; a stored "EN" reads as Chinese.
      await a.evaluate(() => localStorage.removeItem('nuvor.theme.v1'));
      await b.waitForTimeout(150);
      assertEqual((await state(b))[0], 'dark', 'theme after a removal elsewhere');
      await a.evaluate(() => localStorage.setItem('nuvor.locale.v1', 'EN'));
      const c = await openApp(context);
      await chartReady(c);
      assertEqual(await c.evaluate(() => document.documentElement.lang), 'zh-CN', 'stored "EN"');
      await context.close();
    },
  ],
  [
    'the storage error page shows the core text when the store failed',
    async () => {
      const shown = async (reply, locale, screenshot) => {
        const context = await shellContext({ startup_storage_error: reply }, { locale });
        const page = await openApp(context);
        await page.waitForSelector('main[role="alert"]');
        const texts = await page.$$eval('main[role="alert"] :is(h1, pre)', (els) =>
          els.map((e) => e.textContent),
        );
        const shells = await page.$$eval('.kx-app', (els) => els.length);
        if (screenshot) await page.screenshot({ path: join(results, screenshot) });
        await context.close();
        return [...texts, shells];
      };
      assertEqual(
        await shown({ value: 'database is locked (os error 5)' }, 'en-US', 'storage-error.png'),
        ['Local database could not be opened', 'database is locked (os error 5)', 0],
        'English page with the core text',
      );
      // A rejection of the question itself is shown the same way.
      assertEqual(
        await shown({ reject: 'permission denied' }, 'zh-CN'),
        ['无法打开本地数据库', 'permission denied', 0],
        'Chinese page with the rejection text',
      );
    },
  ],
  [
    'inside the shell the frame loads bars from the core packet and sends the documented arguments',
    async () => {
      const context = await shellContext({
        startup_storage_error: { value: null },
        list_watchlist_groups: {
          value: [
            {
              id: 'g1',
              name: 'Core',
              sortOrder: 0,
              symbols: ['CRYPTO:BINANCE:BTCUSDT'],
              updatedAtMs: 1,
            },
          ],
        },
        subscribe_sync_bus: { value: 7 },
        fetch_bars_binary: {
          kxb1: { count: 300, start: 1700000100000, step: 900000 },
        },
        fetch_last_bar_meta: { reject: 'no meta' },
        compute_chart_indicators: { reject: 'not in this test' },
        close_chart_session: { value: null },
      });
      const page = await openApp(context);
      await page.waitForSelector('.kx-pane[data-state="ready"]');
      const pane = await page.evaluate(() => {
        const b = document.querySelector('.kx-pane-plot').__kxEngine.buffer;
        return [b.length, b.timestamps[0]];
      });
      assertEqual(pane, [300, 1700000100000], 'decoded bars');
      const calls = await page.evaluate(() => window.__NUVOR_CALLS__);
      const fetch = calls.find((c) => c.cmd === 'fetch_bars_binary');
      const { sessionKey, limit, ...rest } = fetch.args;
      assertEqual(
        rest,
        {
          regularHours: false,
          background: false,
          filter: null,
          symbolId: 'CRYPTO:BINANCE:BTCUSDT',
          timeframe: '1m',
          adjustment: 'NONE',
          forceRefresh: false,
          progressive: true,
        },
        'fetch_bars_binary arguments',
      );
      assert(limit >= 500 && limit <= 5000, `limit ${limit}`);
      // One session per pane: the window label and the pane id it publishes on the sync bus.
      assert(/^main:pane-[0-9a-z-]+$/.test(sessionKey), `session key ${sessionKey}`);
      assertEqual(calls[0].cmd, 'startup_storage_error', 'first command');
      const sync = calls.find((c) => c.cmd === 'subscribe_sync_bus');
      assert(/^__CHANNEL__:\d+$/.test(sync.args.onEvent), `channel argument ${sync.args.onEvent}`);
      assertEqual(
        await page.$$eval('.kx-sim-badge', (els) => els.length),
        0,
        'no simulation badge',
      );
      await context.close();
    },
  ],
];

cases.push(...chartCases({ browser, openApp, shellContext, results }));
cases.push(...linkedPaneCases({ browser, openApp, results }));
cases.push(...compactCases({ browser, openApp, results }));
cases.push(...drawingCases({ browser, shots, openApp }));
cases.push(...crossWindowDrawingCases({ browser, shots, openApp }));
cases.push(...shellCases({ browser, openApp, shellContext, results }));
cases.push(...paneCases({ browser, openApp, shellContext, results }));
cases.push(...localeCases({ browser, openApp, shellContext }));
cases.push(...sourcesCases({ browser, openApp, shellContext, results: shots }));
cases.push(...bridgeCases({ browser, openApp, shellContext, results: shots }));
cases.push(...firstMeetCases({ browser, openApp, shellContext, results: shots }));
cases.push(...drawViewsCases({ browser, results: shots, openApp }).filter(Boolean));
cases.push(...planCases({ browser, results: shots }));
cases.push(...planChartCases({ openApp, shellContext, results: shots }));
cases.push(...indicatorCases({ browser, openApp, shellContext, results: shots }));
cases.push(...watchlistCases({ browser, openApp, shellContext, results: shots }));
cases.push(...settingsCases({ browser, openApp, shellContext, results: shots }));

// KX_CASES=<text> runs only the cases whose name contains the text; KX_LANES=<n> runs n cases
// at a time (default: two, one on a single core).
const only = process.env.KX_CASES;
const lanes = Number(process.env.KX_LANES ?? (availableParallelism() > 1 ? 2 : 1));
let ok;
try {
  ok = await runCases(only ? cases.filter(([name]) => name.includes(only)) : cases, lanes);
} finally {
  await browser.close();
  await server.close();
}
process.exit(ok ? 0 : 1);
