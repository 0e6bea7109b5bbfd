// Browser cases of the data sources manager, the network proxy dialog and onboarding inside a
// (fake) shell, and the manager in the preview: connection states, failures, keyboard use, the
// quiet poll, and pictures in both themes and languages.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual } from './harness.mjs';

/** The commands a shell window answers at start; statuses come with each case. */
export const BASE = {
  startup_storage_error: { value: null },
  list_indicators: { value: [] },
  subscribe_sync_bus: { value: 1 },
  publish_crosshair_sync: { value: null },
  publish_viewport_sync: { value: null },
  close_chart_session: { value: null },
  fetch_bars_binary: { reject: { code: 'SOURCE_DISABLED', message: 'source disabled' } },
};

/** A provider status with the core's members; `over` sets the ones a case is about. */
export function status(id, displayName, markets, over = {}) {
  const endpoint = `https://${id}.example.com`;
  return {
    id,
    displayName,
    markets,
    chartRoutes: markets.map((m) => ({
      market: m,
      exchange: 'X',
      selected: true,
      selectable: true,
    })),
    timeframeRanges: [],
    supportsWebsocket: true,
    requiresApiKey: false,
    supportsEndpointConfig: true,
    enabled: false,
    endpointUrl: endpoint,
    hasApiKey: false,
    savedEndpoints: [],
    presetEndpoint: endpoint,
    connection: null,
    activeUpstreamStreams: 0,
    rateLimitRemaining: null,
    rateLimitCapacity: null,
    lastError: null,
    lastSyncMs: null,
    catalogSize: null,
    ...over,
  };
}

/** One source in every connection state, a keyed US source and a disabled preset. */
export const STATUSES = [
  status('binance', 'Binance · Spot', ['CRYPTO'], {
    enabled: true,
    connection: { state: 'healthy', latencyMs: 84, error: null },
    activeUpstreamStreams: 2,
    rateLimitRemaining: 1180,
    rateLimitCapacity: 1200,
    lastSyncMs: 1765900000000,
    catalogSize: 2140,
  }),
  status('okx', 'OKX · Spot', ['CRYPTO'], {
    enabled: true,
    connection: { state: 'streamUnavailable', latencyMs: 140, error: null },
  }),
  status('bitget', 'Bitget · Spot', ['CRYPTO'], {
    enabled: true,
    connection: { state: 'timedOut', latencyMs: null, error: null },
  }),
  status('binance-usdm', 'Binance · USDⓈ-M futures', ['CRYPTO'], {
    enabled: true,
    connection: { state: 'checkingStream', latencyMs: null, error: null },
  }),
  status('us-equities', 'Yahoo Finance', ['US'], {
    enabled: true,
    connection: { state: 'disconnected', latencyMs: null, error: 'connection refused' },
    lastError: 'connection refused',
  }),
  status('us-alpaca', 'Alpaca US IEX WebSocket', ['US'], {
    requiresApiKey: true,
    enabled: true,
    hasApiKey: true,
    connection: { state: 'retrying', latencyMs: null, error: null },
  }),
  status('us-finnhub', 'Finnhub US WebSocket', ['US'], { requiresApiKey: true }),
  status('cn-equities', 'EastMoney', ['CN'], {
    endpointUrl: 'https://mirror.example.net',
    savedEndpoints: [{ endpointUrl: 'https://mirror.example.net', hasApiKey: false }],
  }),
];

/** Sets the language and theme a context's pages start with (its first page load only). */
export const look = (context, locale, theme) =>
  context.addInitScript(
    ([l, t]) => {
      if (!sessionStorage.getItem('kx-look')) {
        localStorage.setItem('nuvor.locale.v1', l);
        localStorage.setItem('nuvor.theme.v1', t);
        sessionStorage.setItem('kx-look', '1');
      }
    },
    [locale, theme],
  );

