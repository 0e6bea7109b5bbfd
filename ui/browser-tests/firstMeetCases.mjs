// Browser cases of what a new user meets inside a (fake) shell: a first start without network
// (onboarding says why no market could be reached, the pane and its feed pill say what failed
// and what to try, in the user's language), a proxy where nothing listens, and a build whose
// core has fewer sources and commands than the interface knows of.

import { join } from 'node:path';
import { assert, assertEqual } from './harness.mjs';
import { liveFrames } from './liveFrames.mjs';
import { BASE, STATUSES, status } from './sourcesCases.mjs';

const NO_HOST = 'upstream network error: Could not resolve host: api.binance.com';
const REFUSED =
  "upstream network error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";

export function firstMeetCases({ browser, shellContext, openApp, results }) {
  const shot = (page, name) => page.screenshot({ path: join(results, name) });
  const calls = (page, cmd) =>
    page.evaluate((c) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c), cmd);
  const speak = (context, locale) =>
    context.addInitScript((l) => localStorage.setItem('nuvor.locale.v1', l), locale);

  return [
    [
      'first start offline: onboarding says no market was reached and why; the pane and its pill say what failed and what to try',
      async () => {
        const off = [status('binance', 'Binance · Spot', ['CRYPTO'])];
        const failed = [
          {
            ...off[0],
            enabled: true,
            connection: { state: 'disconnected', latencyMs: null, error: NO_HOST },
          },
        ];
        const context = await shellContext(
          {
            ...BASE,
            list_provider_statuses: {
              sequence: [{ value: off }, { value: off }, { value: failed }],
            },
            update_provider_config: { value: null },
            fetch_bars_binary: {
              reject: { code: 'NETWORK', message: NO_HOST, retryAfterMs: 30000 },
            },
            get_network_proxy: { value: null },
          },
          { firstRun: true },
        );
        await speak(context, 'zh');
        // The machine has no network.
        await context.addInitScript(() =>
          Object.defineProperty(Navigator.prototype, 'onLine', { get: () => false }),
        );
        const page = await openApp(context);
        await page.waitForSelector('.kx-onboarding');
        // Only the card the core has a provider for, naming only that provider.
        assertEqual(
          await page.$$eval('.kx-onboarding .kx-card', (els) =>
            els.map((e) => [e.dataset.market, e.querySelector('.kx-muted').textContent]),
          ),
          [['CRYPTO', 'Binance · 现货 · 实时 WebSocket']],
          'cards',
        );
        await page.click('[data-action="onboarding-connect"]');
        await page.waitForSelector('.kx-onboarding .kx-error');
        assertEqual(
          await page.$eval('.kx-onboarding .kx-error', (e) => e.firstChild.textContent),
          '市场已开启，但都无法连接。没有网络连接：请检查本机是否已联网。',
          'why no market was reached',
        );
        assertEqual(
          await page.textContent('.kx-onboarding .kx-error small'),
          NO_HOST,
          'the core text below',
        );
        assertEqual(
          await page.textContent('[data-action="onboarding-connect"]'),
          '重新检测',
          'check again',
        );
        assertEqual(await page.$$eval('.kx-toast', (t) => t.length), 0, 'no "connected" toast');
        await shot(page, 'first-start-offline-onboarding-zh.png');
        await page.click('[data-action="onboarding-later"]');
        await page.waitForSelector('.kx-pane[data-state="error"]');
        assertEqual(
          await page.textContent('.kx-pane-banner span'),
          '此图表未能载入。没有网络连接：请检查本机是否已联网。图表会自动重试。',
          'banner',
        );
        assertEqual(await page.textContent('.kx-pane-banner small'), NO_HOST, 'banner detail');
        // The red pill opens the reason, with the way to the data sources.
        await page.click('.kx-feed-pill');
        await page.waitForSelector('.kx-feed-reason');
        assertEqual(
          await page.textContent('.kx-feed-reason [data-reason]'),
          '此图表未能载入。没有网络连接：请检查本机是否已联网。图表会自动重试。',
          'pill reason',
        );
        assertEqual(
          await page.textContent('.kx-feed-reason [data-detail]'),
          NO_HOST,
          'pill detail',
        );
        await shot(page, 'first-start-offline-pill-zh.png');
        await page.click('.kx-feed-reason [data-action="feed-sources"]');
        await page.waitForSelector('.kx-sources-body[data-page="CRYPTO"]');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'proxy "Apply & Test" at an address where nothing listens: the check through it fails and says why, no "proxy active"',
      async () => {
        const checking = { state: 'checking', latencyMs: null, error: null };
        const refused = { state: 'disconnected', latencyMs: null, error: REFUSED };
        const withState = (connection) => [
          status('binance', 'Binance · Spot', ['CRYPTO'], { enabled: true, connection }),
          // A bridge on loopback goes around the proxy: its check says nothing about it.
          status('bridge-crypto', 'Local bridge', ['CRYPTO'], {
            enabled: true,
            endpointUrl: 'http://127.0.0.1:8787',
            connection: { state: 'healthy', latencyMs: 1, error: null },
          }),
        ];
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: {
            sequence: [
              { value: withState(checking) },
              { value: withState(checking) },
              { value: withState(checking) },
              { value: withState(refused) },
            ],
          },
          get_network_proxy: { value: null },
          set_network_proxy: { value: 'http://127.0.0.1:9' },
        });
        await speak(context, 'en');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await page.click('.kx-settings-btn');
        await page.click('[data-action="data-sources"]');
        await page.click('.kx-sources-manager [data-action="proxy"]');
        await page.fill('.kx-proxy-dialog input', 'http://127.0.0.1:9');
        await page.click('[data-action="proxy-apply"]');
        await page.waitForSelector('.kx-proxy-dialog .kx-error');
        assertEqual(
          await page.$eval('.kx-proxy-dialog .kx-error', (e) => e.firstChild.textContent),
          'The proxy is set to http://127.0.0.1:9, but the connection check through it failed (Binance · Spot). Nothing answers at the network proxy 127.0.0.1 port 9. Start the proxy tool, or correct its address or choose Direct under In-App Network Proxy (HTTP & WebSocket).',
          'what failed',
        );
        assertEqual(
          await page.$$eval('.kx-proxy-dialog .kx-notice', (e) => e.length),
          0,
          'no claim',
        );
        assert(
          (await calls(page, 'list_provider_statuses')).length >= 4,
          'the statuses were read until the check ended',
        );
        await shot(page, 'proxy-refused-en.png');
        await context.close();
      },
    ],
    [
      'only what the core has: the US page and the key guide name the reported sources, the new tab names Save only where it exists',
      async () => {
        const statuses = (ids) => STATUSES.filter((s) => ids.includes(s.id));
        for (const [ids, described, guide] of [
          [['binance', 'us-equities'], ['us-equities'], null],
          [
            ['binance', 'us-equities', 'us-finnhub'],
            ['us-equities', 'us-finnhub'],
            ['OVERVIEW', 'FINNHUB', 'PROXY_FAQ', 'SECURITY'],
          ],
        ]) {
          const context = await shellContext({
            ...BASE,
            list_provider_statuses: { value: statuses(ids) },
            get_network_proxy: { value: null },
          });
          await speak(context, 'en');
          const page = await openApp(context);
          await page.waitForSelector('.kx-pane');
          await page.click('.kx-settings-btn');
          await page.click('[data-action="data-sources"]');
          await page.click('.kx-segmented[data-name="sources-page"] [data-value="US"]');
          assertEqual(
            await page.$$eval('.kx-us-sources li', (els) => els.map((e) => e.dataset.provider)),
            described,
            'US sources described',
          );
          assertEqual(
            await page.$$eval('.kx-source-row', (els) => els.map((e) => e.dataset.provider)),
            described,
            'one row for each',
          );
          const button = await page.$('.kx-sources-body > [data-action="key-guide"]');
          assertEqual(!!button, !!guide, 'the key guide offered');
          if (guide) {
            await button.click();
            assertEqual(
              await page.$$eval('.kx-segmented[data-name="guide-section"] [data-value]', (els) =>
                els.map((e) => e.dataset.value),
              ),
              guide,
              'guide sections',
            );
            assertEqual(
              await page.$$eval('.kx-guide-table tbody tr', (els) =>
                els.map((e) => e.dataset.provider),
              ),
              described,
              'sources compared',
            );
            await page.click('.kx-segmented[data-name="guide-section"] [data-value="FINNHUB"]');
            await page.click('[data-action="guide-open-provider"]');
            await page.waitForSelector('.kx-key-guide', { state: 'detached' });
            assertEqual(
              await page.evaluate(
                () => document.activeElement?.closest('.kx-source-row')?.dataset.provider,
              ),
              'us-finnhub',
              'the guide lands on the row it names',
            );
          } else await shot(page, 'us-page-one-source-en.png');
          await context.close();
        }
        // No save_workspace_layout in this core: the new tab does not send the user to a Save.
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: [] },
          list_workspace_layouts: { value: [] },
        });
        await speak(context, 'en');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await page.click('.kx-tab-new');
        await page.waitForSelector('.kx-newtab .kx-empty');
        assertEqual(
          await page.textContent('.kx-newtab .kx-empty .kx-muted'),
          'Saved workspaces appear here.',
          'hint without a Save',
        );
        await context.close();
      },
    ],
    [
      'the controls of commands the core may lack: each command asked about once, its controls shown only where the core has it',
      async () => {
        // This core saves layouts but has no detached windows and no snapshot download.
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: [] },
          list_workspace_layouts: { value: [] },
          list_open_windows: { value: [] },
          save_workspace_layout: { value: null },
        });
        await speak(context, 'en');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        const probes = ['open_detached_window', 'save_workspace_layout', 'save_base64_download'];
        await page.waitForFunction(
          (names) => names.every((c) => window.__NUVOR_CALLS__.some((x) => x.cmd === c)),
          probes,
        );
        for (const cmd of probes)
          assertEqual((await calls(page, cmd)).length, 1, `${cmd} asked once`);
        await page.click('.kx-layout-btn');
        await page.waitForSelector('.kx-layout-menu [data-action="save"]');
        assertEqual(
          (await page.$$('.kx-layout-menu [data-action="detach"]')).length,
          0,
          'no detach',
        );
        assertEqual((await page.$$('.kx-snapshot-btn')).length, 0, 'no snapshot button');
        await context.close();
      },
    ],
    [
      'a live chart fed one update a second draws at most one frame per update, and none for an update that shows nothing new',
      async () => {
        const run = async (close) => {
          const context = await browser.newContext();
          const got = await liveFrames(context, openApp, { updates: 10, close });
          await context.close();
          return got;
        };
        // Counted on the page's clock: frames drawn against updates sent, whatever the machine.
        const moving = await run((i) => 100 + (i + 1) * 0.25);
        // Each update moves the close by pixels: each is drawn, once.
        assertEqual(moving.drawn, moving.updates, `moving: ${JSON.stringify(moving)}`);
        assert(moving.callbacks <= moving.updates, `moving wake-ups: ${JSON.stringify(moving)}`);
        // The same bar again and again: only the first update, which changed the close, is drawn.
        const repeated = await run(() => 100);
        assert(repeated.drawn <= 1, `repeated: ${JSON.stringify(repeated)}`);
        // Moves of a millionth of the price: no pixel changes.
        const still = await run((i) => 100 + i * 1e-6);
        assert(still.drawn <= 1, `sub-pixel: ${JSON.stringify(still)}`);
      },
    ],
  ];
}
