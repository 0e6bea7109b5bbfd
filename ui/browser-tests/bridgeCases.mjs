// Browser cases of adding a market API and of the local bridge page in the data sources manager
// inside a (fake) shell, and of both in the preview: the dialog while the core identifies the
// address, each outcome's text in both languages, the new row, quick connect, and the starter
// program copied and saved.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual } from './harness.mjs';
import { BASE, look, status } from './sourcesCases.mjs';

const US_STATUSES = [
  status('us-equities', 'Yahoo Finance', ['US'], {
    enabled: true,
    connection: { state: 'healthy', latencyMs: 60, error: null },
  }),
  status('us-finnhub', 'Finnhub US WebSocket', ['US'], { requiresApiKey: true }),
];

const bridgeStatus = (id, market, over = {}) =>
  status(id, 'Localhost Bridge (Python / AkShare / Custom)', [market], {
    supportsWebsocket: false,
    presetEndpoint: null,
    endpointUrl: 'http://127.0.0.1:8787',
    enabled: true,
    connection: { state: 'healthy', latencyMs: 3, error: null },
    chartRoutes: [{ market, exchange: 'BRIDGE', selected: true, selectable: true }],
    ...over,
  });

/**
 * Holds every `add_market_api` call until the case answers it (`__kxAnswerAdd`), and answers
 * the statuses from `__kxStatuses`, which the case changes as the core would.
 */
const holdAdds = (statuses) => {
  window.__kxStatuses = statuses;
  const ipc = window.__NUVOR_IPC__;
  const invoke = ipc.invoke.bind(ipc);
  ipc.invoke = (cmd, args) => {
    if (cmd === 'list_provider_statuses') {
      window.__NUVOR_CALLS__.push({ cmd, args, at: performance.now() });
      return Promise.resolve(window.__kxStatuses);
    }
    if (cmd !== 'add_market_api') return invoke(cmd, args);
    window.__NUVOR_CALLS__.push({ cmd, args, at: performance.now() });
    return new Promise((resolve, reject) => {
      window.__kxAnswerAdd = (reply) => {
        if (reply.statuses) window.__kxStatuses = reply.statuses;
        if (reply.reject !== undefined) reject(reply.reject);
        else resolve(reply.value);
      };
    });
  };
};