export function sourcesCases({ browser, openApp, shellContext, results }) {
  const shots = join(results, 'sources');
  mkdirSync(shots, { recursive: true });
  const shot = (page, name) => page.screenshot({ path: join(shots, name) });
  const calls = (page, cmd) =>
    page.evaluate((c) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c), cmd);
  const active = (page) =>
    page.evaluate(() => {
      const e = document.activeElement;
      return e?.dataset.action ?? e?.dataset.market ?? e?.className ?? '';
    });
  const openManager = async (page) => {
    await page.click('.kx-settings-btn');
    await page.click('[data-action="data-sources"]');
    await page.waitForSelector('.kx-sources-manager .kx-sources-cards .kx-card');
  };

  return [
    [
      'onboarding: a first run completes without a mouse; "connected" only once a check passed',
      async () => {
        const off = [
          status('binance', 'Binance · Spot', ['CRYPTO']),
          status('us-equities', 'Yahoo Finance', ['US']),
          status('cn-equities', 'EastMoney', ['CN'], { supportsWebsocket: false }),
        ];
        const on = (connection) => off.map((s) => ({ ...s, enabled: true, connection }));
        const context = await shellContext(
          {
            ...BASE,
            // The shell's first load and onboarding's own read them off; then the checks run.
            list_provider_statuses: {
              sequence: [
                { value: off },
                { value: off },
                { value: on({ state: 'checking', latencyMs: null, error: null }) },
                { value: on({ state: 'checking', latencyMs: null, error: null }) },
                { value: on({ state: 'healthy', latencyMs: 80, error: null }) },
              ],
            },
            update_provider_config: { value: null },
          },
          { firstRun: true },
        );
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-onboarding');
        assertEqual(await page.getAttribute('.kx-app', 'data-onboarding'), 'open', 'state');
        await shot(page, 'onboarding-en-dark.png');
        assertEqual(
          await page.$$eval('.kx-onboarding .kx-card', (els) =>
            els.map((e) => e.getAttribute('aria-pressed')),
          ),
          ['true', 'true', 'true'],
          'every card chosen at first',
        );
        assertEqual(await active(page), 'CRYPTO', 'focus starts on the first card');
        // Space on the focused card leaves it out; the button counts what is chosen.
        await page.keyboard.press('Space');
        assertEqual(
          await page.textContent('[data-action="onboarding-connect"]'),
          'Connect 2 markets',
          'connect text',
        );
        await page.keyboard.press('Space');
        for (let i = 0; i < 10 && (await active(page)) !== 'onboarding-connect'; ++i)
          await page.keyboard.press('Tab');
        assertEqual(await active(page), 'onboarding-connect', 'reached by Tab');
        assertEqual(
          await page.$$eval('.kx-onboarding .kx-card .kx-muted', (els) =>
            els.map((e) => e.textContent),
          ),
          [
            'Binance · Spot · live WebSocket',
            'Yahoo Finance · live WebSocket',
            'EastMoney · polled',
          ],
          'each card names the sources the core reports',
        );
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-onboarding [role="status"]');
        assertEqual(
          await page.textContent('[data-action="onboarding-connect"]'),
          'Checking the connection…',
          'checking',
        );
        assertEqual(await page.$$eval('.kx-toast', (t) => t.length), 0, 'nothing claimed yet');
        await page.waitForSelector('.kx-onboarding', { state: 'detached' });
        assertEqual(
          (await calls(page, 'update_provider_config')).map((c) => c.args.providerId),
          ['binance', 'us-equities', 'cn-equities'],
          'switched on',
        );
        assertEqual(
          await page.evaluate(() => localStorage.getItem('nuvor.onboarding.dismissed.v1')),
          '1',
          'dismissed flag',
        );
        assertEqual(
          await page.textContent('.kx-toast'),
          'Market feeds connected — loading live charts…',
          'toast',
        );
        await page.waitForFunction(() =>
          document.querySelector('.kx-pane')?.textContent?.includes('BTCUSDT'),
        );
        // Not again on the next start.
        await page.reload();
        await page.waitForSelector('.kx-pane');
        await page.waitForFunction(
          () => document.querySelector('.kx-app')?.dataset.onboarding === 'none',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'onboarding: the chosen markets are switched on at their endpoints; a failure stays in the dialog; Later dismisses',
      async () => {
        // Their checks pass once they are switched on.
        const connection = { state: 'healthy', latencyMs: 50, error: null };
        const statuses = [
          status('binance', 'Binance · Spot', ['CRYPTO'], { connection }),
          status('okx', 'OKX · Spot', ['CRYPTO'], {
            endpointUrl: 'http://127.0.0.1:9',
            connection,
          }),
          status('us-equities', 'Yahoo Finance', ['US'], { connection }),
          status('cn-equities', 'EastMoney', ['CN'], { connection }),
        ];
        for (const [locale, theme] of [
          ['zh', 'light'],
          ['en', 'light'],
          ['zh', 'dark'],
        ]) {
          const context = await shellContext(
            {
              ...BASE,
              list_provider_statuses: { value: statuses },
              update_provider_config: {
                sequence: [{ reject: 'database is locked' }, { value: statuses[0] }],
              },
            },
            { firstRun: true },
          );
          await look(context, locale, theme);
          const page = await openApp(context);
          await page.waitForSelector('.kx-onboarding');
          await shot(page, `onboarding-${locale}-${theme}.png`);
          if (locale !== 'zh' || theme !== 'light') {
            await context.close();
            continue;
          }
          await page.click('.kx-onboarding [data-market="US"]');
          await page.click('[data-action="onboarding-connect"]');
          await page.waitForSelector('.kx-onboarding .kx-error');
          assertEqual(
            await page.textContent('.kx-onboarding .kx-error'),
            '操作失败：database is locked',
            'error in the dialog',
          );
          assertEqual(
            await page.evaluate(() => localStorage.getItem('nuvor.onboarding.dismissed.v1')),
            null,
            'no flag after a failure',
          );
          await page.click('[data-action="onboarding-connect"]');
          await page.waitForSelector('.kx-onboarding', { state: 'detached' });
          const enabled = (await calls(page, 'update_provider_config')).map((c) => [
            c.args.providerId,
            c.args.enabled,
            c.args.endpointUrl,
            c.args.apiKey,
          ]);
          assertEqual(
            enabled,
            [
              ['binance', true, 'https://binance.example.com', null],
              ['binance', true, 'https://binance.example.com', null],
              ['okx', true, 'http://127.0.0.1:9', null],
              ['cn-equities', true, 'https://cn-equities.example.com', null],
            ],
            'providers enabled (the first call was refused)',
          );
          await context.close();
        }
        // "Later" stores the flag and closes.
        const context = await shellContext(
          { ...BASE, list_provider_statuses: { value: statuses } },
          { firstRun: true },
        );
        const page = await openApp(context);
        await page.click('[data-action="onboarding-later"]');
        await page.waitForSelector('.kx-onboarding', { state: 'detached' });
        assertEqual(
          await page.evaluate(() => localStorage.getItem('nuvor.onboarding.dismissed.v1')),
          '1',
          'dismissed by Later',
        );
        await context.close();
      },
    ],
    [
      'manager: every connection state, health of rows and venues, keyboard and focus, a refused action, a failed load',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: {
            sequence: [{ value: STATUSES }, { value: STATUSES }, { reject: 'store unavailable' }],
          },
          update_provider_config: { reject: 'database is locked' },
          get_network_proxy: { value: null },
        });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await openManager(page);
        assertEqual(await page.textContent('[data-summary]'), '6 active · 2 issue(s)', 'summary');
        assertEqual(
          await page.$$eval('.kx-sources-cards .kx-card', (els) =>
            els.map((e) => [e.dataset.market, e.dataset.health]),
          ),
          [
            ['CRYPTO', 'error'],
            ['US', 'error'],
            ['CN', 'disabled'],
          ],
          'market health',
        );
        await shot(page, 'manager-overview-en-dark.png');
        await page.click('.kx-segmented[data-name="sources-page"] [data-value="CRYPTO"]');
        const rows = await page.$$eval('.kx-source-row', (els) =>
          els.map((e) => [
            e.dataset.provider,
            e.dataset.health,
            e.querySelector('.kx-source-status')?.textContent ?? '',
          ]),
        );
        assertEqual(
          rows,
          [
            ['binance', 'healthy', 'Connection check passed · 84 ms'],
            ['binance-usdm', 'pending', 'HTTP connected, checking WS'],
            ['okx', 'degraded', 'HTTP connected, WS unavailable · 140 ms'],
            ['bitget', 'error', 'Disconnected · Check timed out'],
          ],
          'crypto rows by venue',
        );
        assert(
          (
            await page.textContent('.kx-source-row[data-provider="binance"] .kx-source-diag')
          ).includes('Local request budget: 1180/1200'),
          'diagnostics',
        );
        await shot(page, 'manager-crypto-en-dark.png');
        await page.click('.kx-segmented[data-name="sources-page"] [data-value="US"]');
        assertEqual(
          await page.getAttribute(
            '.kx-source-row[data-provider="us-equities"] .kx-source-status',
            'title',
          ),
          'connection refused',
          'hint of a failed check',
        );
        assert(
          (await page.textContent('.kx-source-row[data-provider="us-alpaca"]')).includes('••••:'),
          'a saved Alpaca key is shown masked',
        );
        // A refused action: its text, the row as it was.
        await page.click('.kx-source-row[data-provider="us-finnhub"] [data-action="edit-key"]');
        await page.fill(
          '.kx-source-row[data-provider="us-finnhub"] input[type="password"]',
          'tok-secret-1',
        );
        await page.click('.kx-source-row[data-provider="us-finnhub"] [data-action="save-key"]');
        await page.waitForSelector('[data-notice].kx-error');
        assertEqual(
          await page.textContent('[data-notice]'),
          'The action failed: database is locked',
          'refusal',
        );
        assert(
          !(await page.content()).includes('tok-secret-1'),
          'the token is nowhere on the page',
        );
        await shot(page, 'manager-us-en-dark.png');
        // Tab stays inside, Shift+Tab too.
        for (let i = 0; i < 40; ++i) {
          await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
          assert(
            await page.evaluate(() => !!document.activeElement?.closest('.kx-sources-manager')),
            `focus left the dialog after ${i + 1} presses`,
          );
        }
        // The third load fails: its text, the last statuses kept.
        await page.click('[data-action="refresh"]');
        await page.waitForSelector('.kx-sources-manager [role="alert"]');
        assert(
          (await page.textContent('.kx-sources-manager [role="alert"]')).includes(
            'store unavailable',
          ),
          'load failure text',
        );
        assertEqual(
          await page.$$eval('.kx-source-row', (els) => els.length),
          3,
          'rows kept after a failed load',
        );
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-sources-manager', { state: 'detached' });
        assertEqual(
          await page.evaluate(() => document.activeElement?.classList.contains('kx-settings-btn')),
          true,
          'focus back on the settings button',
        );
        // The poll stops with the dialog.
        const polled = (await calls(page, 'list_provider_statuses')).length;
        await page.waitForTimeout(3000);
        assertEqual((await calls(page, 'list_provider_statuses')).length, polled, 'no poll closed');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'a refused indicator catalog and a refused event listening are shown in the interface language until dismissed',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
          list_indicators: { reject: 'Command list_indicators not found' },
          'plugin:event|listen': { reject: 'Command plugin:event|listen not allowed' },
        });
        const page = await openApp(context);
        const row = (key) => `.kx-window-problems [data-problem="${key}"]`;
        await page.waitForSelector(row('catalog'));
        await page.waitForSelector(row('providerEvents'));
        assertEqual(
          [await page.textContent(row('catalog')), await page.textContent(row('providerEvents'))],
          [
            '指标列表载入失败，指标暂不显示。核心返回：Command list_indicators not found×',
            '此窗口无法跟随数据源变更（数据源变化后图表不会重新载入）。核心返回：Command plugin:event|listen not allowed×',
          ],
          'the problems in Chinese with the core text after them',
        );
        await shot(page, 'window-problems-zh.png');
        // The problems take their own row: the top bar stays clear of them.
        const strip = await page.$eval('.kx-window-problems', (e) =>
          e.getBoundingClientRect().toJSON(),
        );
        const bar = await page.$eval('.kx-topbar', (e) => e.getBoundingClientRect().toJSON());
        assert(strip.bottom <= bar.top, `problems above the top bar: ${strip.bottom} ${bar.top}`);
        await page.click(`${row('catalog')} button`);
        await page.waitForSelector(row('catalog'), { state: 'detached' });
        assert(await page.isVisible(row('providerEvents')), 'the other problem stays');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'proxy dialog: a late answer of the stored proxy leaves what the user typed',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
          get_network_proxy: { value: 'http://127.0.0.1:7890' },
        });
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        // The core holds its answer until the case lets it go.
        await page.evaluate(() => {
          const ipc = window.__NUVOR_IPC__;
          const invoke = ipc.invoke;
          ipc.invoke = (cmd, args) =>
            cmd === 'get_network_proxy'
              ? new Promise((r) => (window.__releaseProxy = () => r(invoke(cmd, args))))
              : invoke(cmd, args);
        });
        await openManager(page);
        await page.click('[data-action="proxy"]');
        await page.waitForFunction(() => typeof window.__releaseProxy === 'function');
        await page.fill('.kx-proxy-dialog input', 'socks5://10.0.0.2:1080');
        // Let the answer go, and give the page two frames to show it.
        await page.evaluate(async () => {
          window.__releaseProxy();
          const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
          await frame();
          await frame();
        });
        assertEqual(
          await page.inputValue('.kx-proxy-dialog input'),
          'socks5://10.0.0.2:1080',
          'typed address kept',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'manager in Chinese and light, its proxy dialog: a stored password stays "***", a refused address changes nothing, Direct clears',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
          get_network_proxy: { value: 'http://me:***@127.0.0.1:7890' },
          set_network_proxy: {
            sequence: [
              { value: 'http://me:***@127.0.0.1:7890' },
              { reject: 'invalid proxy URL' },
              { value: null },
            ],
          },
        });
        await look(context, 'zh', 'light');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await openManager(page);
        await shot(page, 'manager-overview-zh-light.png');
        await page.click('[data-action="proxy"]');
        await page.waitForSelector('.kx-proxy-dialog');
        await page.waitForFunction(
          () => document.querySelector('.kx-proxy-dialog input')?.value !== '',
        );
        assertEqual(
          await page.inputValue('.kx-proxy-dialog input'),
          'http://me:***@127.0.0.1:7890',
          'stored proxy',
        );
        await shot(page, 'proxy-zh-light.png');
        await page.click('[data-action="proxy-apply"]');
        await page.waitForSelector('.kx-proxy-dialog .kx-notice');
        const applied = await page.textContent('.kx-proxy-dialog .kx-notice');
        assert(applied.startsWith('代理已生效：'), 'applied');
        // Said once a check through it passed: the first source whose check passed is named.
        assert(applied.endsWith('通过代理的连接检测已通过：Binance · 现货 · 84 ms。'), applied);
        await page.fill('.kx-proxy-dialog input', 'ftp://nope');
        await page.click('[data-action="proxy-apply"]');
        await page.waitForSelector('.kx-proxy-dialog .kx-error');
        assertEqual(await page.inputValue('.kx-proxy-dialog input'), 'ftp://nope', 'field kept');
        await page.click('[data-action="proxy-direct"]');
        await page.waitForFunction(() =>
          document.querySelector('.kx-proxy-dialog .kx-notice')?.textContent?.startsWith('已清除'),
        );
        const sent = (await calls(page, 'set_network_proxy')).map((c) => c.args.proxyUrl);
        assertEqual(
          sent,
          ['http://me:***@127.0.0.1:7890', 'ftp://nope', null],
          'proxy commands (the password sent back unchanged)',
        );
        // Escape closes the proxy dialog only; focus returns to its button.
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-proxy-dialog', { state: 'detached' });
        assert(await page.isVisible('.kx-sources-manager'), 'manager still open');
        assertEqual(await active(page), 'proxy', 'focus on the proxy button');
        await context.close();
        for (const [locale, theme] of [
          ['en', 'light'],
          ['zh', 'dark'],
        ]) {
          const c = await shellContext({
            ...BASE,
            list_provider_statuses: { value: STATUSES },
            get_network_proxy: { value: 'http://127.0.0.1:6152' },
          });
          await look(c, locale, theme);
          const p = await openApp(c);
          await p.waitForSelector('.kx-pane');
          await openManager(p);
          await p.click('.kx-segmented[data-name="sources-page"] [data-value="US"]');
          await shot(p, `manager-us-${locale}-${theme}.png`);
          await p.click('[data-action="proxy"]');
          await p.waitForFunction(
            () => document.querySelector('.kx-proxy-dialog input')?.value !== '',
          );
          await shot(p, `proxy-${locale}-${theme}.png`);
          await c.close();
        }
      },
    ],
    [
      'manager: 5 s idle while polling an unchanged answer draws no chart frame and changes no node',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
        });
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="error"]');
        await openManager(page);
        const before = (await calls(page, 'list_provider_statuses')).length;
        await page.evaluate(() => {
          window.__IDLE__ = { frames: 0, mutations: 0 };
          const raf = window.requestAnimationFrame;
          window.requestAnimationFrame = (cb) =>
            raf.call(window, (t) => {
              window.__IDLE__.frames += 1;
              cb(t);
            });
          new MutationObserver((m) => (window.__IDLE__.mutations += m.length)).observe(
            document.body,
            { subtree: true, childList: true, attributes: true, characterData: true },
          );
        });
        await page.waitForTimeout(5000);
        const idle = await page.evaluate(() => window.__IDLE__);
        const after = (await calls(page, 'list_provider_statuses')).length;
        assert(after - before >= 2, `polled ${after - before} times in 5 s`);
        assertEqual(idle, { frames: 0, mutations: 0 }, 'frames and DOM changes while idle');
        await context.close();
      },
    ],
    [
      'manager: the statuses are polled every 2500 ms while it is open, and not once it is closed',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
        });
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="error"]');
        // The page's timers from here on run on a clock the case moves, and only then: a
        // loaded machine taking its time between two steps moves nothing.
        await page.clock.install();
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        const polls = async () => (await calls(page, 'list_provider_statuses')).length;
        const shell = await polls();
        await openManager(page);
        assertEqual(await polls(), shell + 1, 'loaded at once on opening');
        await page.clock.runFor(2400);
        assertEqual(await polls(), shell + 1, 'not before 2500 ms');
        await page.clock.runFor(100);
        assertEqual(await polls(), shell + 2, 'again at 2500 ms');
        await page.clock.runFor(5000);
        assertEqual(await polls(), shell + 4, 'every 2500 ms');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-sources-manager', { state: 'detached' });
        const closed = await polls();
        await page.clock.runFor(60_000);
        assertEqual(await polls(), closed, 'no poll once closed');
        await context.close();
      },
    ],
    [
      'manager: an Alpaca pair typed into one field is split, saved as one token, never shown again, and masked',
      async () => {
        const alpaca = (over) =>
          status('us-alpaca', 'Alpaca US IEX WebSocket', ['US'], { requiresApiKey: true, ...over });
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: {
            sequence: [
              { value: [alpaca({})] },
              { value: [alpaca({})] },
              { value: [alpaca({ enabled: true, hasApiKey: true })] },
            ],
          },
          update_provider_config: { value: alpaca({ enabled: true, hasApiKey: true }) },
        });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await openManager(page);
        await page.click('.kx-segmented[data-name="sources-page"] [data-value="US"]');
        const row = '.kx-source-row[data-provider="us-alpaca"]';
        await page.click(`${row} [data-action="edit-key"]`);
        // Whitespace inside a half is refused before anything is sent.
        await page.fill(`${row} input[name="token"]`, 'PK ABC');
        await page.fill(`${row} input[name="secret"]`, 'secretXYZ123');
        await page.click(`${row} [data-action="save-key"]`);
        assert(
          (await page.textContent(`${row} .kx-key-note`)).startsWith('Whitespace detected'),
          'whitespace refused',
        );
        assertEqual(await calls(page, 'update_provider_config'), [], 'nothing sent');
        await page.fill(`${row} input[name="token"]`, 'PKABCDEFGH:secretXYZ123');
        await page.fill(`${row} input[name="secret"]`, '');
        await page.click(`${row} [data-action="save-key"]`);
        await page.waitForSelector('[data-notice].kx-notice');
        assertEqual(
          await page.textContent('[data-notice]'),
          'Saved token and enabled Alpaca US IEX WebSocket',
          'notice',
        );
        assertEqual(
          await page.textContent(`${row} .kx-key-note`),
          'Detected a colon-separated pair in the first box and normalized it automatically.',
          'normalisation note',
        );
        const sent = (await calls(page, 'update_provider_config')).map((c) => c.args);
        assertEqual(
          sent.map((a) => [a.providerId, a.enabled, a.apiKey, a.clearApiKey]),
          [['us-alpaca', true, 'PKABCDEFGH:secretXYZ123', false]],
          'one token sent',
        );
        await page.waitForSelector(`${row} .kx-masked`);
        assertEqual(await page.textContent(`${row} .kx-masked`), 'PKABCD••••:••••••••••••', 'mask');
        assert(!(await page.content()).includes('secretXYZ123'), 'the secret is not on the page');
        await context.close();
      },
    ],
    [
      'key guide: from the US page and a keyed row; allowed links open through the shell, a refused one shows its address; a page of its own',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
          'plugin:opener|open_url': { sequence: [{ value: null }, { reject: 'not allowed' }] },
        });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await openManager(page);
        await page.click('.kx-segmented[data-name="sources-page"] [data-value="US"]');
        await page.click('.kx-sources-body > [data-action="key-guide"]');
        await page.waitForSelector('.kx-key-guide .kx-guide-table');
        assertEqual(
          await page.$$eval('.kx-guide-table tbody tr', (rows) =>
            rows.map((r) => r.dataset.provider),
          ),
          ['us-equities', 'us-finnhub', 'us-alpaca'],
          'the US sources the core reports compared',
        );
        await shot(page, 'guide-overview-en-dark.png');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-key-guide', { state: 'detached' });
        assertEqual(await active(page), 'key-guide', 'focus back on the guide button');

        await page.click('.kx-source-row[data-provider="us-finnhub"] [data-action="key-guide"]');
        await page.waitForSelector('.kx-guide-body[data-section="FINNHUB"]');
        await page.click('button.kx-guide-link >> nth=0');
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'plugin:opener|open_url'),
        );
        await page.click('button.kx-guide-link >> nth=1');
        await page.waitForSelector('div.kx-guide-link[data-openable="0"]');
        assertEqual(
          (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url),
          ['https://finnhub.io/register', 'https://finnhub.io/dashboard'],
          'opened through the shell',
        );
        assert(
          (await page.textContent('div.kx-guide-link')).includes('https://finnhub.io/dashboard'),
          'a refused opening shows the address',
        );
        await shot(page, 'guide-finnhub-en-dark.png');
        await page.click('[data-action="guide-open-provider"]');
        await page.waitForSelector('.kx-key-guide', { state: 'detached' });
        assertEqual(
          await page.evaluate(
            () => document.activeElement?.closest('.kx-source-row')?.dataset.provider ?? null,
          ),
          'us-finnhub',
          'the provider shown in the manager',
        );
        await context.close();

        const alone = await shellContext({
          ...BASE,
          list_provider_statuses: { value: STATUSES },
        });
        await look(alone, 'zh', 'light');
        const guide = await openApp(alone, '?page=us-key-guide&section=%20alpaca%20');
        await guide.waitForSelector('.kx-guide-page .kx-guide-body[data-section="ALPACA"]');
        assertEqual(await guide.$$eval('.kx-pane', (e) => e.length), 0, 'no application shell');
        assertEqual(
          await guide.$$eval('[data-action="guide-open-provider"]', (e) => e.length),
          0,
          'no manager to show a provider in',
        );
        await shot(guide, 'guide-page-zh-light.png');
        await alone.close();
      },
    ],
    [
      'preview: no onboarding; the manager is read-only and says where to configure',
      async () => {
        const context = await browser.newContext();
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await openManager(page);
        assertEqual(await page.getAttribute('.kx-app', 'data-onboarding'), 'none', 'onboarding');
        assertEqual(
          await page.textContent('.kx-preview-note'),
          'Open the desktop app to configure and connect these sources.',
          'preview note',
        );
        assertEqual(
          await page.$$eval(
            '.kx-source-row [data-action="toggle"]:not([disabled])',
            (e) => e.length,
          ),
          0,
          'no action enabled',
        );
        await page.click('[data-action="proxy"]');
        await page.waitForSelector('.kx-proxy-dialog .kx-preview-tag');
        await shot(page, 'manager-preview-en-dark.png');
        await context.close();
      },
    ],
  ];
}
