// Browser cases of the settings menu's own dialogs in the preview: the first-run legal notice and
// the legal pages, with keyboard use and pictures in both themes and languages.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, LEGAL_VERSION } from './harness.mjs';
import { golden } from './fakeShell.mjs';
import { BASE, look } from './sourcesCases.mjs';

const ACK = 'nuvor.legal.acknowledgement';

export function settingsCases({ browser, openApp, shellContext, results }) {
  const shots = join(results, 'settings');
  mkdirSync(shots, { recursive: true });
  const shot = (page, name) => page.screenshot({ path: join(shots, name) });
  const calls = (page, cmd) =>
    page.evaluate((c) => window.__NUVOR_CALLS__.filter((x) => x.cmd === c), cmd);
  const openFromSettings = async (page, action, dialog) => {
    await page.click('.kx-settings-btn');
    await page.click(`.kx-settings-menu [data-action="${action}"]`);
    await page.waitForSelector(dialog);
  };
  const focused = (page) =>
    page.evaluate(() => {
      const e = document.activeElement;
      return e?.dataset.action ?? e?.className ?? '';
    });

  return [
    [
      'legal notice: an older acknowledgement shows it again; Enter accepts without a mouse',
      async () => {
        const context = await browser.newContext({ legalNotice: true });
        await context.addInitScript(
          (key) =>
            sessionStorage.getItem('kx-seeded') ||
            (localStorage.setItem(
              key,
              JSON.stringify({ version: '2025-01-01.1', acknowledgedAt: '2025-01-02T00:00:00Z' }),
            ),
            sessionStorage.setItem('kx-seeded', '1')),
          ACK,
        );
        const page = await openApp(context);
        await page.waitForSelector('.kx-legal-first-run');
        assertEqual(await page.$$eval('.kx-app', (e) => e.length), 0, 'nothing of the app yet');
        assertEqual(await focused(page), 'legal-accept', 'the accept button has the focus');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.kx-app');
        const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), ACK));
        assertEqual(Object.keys(stored).sort(), ['acknowledgedAt', 'version'], 'members');
        assertEqual(stored.version, LEGAL_VERSION, 'version');
        await page.reload();
        await page.waitForSelector('.kx-app');
        assertEqual(await page.$$eval('.kx-legal-first-run', (e) => e.length), 0, 'not again');
        await context.close();
      },
    ],
    [
      'legal notice: accepting in one page opens the other at once',
      async () => {
        const context = await browser.newContext({ legalNotice: true });
        const a = await openApp(context);
        const b = await openApp(context, '?windowId=kx-win-1');
        await a.waitForSelector('.kx-legal-first-run');
        await b.waitForSelector('.kx-legal-first-run');
        await a.click('[data-action="legal-accept"]');
        await b.waitForSelector('.kx-app');
        await a.waitForSelector('.kx-app');
        await context.close();
      },
    ],
    [
      'legal notice: a first run shows its overview while the later views are still on the way; a document comes with them',
      async () => {
        const context = await browser.newContext({ legalNotice: true });
        await look(context, 'en', 'dark');
        // The later views' chunk is held until the case lets it go.
        let release;
        const released = new Promise((f) => (release = f));
        let asked = 0;
        await context.route('**/assets/laterViews-*.js', async (route) => {
          asked += 1;
          await released;
          await route.continue();
        });
        const page = await openApp(context);
        await page.waitForSelector('.kx-legal-first-run [data-action="legal-accept"]');
        assertEqual(
          await page.$$eval('.kx-legal-points strong', (els) => els.length),
          4,
          'the overview points',
        );
        assertEqual(await page.$$eval('.kx-app', (e) => e.length), 0, 'nothing of the app yet');
        await page.click('.kx-legal-nav [data-page="terms"]');
        await page.waitForSelector('.kx-legal-body[data-page="terms"]');
        assertEqual(
          await page.$$eval('.kx-legal-body[data-page="terms"] > *', (e) => e.length),
          0,
          'no document before its chunk',
        );
        assert(asked > 0, 'the chunk was asked for');
        release();
        await page.waitForSelector('.kx-legal-body[data-page="terms"] a[href="RISK.md"]');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      "legal notice: a first run draws it in its language without the application's shell or the language's texts, fetches both once it is on screen, and opens the application when they are in",
      async () => {
        const context = await browser.newContext({ legalNotice: true });
        await look(context, 'en', 'dark');
        let release;
        const released = new Promise((f) => (release = f));
        const asked = new Set();
        let bothAsked;
        const askedForBoth = new Promise((f) => (bothAsked = f));
        for (const [chunk, pattern] of [
          ['shell', '**/assets/AppShell-*.js'],
          ['texts', '**/assets/dictionaryEn-*.js'],
        ])
          await context.route(pattern, async (route) => {
            asked.add(chunk);
            if (asked.size === 2) bothAsked();
            await released;
            await route.continue();
          });
        const page = await openApp(context);
        await page.waitForSelector('.kx-legal-first-run [data-action="legal-accept"]');
        assertEqual(
          await page.$eval('.kx-legal-first-run', (e) => [
            e.querySelector('h1').textContent,
            e.querySelector('[data-action="legal-accept"]').textContent,
            [...e.querySelectorAll('.kx-legal-points strong')].map((s) => s.textContent),
          ]),
          [
            'Before you start',
            'Accept & Continue',
            [
              'Not Investment Advice',
              'Alerts Never Execute Orders',
              'Local-First · Zero Telemetry',
              'Direct Connections & Key Safety',
            ],
          ],
          'the notice in English from the start bundle',
        );
        assert(
          !(await page.$eval('.kx-legal-first-run', (e) => e.innerText)).includes('legal.'),
          'no key shown as its text',
        );
        // Asked for behind the notice, with nobody waiting for them yet.
        await askedForBoth;
        await page.click('[data-action="legal-accept"]');
        await page.evaluate(
          () => new Promise((f) => requestAnimationFrame(() => requestAnimationFrame(f))),
        );
        assertEqual(
          await page.$$eval('.kx-legal-first-run', (e) => e.length),
          1,
          'accepted before the shell and the texts have come, the notice stays',
        );
        assertEqual(await page.$$eval('.kx-app', (e) => e.length), 0, 'nothing of the app yet');
        release();
        await page.waitForSelector('.kx-app');
        assertEqual(await page.$$eval('.kx-legal-first-run', (e) => e.length), 0, 'notice gone');
        assertEqual(
          await page.getAttribute('.kx-settings-btn', 'title'),
          'Settings',
          'the application opens in English',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'start: an application shell that cannot be fetched shows the error page, whose reload opens the application',
      async () => {
        const context = await browser.newContext();
        let refuse = true;
        await context.route('**/assets/AppShell-*.js', (route) =>
          refuse ? route.abort() : route.continue(),
        );
        const page = await openApp(context);
        await page.waitForSelector('.kx-error-boundary[role="alert"]');
        assertEqual(await page.$$eval('.kx-app', (e) => e.length), 0, 'no app');
        refuse = false;
        page.errors.length = 0;
        await page.click('.kx-error-boundary-actions .kx-btn.active');
        await page.waitForSelector('.kx-app');
        assertEqual(page.errors, [], 'page errors after the reload');
        await context.close();
      },
    ],
    [
      'legal notice: storage that refuses the write offers this session only',
      async () => {
        const context = await browser.newContext({ legalNotice: true });
        await look(context, 'en', 'dark');
        await context.addInitScript(() => {
          Storage.prototype.setItem = function refuse() {
            throw new DOMException('full', 'QuotaExceededError');
          };
        });
        const page = await openApp(context);
        await page.click('[data-action="legal-accept"]');
        await page.waitForSelector('[data-action="legal-continue"]');
        assert(
          (await page.textContent('.kx-legal-consent')).includes(
            'Local storage is unavailable, so this acknowledgement could not be saved.',
          ),
          'says why',
        );
        await page.click('[data-action="legal-continue"]');
        await page.waitForSelector('.kx-app');
        await context.close();
      },
    ],
    [
      'legal pages: a document link switches the page; Escape closes and gives the focus back',
      async () => {
        const context = await browser.newContext();
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-app');
        await page.click('.kx-settings-btn');
        await page.click('[data-action="notices"]');
        await page.waitForSelector('.kx-legal-dialog [data-page="overview"]');
        assertEqual(
          await page.$$eval('.kx-legal-points strong', (els) => els.map((e) => e.textContent)),
          [
            'Not Investment Advice',
            'Alerts Never Execute Orders',
            'Local-First · Zero Telemetry',
            'Direct Connections & Key Safety',
          ],
          'four points',
        );
        await page.click('.kx-legal-nav [data-page="terms"]');
        await page.click('.kx-legal-body a[href="RISK.md"]');
        await page.waitForSelector('.kx-legal-body[data-page="risk"]');
        // The document language is its own choice.
        await page.click('[data-name="legal-language"] [data-value="zh"]');
        await page.waitForSelector('.kx-legal-body[lang="zh-CN"]');
        await page.click('.kx-legal-nav [data-page="thirdParty"]');
        await page.waitForSelector('.kx-notices [data-component="markdown-it"]');
        // Tab stays inside the dialog.
        for (let i = 0; i < 40; ++i) {
          await page.keyboard.press('Tab');
          assert(
            await page.evaluate(() => !!document.activeElement?.closest('.kx-legal-dialog')),
            `focus left the dialog after ${i + 1} Tab presses`,
          );
        }
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-legal-dialog', { state: 'detached' });
        assert((await focused(page)).includes('kx-settings-btn'), 'focus back on settings');
        await context.close();
      },
    ],
    [
      'legal pictures: the first-run notice and the pages in both themes and languages',
      async () => {
        for (const [locale, theme] of [
          ['en', 'dark'],
          ['zh', 'light'],
          ['zh', 'dark'],
          ['en', 'light'],
        ]) {
          const context = await browser.newContext({ legalNotice: true });
          await look(context, locale, theme);
          const page = await openApp(context);
          await page.waitForSelector('.kx-legal-first-run');
          await shot(page, `legal-first-run-${locale}-${theme}.png`);
          await page.click('[data-action="legal-accept"]');
          await page.waitForSelector('.kx-app');
          await page.click('.kx-settings-btn');
          await page.click('[data-action="notices"]');
          await page.click('.kx-legal-nav [data-page="privacy"]');
          await shot(page, `legal-privacy-${locale}-${theme}.png`);
          await context.close();
        }
      },
    ],
    [
      'backup: a version-2 file is refused before any command; a version-1 file restores with its counts',
      async () => {
        const backup = golden('workspace_backup.json').json;
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: [] },
          export_workspace_backup: { golden: 'workspace_backup.json' },
          import_workspace_backup: { golden: 'workspace_backup_summary.json' },
          save_text_download: {
            value: {
              path: '/home/user/Downloads/nuvor-backup.json',
              fileName: 'nuvor-backup.json',
            },
          },
          reveal_saved_file: { value: null },
        });
        await look(context, 'en', 'dark');
        await context.addInitScript(() =>
          localStorage.setItem('nuvor.watchlist.flags.v1', '{"US:NASDAQ:AAPL":"red"}'),
        );
        const page = await openApp(context);
        await page.waitForSelector('.kx-app');
        await openFromSettings(page, 'backup', '.kx-backup-dialog');
        const choose = (json) =>
          page.setInputFiles('[data-role="backup-file"]', {
            name: 'b.json',
            mimeType: 'application/json',
            buffer: Buffer.from(JSON.stringify(json)),
          });
        await choose({ ...backup, version: 2 });
        await page.waitForSelector('.kx-backup-dialog [role="alert"]');
        assertEqual(
          await page.textContent('.kx-backup-dialog [role="alert"]'),
          'Invalid Nuvor backup file (unsupported version)',
          'refusal',
        );
        assertEqual(
          await page.$$eval('[data-action="backup-confirm"]', (e) => e.length),
          0,
          'no confirm',
        );
        assertEqual((await calls(page, 'import_workspace_backup')).length, 0, 'nothing sent');
        await choose({
          ...backup,
          frontendPrefs: { 'nuvor.watchlist.sections.v1': { open: ['a'] } },
        });
        await page.waitForSelector('.kx-backup-preview');
        assertEqual(
          await page.$$eval('.kx-backup-preview tr', (rows) => rows.map((r) => r.textContent)),
          ['Watchlists1', 'Drawings2', 'Plans1', 'Journal1', 'Layouts1'],
          'preview',
        );
        await shot(page, 'backup-preview-en-dark.png');
        await page.click('[data-action="backup-confirm"]');
        await page.waitForSelector('[data-result="import"]');
        assertEqual(
          await page.textContent('[data-result="import"]'),
          'Restored: 1 watchlists, 2 drawings, 1 plans, 1 journal entries, 1 custom formulas, 2 templates, 1 layouts',
          'restored',
        );
        assertEqual((await calls(page, 'import_workspace_backup')).length, 1, 'sent once');
        assertEqual(
          await page.evaluate(() => localStorage.getItem('nuvor.watchlist.sections.v1')),
          '{"open":["a"]}',
          'carried preference written back',
        );
        // The export: the core's payload with the carried preferences, indented, to Downloads.
        await page.click('[data-action="backup-download"]');
        await page.waitForSelector('[data-result="export"]');
        const [saved] = await calls(page, 'save_text_download');
        assert(
          /^nuvor-backup-\d{4}-\d\d-\d\d-\d\d-\d\d\.json$/.test(saved.args.filename),
          saved.args.filename,
        );
        const written = JSON.parse(saved.args.contents);
        assertEqual(
          written.frontendPrefs['nuvor.watchlist.flags.v1'],
          { 'US:NASDAQ:AAPL': 'red' },
          'prefs',
        );
        assert(saved.args.contents.includes('\n  "version": 1'), 'indented');
        assert(
          (await page.textContent('[data-result="export"]')).startsWith(
            'Saved to /home/user/Downloads/nuvor-backup.json (1 watchlists, 2 drawings',
          ),
          'saved note',
        );
        await shot(page, 'backup-exported-en-dark.png');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-backup-dialog', { state: 'detached' });
        assert((await focused(page)).includes('kx-settings-btn'), 'focus back on settings');
        await context.close();
      },
    ],
    [
      'backup: a file too large, not JSON or not an object is refused with its text before any command',
      async () => {
        const context = await shellContext({ ...BASE, list_provider_statuses: { value: [] } });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-app');
        await openFromSettings(page, 'backup', '.kx-backup-dialog');
        const invalid = 'Invalid Nuvor backup file (unsupported version)';
        for (const [what, contents, expected] of [
          ['not JSON', '{"version":1,', invalid],
          ['a JSON list', '[{"version":1}]', invalid],
          ['no version', '{"watchlists":[]}', invalid],
          ['a text version', '{"version":"1"}', invalid],
          ['too large', null, 'This file is too large to restore (64.0 MB; at most 64 MB).'],
        ]) {
          // Choosing nothing clears the last refusal, so each file's own one is awaited.
          await page.$eval('[data-role="backup-file"]', (input) => {
            input.files = new DataTransfer().files;
            input.dispatchEvent(new Event('change', { bubbles: true }));
          });
          await page.waitForSelector('.kx-backup-dialog [role="alert"]', { state: 'detached' });
          // The large file is made in the page, and its reads are counted: it must not be read.
          await page.evaluate((text) => {
            const file =
              text === null
                ? new File([new Uint8Array(64 * 1048576 + 1)], 'big.json')
                : new File([text], 'b.json', { type: 'application/json' });
            window.__reads = 0;
            for (const read of ['text', 'arrayBuffer', 'stream', 'slice']) {
              const own = file[read].bind(file);
              file[read] = (...args) => (window.__reads++, own(...args));
            }
            const input = document.querySelector('[data-role="backup-file"]');
            const files = new DataTransfer();
            files.items.add(file);
            input.files = files.files;
            input.dispatchEvent(new Event('change', { bubbles: true }));
          }, contents);
          await page.waitForFunction(
            (t) => document.querySelector('.kx-backup-dialog [role="alert"]')?.textContent === t,
            expected,
          );
          if (contents === null)
            assertEqual(await page.evaluate(() => window.__reads), 0, 'the large file is not read');
          assertEqual(
            await page.$$eval('[data-action="backup-confirm"]', (e) => e.length),
            0,
            `${what}: no confirm`,
          );
        }
        assertEqual((await calls(page, 'import_workspace_backup')).length, 0, 'nothing sent');
        await context.close();
      },
    ],
    [
      'updates: the silent check offers 0.3.0 with a dot; notes keep raw HTML and a foreign link as text; skipping hides the dot until 0.3.1',
      async () => {
        const release = (v) => ({
          status: 'update_available',
          currentVersion: '0.2.1',
          latestVersion: v,
          releaseName: `Nuvor ${v}`,
          releaseNotes:
            '## Changes\n\n- <b>bold</b> <img src=x onerror=alert(1)>\n- [notes](https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0)\n- [mirror](https://evil.example/nuvor.dmg)',
          publishedAt: '2026-12-01T10:00:00Z',
          releaseUrl: 'https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0',
          recommendedAsset: {
            name: 'Nuvor_0.3.0_aarch64.dmg',
            size: 87654321,
            downloadUrl:
              'https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/Nuvor_0.3.0_aarch64.dmg',
          },
          assets: [],
          checkedAtMs: Date.now(),
          os: 'macos',
          arch: 'aarch64',
        });
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: [] },
          get_app_version: { golden: 'app_version.json' },
          check_for_updates: {
            sequence: [{ value: release('0.3.0') }, { value: release('0.3.1') }],
          },
        });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-settings-btn .kx-update-dot[data-version="0.3.0"]');
        assert(
          (await page.getAttribute('.kx-settings-btn', 'title')).endsWith(
            ' (Update v0.3.0 available)',
          ),
          'title names the update',
        );
        const prefs = await page.evaluate(() =>
          JSON.parse(localStorage.getItem('nuvor.updates.prefs.v1')),
        );
        assert(typeof prefs.lastCheckedAtMs === 'number', 'the check time is stored');
        await page.click('.kx-settings-btn');
        assertEqual(await page.textContent('.kx-version-pill.kx-offered'), 'v0.3.0', 'pill');
        await page.click('.kx-settings-menu [data-action="updates"]');
        await page.waitForSelector('.kx-updates-notes');
        const notes = await page.$eval('.kx-updates-notes', (e) => ({
          text: e.textContent,
          links: [...e.querySelectorAll('a')].map((a) => a.getAttribute('href')),
          imgs: e.querySelectorAll('img,b').length,
        }));
        assert(notes.text.includes('<b>bold</b>'), `raw HTML as text: ${notes.text}`);
        assert(notes.text.includes('mirror'), 'the foreign link keeps its words');
        assertEqual(notes.links, ['https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0'], 'links');
        assertEqual(notes.imgs, 0, 'no elements from the notes');
        assert(
          (await page.textContent('[data-action="download"]')).includes(
            'Nuvor_0.3.0_aarch64.dmg (83.6 MB)',
          ),
          'the recommended download',
        );
        await shot(page, 'updates-available-en-dark.png');
        await page.click('[data-action="skip"]');
        await page.waitForSelector('.kx-settings-btn .kx-update-dot', { state: 'detached' });
        assertEqual(await page.textContent('[data-action="skip"]'), 'Unskip Version', 'unskip');
        await page.click('[data-action="check"]');
        await page.waitForSelector('.kx-settings-btn .kx-update-dot[data-version="0.3.1"]');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-updates-dialog', { state: 'detached' });
        assert((await focused(page)).includes('kx-settings-btn'), 'focus back on settings');
        assertEqual((await calls(page, 'check_for_updates')).length, 2, 'one silent, one manual');
        await context.close();
      },
    ],
    [
      'updates: a failed silent check shows nothing; a manual one fails with Retry, Open GitHub Releases and Configure Proxy',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: [] },
          get_app_version: { golden: 'app_version.json' },
          check_for_updates: { reject: 'proxy CONNECT refused: 502' },
          'plugin:opener|open_url': { value: null },
        });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-app');
        await page.waitForFunction(
          () => window.__NUVOR_CALLS__.filter((c) => c.cmd === 'check_for_updates').length === 1,
        );
        await openFromSettings(page, 'updates', '.kx-updates-dialog [data-action="check"]');
        assertEqual(
          await page.$$eval('.kx-updates-failed', (e) => e.length),
          0,
          'the silent failure is not shown',
        );
        await page.click('[data-action="check"]');
        await page.waitForSelector('.kx-updates-failed');
        assertEqual(
          await page.textContent('.kx-updates-failed .kx-error-text'),
          'Update check failed: proxy CONNECT refused: 502',
          'failure line',
        );
        assertEqual(
          await page.$$eval('.kx-updates-failed button', (b) => b.map((e) => e.textContent)),
          ['Retry', 'Open GitHub Releases', 'Configure Proxy'],
          'actions',
        );
        await shot(page, 'updates-failed-en-dark.png');
        await page.click('[data-action="retry"]');
        await page.waitForFunction(
          () => window.__NUVOR_CALLS__.filter((c) => c.cmd === 'check_for_updates').length === 3,
        );
        await page.waitForSelector('.kx-updates-failed');
        await page.click('[data-action="failed-releases"]');
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'plugin:opener|open_url'),
        );
        assertEqual(
          (await calls(page, 'plugin:opener|open_url'))[0].args.url,
          'https://github.com/Ordwyn/Nuvor/releases',
          'the release page',
        );
        await page.click('.kx-updates-failed [data-action="proxy"]');
        await page.waitForSelector('.kx-sources-manager');
        assertEqual(await page.$$eval('.kx-updates-dialog', (e) => e.length), 0, 'closed');
        await context.close();
      },
    ],
    [
      'push: a Feishu channel without a name is stored under its label; test, pause and delete; the guide opens a kind',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_provider_statuses: { value: [] },
          list_notification_channels: { golden: 'notification_channels.json' },
          save_notification_channel: { value: null },
          delete_notification_channel: { value: null },
          test_notification_channel: {
            sequence: [{ value: null }, { reject: 'HTTP 403: sign match fail' }],
          },
        });
        await look(context, 'en', 'dark');
        const page = await openApp(context);
        await page.waitForSelector('.kx-app');
        await openFromSettings(page, 'push', '.kx-push-dialog .kx-push-channels [data-channel]');
        const rows = await page.$$eval('.kx-push-channels li', (els) =>
          els.map((e) => e.textContent),
        );
        assert(rows.length > 0, 'the stored channels are listed');
        // No secret of a stored channel reaches the page.
        const channels = golden('notification_channels.json').json;
        const html = await page.content();
        for (const c of channels)
          for (const v of Object.values(JSON.parse(c.configJson)))
            if (v.length >= 4) assert(!html.includes(v), `configuration text shown: ${v}`);
        assertEqual(await page.inputValue('[data-field="kind"]'), 'FEISHU', 'default kind');
        assertEqual(
          await page.getAttribute('[data-field="name"]', 'placeholder'),
          'Feishu / Lark Webhook',
          'name placeholder',
        );
        // A URL the field refuses changes nothing.
        await page.fill('[data-field="url"]', 'not a url');
        await page.click('[data-action="push-add"]');
        assertEqual((await calls(page, 'save_notification_channel')).length, 0, 'refused url');
        await page.fill('[data-field="url"]', 'https://open.feishu.cn/open-apis/bot/v2/hook/abc');
        await page.fill('[data-field="secret"]', '   ');
        await page.click('[data-action="push-add"]');
        await page.waitForSelector('[data-line="ok"]');
        assertEqual(await page.textContent('[data-line="ok"]'), 'Push channel saved', 'saved');
        const [save] = await calls(page, 'save_notification_channel');
        assertEqual(save.args.channel.name, 'Feishu / Lark Webhook', 'name from the kind');
        assertEqual(
          save.args.channel.configJson,
          '{"url":"https://open.feishu.cn/open-apis/bot/v2/hook/abc"}',
          'config without the empty secret',
        );
        assertEqual(await page.inputValue('[data-field="url"]'), '', 'the form is cleared');
        const first = channels[0];
        await page.click(`[data-channel="${first.id}"] [data-action="push-test"]`);
        await page.waitForSelector('[data-line="ok"]');
        assertEqual(
          await page.textContent('[data-line="ok"]'),
          `Sent test alert to "${first.name}"`,
          'test line',
        );
        await page.click(`[data-channel="${first.id}"] [data-action="push-test"]`);
        await page.waitForSelector('[data-line="error"]');
        assertEqual(
          await page.textContent('[data-line="error"]'),
          'Push failed: HTTP 403: sign match fail',
          'failed test',
        );
        await page.click(`[data-channel="${first.id}"] [data-action="push-toggle"]`);
        await page.waitForFunction(
          () =>
            window.__NUVOR_CALLS__.filter((c) => c.cmd === 'save_notification_channel').length ===
            2,
        );
        const toggled = (await calls(page, 'save_notification_channel'))[1].args.channel;
        assertEqual(
          [toggled.id, toggled.enabled],
          [first.id, !first.enabled],
          'pause flips enabled',
        );
        await page.click(`[data-channel="${first.id}"] [data-action="push-delete"]`);
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'delete_notification_channel'),
        );
        assertEqual(
          (await calls(page, 'delete_notification_channel'))[0].args.id,
          first.id,
          'deleted',
        );
        await shot(page, 'push-en-dark.png');
        // The guide over the dialog: a kind's section offers the dialog with that kind.
        await page.selectOption('[data-field="kind"]', 'WEBHOOK');
        await page.click('[data-action="push-kind-guide"]');
        await page.waitForSelector('.kx-push-guide [data-section="WEBHOOK"] .kx-code-block');
        await shot(page, 'push-guide-webhook-en-dark.png');
        await page.click('.kx-push-guide [data-section="BARK"]');
        await page.click('[data-action="guide-use-kind"]');
        await page.waitForSelector('.kx-push-guide', { state: 'detached' });
        assertEqual(await page.inputValue('[data-field="kind"]'), 'BARK', 'the kind chosen');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-push-dialog', { state: 'detached' });
        assert((await focused(page)).includes('kx-settings-btn'), 'focus back on settings');
        await context.close();
      },
    ],
    [
      'push guide page: ?page=push-guide&section=bark opens at BARK without a close button; the preview offers no push action',
      async () => {
        for (const [locale, theme] of [
          ['en', 'dark'],
          ['zh', 'light'],
        ]) {
          const context = await browser.newContext();
          await look(context, locale, theme);
          const shellAsked = [];
          context.on('request', (r) => /\/assets\/AppShell-/.test(r.url()) && shellAsked.push(r));
          const page = await openApp(context, '?page=push-guide&section=bark');
          await page.waitForSelector('.kx-guide-page .kx-push-guide-body[data-section="BARK"]');
          assertEqual(await page.$$eval('[data-action="close"]', (e) => e.length), 0, 'no close');
          assertEqual(shellAsked.length, 0, "a guide's page fetches no application shell");
          await shot(page, `push-guide-page-bark-${locale}-${theme}.png`);
          await context.close();
        }
        const context = await browser.newContext();
        await look(context, 'en', 'light');
        const page = await openApp(context);
        await page.waitForSelector('.kx-app');
        await openFromSettings(page, 'push', '.kx-push-dialog [data-note="desktop-only"]');
        assertEqual(
          await page.textContent('[data-note="desktop-only"]'),
          'Push channels require the desktop app.',
          'preview note',
        );
        assert(await page.isDisabled('[data-action="push-add"]'), 'no add in the preview');
        // Enter in a filled form adds nothing either, and the guide stays open to read.
        await page.fill('[data-field="url"]', 'https://open.feishu.cn/open-apis/bot/v2/hook/abc');
        await page.press('[data-field="url"]', 'Enter');
        await page.click('[data-action="push-kind-guide"]');
        await page.waitForSelector('.kx-push-guide-body[data-section="FEISHU"]');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-push-guide', { state: 'detached' });
        assertEqual(
          await page.$$eval('.kx-push-dialog [data-line], .kx-push-channels li', (e) => e.length),
          0,
          'no list, no result line',
        );
        await shot(page, 'push-preview-en-light.png');
        await context.close();
      },
    ],
    [
      'settings pictures: backup, updates and push dialogs and the push guide in both themes and languages',
      async () => {
        for (const [locale, theme] of [
          ['zh', 'dark'],
          ['zh', 'light'],
          ['en', 'light'],
          ['en', 'dark'],
        ]) {
          const context = await browser.newContext();
          await look(context, locale, theme);
          const page = await openApp(context);
          await page.waitForSelector('.kx-app');
          for (const [action, dialog] of [
            ['backup', '.kx-backup-dialog'],
            ['updates', '.kx-updates-dialog [data-action="check"]'],
            ['push', '.kx-push-dialog [data-note="desktop-only"]'],
          ]) {
            await openFromSettings(page, action, dialog);
            if (action === 'updates') {
              await page.click('[data-action="check"]');
              await page.waitForSelector('.kx-updates-dialog [data-status="up_to_date"]');
            }
            await shot(page, `${action}-${locale}-${theme}.png`);
            if (action === 'push') {
              await page.click('[data-action="push-guide"]');
              await page.click('.kx-push-guide [data-section="WEBHOOK"]');
              await shot(page, `push-guide-${locale}-${theme}.png`);
              await page.keyboard.press('Escape');
              await page.waitForSelector('.kx-push-guide', { state: 'detached' });
            }
            await page.keyboard.press('Escape');
            await page.waitForSelector(dialog.split(' ')[0], { state: 'detached' });
          }
          assertEqual(page.errors, [], 'page errors');
          await context.close();
        }
      },
    ],
  ];
}