export function bridgeCases({ browser, openApp, shellContext, results }) {
  const shots = join(results, 'bridge');
  mkdirSync(shots, { recursive: true });
  const shot = (page, name) => page.screenshot({ path: join(shots, name) });
  const calls = (page, cmd) =>
    page.evaluate((c) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c), cmd);
  const openManager = async (page, pageName) => {
    await page.click('.kx-settings-btn');
    await page.click('[data-action="data-sources"]');
    await page.waitForSelector('.kx-sources-manager .kx-sources-cards .kx-card');
    await page.click(`.kx-segmented[data-name="sources-page"] [data-value="${pageName}"]`);
  };
  /** Waits until the page made `n` calls of `cmd`. */
  const made = (page, cmd, n = 1) =>
    page.waitForFunction(
      ([c, k]) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c).length >= k,
      [cmd, n],
    );
  /** A shell window whose core holds its adds, in a language and theme, with its first pane. */
  const openShell = async (locale, theme, statuses, replies = {}, options = {}) => {
    const context = await shellContext(
      { ...BASE, get_network_proxy: { value: null }, ...replies },
      options,
    );
    await look(context, locale, theme);
    await context.addInitScript(holdAdds, statuses);
    const page = await openApp(context);
    await page.waitForSelector('.kx-pane');
    return { context, page };
  };
  const answerAdd = (page, reply) => page.evaluate((r) => window.__kxAnswerAdd(r), reply);
  const saveButton = '.kx-add-api [data-action="add-api-save"]';

  return [
    [
      'add custom API: Identifying…, every outcome in its words, a secret never shown, then the new row',
      async () => {
        const { context, page } = await openShell('en', 'dark', US_STATUSES);
        await openManager(page, 'US');
        await page.click('.kx-sources-body [data-action="add-api"]');
        await page.waitForSelector('.kx-add-api');
        assertEqual(
          await page.textContent('.kx-add-api .kx-dialog-title'),
          'Add Custom API or Gateway US Equities',
          'title with the market',
        );
        assert(await page.isDisabled(saveButton), 'nothing to save without an address');
        // A product with a public address fills it in, with the notice on rights.
        await page.selectOption('.kx-add-api select[name="product"]', 'us-finnhub');
        assertEqual(
          await page.inputValue('.kx-add-api input[name="endpointUrl"]'),
          'https://finnhub.io',
          'prefilled',
        );
        assertEqual(
          await page.textContent('.kx-add-api [data-rights-notice]'),
          'You must hold the market-data permissions of this address; Nuvor grants no redistribution rights.',
          'rights notice',
        );
        await shot(page, 'add-api-prefilled-en-dark.png');
        await page.fill('.kx-add-api input[name="endpointUrl"]', 'http://127.0.0.1:8787');
        assertEqual(
          await page.$$eval('.kx-add-api [data-rights-notice]', (e) => e.length),
          0,
          'no notice for a typed address',
        );
        await page.selectOption('.kx-add-api select[name="product"]', '');
        assertEqual(
          await page.inputValue('.kx-add-api input[name="endpointUrl"]'),
          'http://127.0.0.1:8787',
          'a typed address stays when the product changes',
        );
        assertEqual(
          await page.getAttribute('.kx-add-api input[name="apiKey"]', 'type'),
          'password',
          'the token is a password field',
        );
        await page.fill('.kx-add-api input[name="apiKey"]', ' tok-secret-1 ');
        const outcomes = [
          [
            'invalid-address',
            'Enter an HTTPS base URL or a local HTTP address. Put the token in its own field.',
          ],
          [
            'unsupported-format',
            'Unrecognized format for this market. Check the API base URL and supported formats.',
          ],
          ['access-denied', 'Access denied. Check the token and access permissions.'],
          ['unreachable', 'The API is unavailable. Check its address and try again.'],
          ['rate-limited', 'The API rate limit was reached. Try again later.'],
          ['provider worker stopped for tok-secret-1', 'provider worker stopped for ***'],
        ];
        for (const [i, [code, text]] of outcomes.entries()) {
          await page.click(saveButton);
          await made(page, 'add_market_api', i + 1);
          assertEqual(await page.textContent(saveButton), 'Identifying…', `identifying ${code}`);
          assert(await page.isDisabled(saveButton), 'no second call while identifying');
          if (i === 0) await shot(page, 'add-api-identifying-en-dark.png');
          await answerAdd(page, { reject: code });
          await page.waitForSelector('.kx-add-api [data-add-error]');
          assertEqual(await page.textContent('.kx-add-api [data-add-error]'), text, code);
          assertEqual(await page.textContent(saveButton), 'Save and enable', 'ready again');
        }
        await shot(page, 'add-api-error-en-dark.png');
        assert(
          !(await page.evaluate(() => document.body.innerText)).includes('tok-secret-1'),
          'the token is nowhere shown',
        );
        const [first] = await calls(page, 'add_market_api');
        assertEqual(
          first.args,
          {
            market: 'US',
            endpointUrl: 'http://127.0.0.1:8787',
            apiKey: 'tok-secret-1',
            providerHint: null,
          },
          'arguments',
        );
        // Success: the dialog closes, the manager says what was enabled and lists the row.
        const added = bridgeStatus('bridge-us', 'US');
        await page.click(saveButton);
        await made(page, 'add_market_api', outcomes.length + 1);
        await answerAdd(page, { value: added, statuses: [...US_STATUSES, added] });
        await page.waitForSelector('.kx-add-api', { state: 'detached' });
        await page.waitForSelector('.kx-source-row[data-provider="bridge-us"]');
        assertEqual(
          await page.textContent('[data-notice]'),
          'Enabled the Localhost Bridge (Python / AkShare / Custom) market API.',
          'success text',
        );
        assert(
          (await page.textContent('.kx-source-row[data-provider="bridge-us"]')).includes(
            'Local bridge',
          ),
          'the new row is tagged as a bridge',
        );
        await shot(page, 'add-api-added-en-dark.png');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'add custom API in Chinese: the crypto products, a hint sent as chosen, the outcome and success texts',
      async () => {
        const statuses = [status('binance', 'Binance · Spot', ['CRYPTO'], { enabled: true })];
        const { context, page } = await openShell('zh', 'light', statuses);
        await openManager(page, 'CRYPTO');
        await page.click('.kx-sources-body [data-action="add-api"]');
        await page.waitForSelector('.kx-add-api');
        assertEqual(
          (
            await page.$$eval('.kx-add-api select[name="product"] option', (o) =>
              o.map((x) => x.textContent),
            )
          ).slice(0, 3),
          ['自动识别', 'Binance · 现货', 'Binance · U 本位合约'],
          'products',
        );
        await page.selectOption('.kx-add-api select[name="product"]', 'okx-swap');
        await page.fill('.kx-add-api input[name="endpointUrl"]', 'https://okx.mirror.example');
        await page.click(saveButton);
        await made(page, 'add_market_api');
        assertEqual(await page.textContent(saveButton), '识别中…', 'identifying');
        await answerAdd(page, { reject: 'rate-limited' });
        await page.waitForSelector('.kx-add-api [data-add-error]');
        assertEqual(
          await page.textContent('.kx-add-api [data-add-error]'),
          '已达到该 API 的频率限制。请稍后再试。',
          'rate limited',
        );
        const [call] = await calls(page, 'add_market_api');
        assertEqual(
          [call.args.market, call.args.providerHint, call.args.apiKey],
          ['CRYPTO', 'okx-swap', null],
          'hint and no key',
        );
        const added = status('okx-swap', 'OKX · Perpetual', ['CRYPTO'], {
          enabled: true,
          endpointUrl: 'https://okx.mirror.example',
        });
        await page.click(saveButton);
        await made(page, 'add_market_api', 2);
        await answerAdd(page, { value: added, statuses: [...statuses, added] });
        await page.waitForSelector('.kx-source-row[data-provider="okx-swap"]');
        assertEqual(
          await page.textContent('[data-notice]'),
          '已启用 OKX · 永续合约 行情 API。',
          'success',
        );
        await shot(page, 'add-api-added-zh-light.png');
        await context.close();
      },
    ],
    [
      'local bridge page: configured bridges, quick connect with the bridge hint, the starter script copied and saved',
      async () => {
        const crypto = bridgeStatus('bridge-crypto', 'CRYPTO');
        const { context, page } = await openShell(
          'en',
          'dark',
          [...US_STATUSES, crypto],
          {
            save_text_download: {
              value: {
                path: '/home/user/Downloads/nuvor_bridge_example.py',
                fileName: 'nuvor_bridge_example.py',
              },
            },
            reveal_saved_file: { value: null },
          },
          { permissions: ['clipboard-read', 'clipboard-write'] },
        );
        await openManager(page, 'BRIDGE');
        await page.waitForSelector('[data-bridge] .kx-source-row');
        assertEqual(
          await page.$$eval('[data-bridge] .kx-source-row', (rows) =>
            rows.map((r) => [r.dataset.provider, r.dataset.url]),
          ),
          [['bridge-crypto', 'http://127.0.0.1:8787']],
          'configured bridges',
        );
        await shot(page, 'bridge-page-en-dark.png');
        // Quick connect: the market's bridge is the hint, the loopback default the address.
        await page.selectOption('[data-quick-connect] select[name="bridgeMarket"]', 'US');
        assertEqual(
          await page.inputValue('[data-quick-connect] input[name="bridgeUrl"]'),
          'http://127.0.0.1:8787',
          'default address',
        );
        await page.fill('[data-quick-connect] input[name="bridgeToken"]', 'bridge-tok');
        await page.click('[data-action="bridge-connect"]');
        await made(page, 'add_market_api');
        assertEqual(
          await page.textContent('[data-action="bridge-connect"]'),
          'Identifying…',
          'identifying',
        );
        await answerAdd(page, { reject: 'unreachable' });
        await page.waitForSelector('[data-quick-connect] [data-add-error]');
        assertEqual(
          await page.textContent('[data-quick-connect] [data-add-error]'),
          'The API is unavailable. Check its address and try again.',
          'bridge not running',
        );
        const us = bridgeStatus('bridge-us', 'US');
        await page.click('[data-action="bridge-connect"]');
        await made(page, 'add_market_api', 2);
        await answerAdd(page, { value: us, statuses: [...US_STATUSES, crypto, us] });
        await page.waitForSelector('[data-bridge] .kx-source-row[data-provider="bridge-us"]');
        assertEqual(
          (await calls(page, 'add_market_api')).map((c) => c.args),
          [
            {
              market: 'US',
              endpointUrl: 'http://127.0.0.1:8787',
              apiKey: 'bridge-tok',
              providerHint: 'bridge-us',
            },
          ].flatMap((a) => [a, a]),
          'both calls',
        );
        assertEqual(
          await page.textContent('[data-notice]'),
          'Enabled the Localhost Bridge (Python / AkShare / Custom) market API.',
          'connected',
        );
        assertEqual(
          await page.inputValue('[data-quick-connect] input[name="bridgeToken"]'),
          '',
          'token field emptied',
        );
        // The starter program: copied whole, then saved and shown in its folder.
        await page.click('[data-action="copy-script"]');
        await page.waitForFunction(
          () =>
            document.querySelector('[data-action="copy-script"]')?.textContent ===
            '✓ Script copied',
        );
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        assert(copied.startsWith('#!/usr/bin/env python3'), 'a Python program');
        for (const part of [
          '"/health"',
          '"/symbols"',
          '"/bars"',
          '"/studies"',
          'HOST = "127.0.0.1"',
        ])
          assert(copied.includes(part), part);
        await page.click('[data-action="save-script"]');
        await page.waitForSelector('[data-starter] [role="status"]');
        const [saved] = await calls(page, 'save_text_download');
        assertEqual(
          [saved.args.filename, saved.args.contents === copied],
          ['nuvor_bridge_example.py', true],
          'saved as the program',
        );
        assert(
          (await page.textContent('[data-starter] [role="status"]')).startsWith(
            'Saved starter script to /home/user/Downloads/nuvor_bridge_example.py',
          ),
          'saved note',
        );
        await page.click('[data-starter] [role="status"] button');
        await made(page, 'reveal_saved_file');
        assertEqual(
          (await calls(page, 'reveal_saved_file'))[0].args.path,
          '/home/user/Downloads/nuvor_bridge_example.py',
          'revealed',
        );
        await shot(page, 'bridge-saved-en-dark.png');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'preview: adding an API and connecting a bridge say they need the desktop app',
      async () => {
        const context = await browser.newContext();
        await look(context, 'en', 'light');
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane');
        await openManager(page, 'US');
        await page.click('.kx-sources-body [data-action="add-api"]');
        await page.waitForSelector('.kx-add-api');
        assertEqual(
          await page.textContent('.kx-add-api .kx-preview-note'),
          'Open the desktop app to configure and connect these sources.',
          'desktop only',
        );
        await page.fill('.kx-add-api input[name="endpointUrl"]', 'https://api.example.com');
        assert(await page.isDisabled(saveButton), 'no saving in the preview');
        await shot(page, 'add-api-preview-en-light.png');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-add-api', { state: 'detached' });
        await page.click('.kx-segmented[data-name="sources-page"] [data-value="BRIDGE"]');
        await page.waitForSelector('[data-quick-connect]');
        assert(await page.isDisabled('[data-action="bridge-connect"]'), 'no connecting');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
