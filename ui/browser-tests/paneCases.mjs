// Browser cases of the chart pane inside a (fake) shell: what it says when a load fails or a
// command is missing, what it takes from the core's metadata and older pages (served from the
// core's own reply files), its feed status, the shell's menus and dialogs, and an idle page.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assertEqual, PATIENCE_MS } from './harness.mjs';
import { engineState, nextFrames, paneReady } from './chartCases.mjs';
import { golden, hasGolden } from './fakeShell.mjs';

const skip = (file) => console.log(`       skipped: ${file} is not there yet`);

/** The core's indicator catalog, as its own test writes it. */
const CATALOG = JSON.parse(
  readFileSync(new URL('../../testdata/indicators/catalog.json', import.meta.url), 'utf8'),
);

/** The commands every shell window answers before a chart is asked for. */
export const BASE = {
  startup_storage_error: { value: null },
  list_provider_statuses: { value: [] },
  list_indicators: { value: CATALOG },
  subscribe_sync_bus: { value: 1 },
  publish_crosshair_sync: { value: null },
  publish_viewport_sync: { value: null },
  close_chart_session: { value: null },
};

/**
 * A shell whose NVDA 5m pane is a US intraday chart: its bars, the core's own metadata (bands by
 * bar index, volumes by bar time) where that file has been written, and a pre-market quote with
 * `facts` added to its own. No bridge studies unless a case answers that command itself.
 */
export function usPane(facts = {}) {
  const meta = hasGolden('bar_fetch_meta.json') ? golden('bar_fetch_meta.json').json : null;
  const start = Date.UTC(2026, 0, 6, 13, 0);
  const step = 5 * 60000;
  const bars = Math.max(120, ...(meta?.sessionBands ?? []).map((b) => b.endIndex + 1));
  const commands = {
    ...BASE,
    list_workspace_layouts: { value: [] },
    list_open_windows: { value: [] },
    set_window_title: { value: null },
    fetch_bars_binary: { kxb1: { count: bars, start, step } },
    fetch_last_bar_meta: meta ? { golden: 'bar_fetch_meta.json' } : { value: null },
    fetch_earlier_chart_page: { emptyPage: 1 },
    subscribe_live_chart_stream: { value: 3 },
    subscribe_watchlist_quotes: { value: 9 },
    set_watchlist_viewport: {
      value: [
        {
          symbol: 'US:NASDAQ:NVDA',
          last: 123.456,
          ts: start,
          source: 'ticker',
          facts: {
            session: 'PRE',
            dayBase: { price: 120 },
            extendedBase: { price: 122 },
            ...facts,
          },
        },
      ],
    },
    quote_issues: { value: {} },
    indicator_warmup_bars: { value: 0 },
    fetch_bridge_studies: { value: { enabled: false, endpoint: '', studies: [], markers: [] } },
  };
  return { meta, start, step, commands };
}

export function paneCases({ browser, openApp, shellContext, results }) {
  return [
    [
      'a failed load shows its banner and reloads after retryAfterMs; empty pages back off 1 s, 2 s, 4 s',
      async () => {
        const context = await shellContext({
          ...BASE,
          list_workspace_layouts: { value: [] },
          list_open_windows: { value: [] },
          set_window_title: { value: null },
          save_workspace_layout: { value: null },
          fetch_bars_binary: {
            sequence: [
              // The first failure holds its banner until the case moves the page's clock on, so
              // a loaded machine taking its time over the banner's checks retries nothing.
              { reject: { code: 'SOURCE_DISABLED', message: 'disabled', retryAfterMs: 600_000 } },
              { reject: { code: 'SOURCE_DISABLED', message: 'disabled', retryAfterMs: 700 } },
              { reject: { code: 'SOURCE_DISABLED', message: 'disabled', retryAfterMs: 700 } },
              { kxb1: { count: 400, start: 1700000000000, step: 60000 } },
            ],
          },
          fetch_last_bar_meta: { value: null },
          fetch_earlier_chart_page: { emptyPage: 5 },
          subscribe_live_chart_stream: { value: 3 },
        });
        // The page's timers run on a clock the case can move; unmoved, it keeps the real pace.
        await context.clock.install();
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="error"]');
        // Chinese by default: the switched-off source is named, with what to do and the core's text.
        assertEqual(
          await page.textContent('.kx-pane-banner span'),
          'Binance · 现货 的行情数据源已关闭，无法载入此图表。请切换到已连接数据源的品种（Ctrl+K）。',
          'banner',
        );
        assertEqual(await page.textContent('.kx-pane-banner small'), 'disabled', 'detail');
        // The one way forward: the data sources manager, open on the symbol's market.
        assertEqual(
          await page.$$eval('.kx-pane-banner button', (b) => b.map((x) => x.textContent)),
          ['连接数据源'],
          'buttons',
        );
        await page.click('.kx-pane-banner [data-action="connect-source"]');
        await page.waitForSelector('.kx-sources-body[data-page="CRYPTO"]');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-sources-manager', { state: 'detached' });
        assertEqual(await page.getAttribute('.kx-pane', 'data-status'), 'ERROR', 'status');
        assertEqual(
          await page.evaluate(() =>
            document.querySelector('.kx-pane-plot').__kxEngine.panes.map((p) => p.ticks.length),
          ),
          [0, 0, 0],
          'no price labels without bars (main pane and two sub-panes)',
        );
        await page.screenshot({ path: join(results, 'load-failure-zh.png') });
        // The chart at the window's full width (the watchlist panel closed with ⌘B), so that
        // the 400 bars leave room for older pages.
        await page.keyboard.press('Control+b');
        await page.waitForSelector('.kx-wl', { state: 'detached' });
        // Past the first failure's retryAfterMs: the next failures retry after 700 ms.
        await page.clock.fastForward(600_000);
        await paneReady(page);
        await page.waitForFunction(
          () =>
            window.__NUVOR_CALLS__.filter((c) => c.cmd === 'fetch_earlier_chart_page').length >= 4,
          null,
          { timeout: PATIENCE_MS },
        );
        const calls = await page.evaluate(() => window.__NUVOR_CALLS__);
        // Every failed load is retried after its retryAfterMs (a provider change may reload sooner once).
        const loads = calls.filter((c) => c.cmd === 'fetch_bars_binary');
        assertEqual(loads.length, 4, 'loads until the first success');
        const last = loads[3].at - loads[2].at;
        assert(last >= 690 && last < 2500, `reload after ${last} ms`);
        const pages = calls.filter((c) => c.cmd === 'fetch_earlier_chart_page');
        const gaps = pages.slice(1, 4).map((p, i) => p.at - pages[i].at);
        [1000, 2000, 4000].forEach((want, i) =>
          assert(
            gaps[i] >= want - 20 && gaps[i] < want + 600,
            `back-off ${i}: ${gaps[i]} ms, wanted ${want}`,
          ),
        );
        const first = pages[0].args;
        assertEqual(
          [
            first.symbolId,
            first.timeframe,
            first.adjustment,
            first.background,
            first.acceptCompression,
          ],
          ['CRYPTO:BINANCE:BTCUSDT', '1m', 'NONE', false, true],
          'earlier page arguments',
        );
        assert(/^main:pane-[0-9a-z-]+$/.test(first.sessionKey), `session key ${first.sessionKey}`);
        assert(first.lookahead >= 1 && first.lookahead <= 3, 'lookahead 1..3');
        await context.close();
      },
    ],
    [
      "the quote line drops a switched-off source's note as soon as the sources change, not at its next 5 s ask",
      async () => {
        const { commands } = usPane();
        const context = await shellContext({
          ...commands,
          // No quote comes: the line shows the source's issue, first off, then none.
          set_watchlist_viewport: { value: [] },
          quote_issues: {
            sequence: [{ value: { 'US:NASDAQ:NVDA': 'DISABLED' } }, { value: {} }],
          },
        });
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        await context.clock.install();
        const page = await openApp(context, '?symbol=US:NASDAQ:NVDA&tf=5m&linkGroup=NONE');
        await paneReady(page);
        await page.waitForSelector('.kx-quote-line');
        // From here the page's timers stand still: only the change of sources can ask again.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        const line = () => page.textContent('.kx-quote-line');
        assert((await line()).includes('— ·'), `the switched-off note: ${await line()}`);
        // Onboarding or the sources manager switched a source on: the core says so.
        await page.evaluate(() => {
          for (const c of window.__NUVOR_CALLS__)
            if (c.cmd === 'plugin:event|listen' && c.args.event === 'market-provider-changed')
              window.__NUVOR_CALLBACKS__.get(c.args.handler)?.({
                event: c.args.event,
                payload: null,
              });
        });
        await page.waitForSelector('.kx-quote-line', { state: 'detached', timeout: PATIENCE_MS });
        const asked = await page.evaluate(
          () => window.__NUVOR_CALLS__.filter((c) => c.cmd === 'quote_issues').length,
        );
        assertEqual(asked, 2, 'quote_issues asked at the start and once on the change');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'a US intraday pane: quote line, bridge studies, pre-market read-out, RTH/ETH switch, no quote price under regular hours in pre-market',
      async () => {
        const { meta, start, step, commands } = usPane();
        if (!meta)
          skip('testdata/replies/bar_fetch_meta.json (the session read-out and RTH parts)');
        const context = await shellContext({
          ...commands,
          // The studies, then (asked again from the chip) a bridge that has gone away.
          fetch_bridge_studies: {
            sequence: [
              {
                value: {
                  enabled: true,
                  endpoint: 'http://127.0.0.1:8787/studies',
                  studies: [
                    {
                      id: 'trend',
                      name: 'Trend',
                      placement: 'MAIN',
                      series: [
                        {
                          key: 'mid',
                          label: 'Mid',
                          color: '#00ffff',
                          lineWidth: 2,
                          points: Array.from({ length: 120 }, (_, i) => [
                            start + i * step,
                            100 + i * 0.05,
                          ]),
                        },
                      ],
                    },
                    {
                      id: 'osc',
                      name: 'Osc',
                      placement: 'SUB_PANE',
                      series: [
                        {
                          key: 'v',
                          label: 'V',
                          color: '#ffff00',
                          points: Array.from({ length: 120 }, (_, i) => [
                            start + i * step,
                            Math.sin(i / 6),
                          ]),
                        },
                      ],
                    },
                  ],
                  markers: [{ time: start + 100 * step, price: 95, label: 'B', side: 'LONG' }],
                },
              },
              { reject: 'Bridge /studies HTTP 500 Internal Server Error' },
            ],
          },
        });
        // The English texts of the quote line, the session read-out and the corner.
        await context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));
        const page = await openApp(context, '?symbol=US:NASDAQ:NVDA&tf=5m&linkGroup=NONE');
        await paneReady(page);
        await page.waitForSelector('.kx-quote-line b');
        assertEqual(
          await page.textContent('.kx-quote-line'),
          'Last 123.46 · Day +2.88% · Pre-market +1.19% · Pre',
          'quote line',
        );
        const latest = () =>
          page.evaluate(() => document.querySelector('.kx-pane-plot').__kxEngine.latestQuote);
        assertEqual(await latest(), 123.456, 'the quote feeds the last-price line');
        // Bridge studies: a line over the price pane, a pane of its own, a marker and the chip.
        await page.waitForSelector('.kx-bridge-chip');
        assertEqual(await page.textContent('.kx-bridge-chip'), '🐍 Py (3) ↻', 'bridge chip');
        // The pane at the window's full width (the watchlist panel closed with ⌘B): with the
        // panel open, its header covers the pane header's right end.
        await page.keyboard.press('Control+b');
        await page.waitForSelector('.kx-wl', { state: 'detached' });
        await nextFrames(page, 2);
        const bridge = await page.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          const count = (layer, rgb) => {
            const c = e.canvases[layer];
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let k = 0; k < d.length; k += 4)
              if (d[k] === rgb[0] && d[k + 1] === rgb[1] && d[k + 2] === rgb[2]) n += 1;
            return n;
          };
          return {
            panes: e.paneBoxes().map((b) => b.id),
            cyan: count(1, [0, 255, 255]),
            yellow: count(1, [255, 255, 0]),
          };
        });
        assertEqual(bridge.panes.at(-1), 'bridge:osc', 'a pane of its own for a sub-pane study');
        assert(bridge.cyan > 100 && bridge.yellow > 100, `study pixels ${JSON.stringify(bridge)}`);
        await page.click('.kx-bridge-chip');
        await page.waitForFunction(
          () => window.__NUVOR_CALLS__.filter((c) => c.cmd === 'fetch_bridge_studies').length >= 2,
        );
        // The failed call clears the studies: no chip, no pane of their own.
        await page.waitForSelector('.kx-bridge-chip', { state: 'detached' });
        await page.waitForFunction(() =>
          document
            .querySelector('.kx-pane-plot')
            .__kxEngine.paneBoxes()
            .every((b) => b.id !== 'bridge:osc'),
        );
        // The crosshair over the first bar of the core's first session band reads that session
        // and the bar's New York time (the bars start at 08:00 ET, one every 5 minutes).
        const band = meta?.sessionBands[0];
        if (band) {
          const label = { PRE: 'Pre', POST: 'Post', OVERNIGHT: 'Overnight' }[band.kind];
          const minutes = 8 * 60 + 5 * band.startIndex;
          const hhmm = `${String(Math.floor(minutes / 60) % 24).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;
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
          const s = await engineState(page);
          await page.mouse.move(x, s.top + 100);
          await page.waitForSelector('[data-field="session"]');
          assertEqual(
            await page.textContent('[data-field="session"]'),
            `${label} ${hhmm} ET`,
            'session read-out',
          );
        }
        // Every reported volume reached the chart under its bar time.
        if (meta)
          assertEqual(
            await page.evaluate(() => [
              ...document.querySelector('.kx-pane-plot').__kxEngine.buffer.reportedVolumes,
            ]),
            meta.reportedVolumes,
            'reported volumes',
          );
        if (!meta?.supportsExtendedHours) {
          await context.close();
          return;
        }
        assertEqual(
          await page.textContent('.kx-corner-btn >> nth=0'),
          'ETH',
          'extended hours shown',
        );
        await page.click('.kx-corner-btn >> nth=0');
        await page.click('.kx-session-menu >> text=Regular hours');
        await page.waitForFunction(() =>
          window.__NUVOR_CALLS__.some((c) => c.cmd === 'fetch_bars_binary' && c.args.regularHours),
        );
        await paneReady(page);
        assertEqual(await page.textContent('.kx-corner-btn >> nth=0'), 'RTH', 'regular hours');
        assertEqual(await latest(), null, 'no pre-market quote on a regular-hours chart');
        await context.close();
      },
    ],
    [
      'the first start without a crypto source: the pane names it in the user language, and says what to do',
      async () => {
        const adapterMissing = {
          code: 'MARKET_DATA',
          message: "adapter not found for id 'CRYPTO:BINANCE:BTCUSDT'",
          retryAfterMs: null,
        };
        const context = await shellContext({
          ...BASE,
          fetch_bars_binary: { reject: adapterMissing },
        });
        const page = await openApp(context);
        await page.waitForSelector('.kx-pane[data-state="error"]');
        const shown = () =>
          page.evaluate(() => ({
            banner: document.querySelector('.kx-pane-banner span')?.textContent,
            detail: document.querySelector('.kx-pane-banner small')?.textContent,
            pill: document.querySelector('.kx-feed-pill')?.textContent,
          }));
        assertEqual(
          await shown(),
          {
            banner:
              'Binance · 现货 没有可用的行情数据源，无法载入此图表。请切换到已连接数据源的品种（Ctrl+K）。',
            detail: adapterMissing.message,
            pill: '错误',
          },
          'Chinese',
        );
        await page.screenshot({ path: join(results, 'first-start-zh.png') });
        // The same failure follows a change of language, once the language's texts are in.
        await page.click('.kx-settings-btn');
        await page.click('[data-name="language"] button[data-value="en"]');
        await page.waitForFunction(() => document.documentElement.lang === 'en');
        await page.keyboard.press('Escape');
        assertEqual(
          await shown(),
          {
            banner:
              'No market data source is available for Binance · Spot, so this chart cannot load. Switch to a symbol of a connected source (Ctrl+K).',
            detail: adapterMissing.message,
            pill: 'ERR',
          },
          'English',
        );
        await page.screenshot({ path: join(results, 'first-start-en.png') });
        // A second pane: its header reads the status in words, with no stray colon.
        await page.keyboard.press('Control+2');
        await page.waitForFunction(() => document.querySelectorAll('.kx-pane-status').length === 2);
        const headers = await page.$$eval('.kx-pane-status', (els) =>
          els.map((e) => e.textContent),
        );
        assertEqual(headers, ['ERR', 'ERR'], 'pane headers');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'a core without live streams, quotes or layouts: the pill leaves SYNC and says why, no control that cannot work, no polling and no wake-ups while idle',
      async () => {
        const context = await shellContext({
          ...BASE,
          fetch_bars_binary: { kxb1: { count: 300, start: 1700000100000, step: 60000 } },
          fetch_last_bar_meta: hasGolden('bar_fetch_meta.json')
            ? { golden: 'bar_fetch_meta.json' }
            : { value: null },
          fetch_earlier_chart_page: { emptyPage: 1 },
          compute_chart_indicators: { emptySnapshot: true },
        });
        // Every timer, interval and frame callback that runs is counted.
        await context.addInitScript(() => {
          const count = { timers: 0, frames: 0 };
          window.__WAKE__ = count;
          const wrap = (fn, key) =>
            function (cb, ...rest) {
              const run =
                typeof cb === 'function'
                  ? (...a) => {
                      count[key] += 1;
                      return cb(...a);
                    }
                  : cb;
              return fn.call(window, run, ...rest);
            };
          window.setTimeout = wrap(window.setTimeout, 'timers');
          window.setInterval = wrap(window.setInterval, 'timers');
          window.requestAnimationFrame = wrap(window.requestAnimationFrame, 'frames');
        });
        const page = await openApp(context);
        await paneReady(page);
        await page.waitForSelector('.kx-pane-notes [data-note="live"]');
        assertEqual(await page.getAttribute('.kx-pane', 'data-status'), 'STALE', 'pane status');
        assertEqual(await page.textContent('.kx-feed-pill'), '行情停滞', 'pill');
        // What failed in the user's language first, the core's text after it.
        const tip = await page.getAttribute('.kx-feed-pill', 'title');
        assert(
          tip.startsWith('实时更新不可用。（Command subscribe_live_chart_stream not found）'),
          `pill tooltip: ${tip}`,
        );
        assertEqual(
          await page.textContent('.kx-pane-notes [data-note="live"]'),
          '实时更新不可用。当前版本的程序尚不支持此功能。 Command subscribe_live_chart_stream not found',
          'the pane says why there are no live updates',
        );
        await page.waitForSelector('.kx-pane-notes [data-note="drawings"]');
        assertEqual(
          await page.textContent('.kx-pane-notes [data-note="drawings"]'),
          '此品种的画线未能载入，30 秒后重试。核心返回：Command list_drawings not found',
          'the pane says why there are no drawings',
        );
        // The failed subscriptions gave their channel callbacks back.
        const leftOver = await page.evaluate(() => {
          const ids = window.__NUVOR_CALLS__
            .filter((c) => /^subscribe_(live_chart_stream|watchlist_quotes)$/.test(c.cmd))
            .flatMap((c) => [c.args.onEvent, c.args.onStatus, c.args.onQuote])
            .filter(Boolean)
            .map((ch) => Number(String(ch).split(':')[1]));
          return ids.filter((id) => window.__NUVOR_CALLBACKS__.has(id));
        });
        assertEqual(leftOver, [], 'callbacks of failed subscriptions');
        // Two panes: once drawn, their headers say the same in words, not "LOADING".
        await page.keyboard.press('Control+2');
        await page.waitForFunction(
          () => document.querySelectorAll('.kx-pane[data-status="STALE"]').length === 2,
        );
        assertEqual(
          await page.$$eval('.kx-pane-status', (els) => els.map((e) => e.textContent)),
          ['行情停滞', '行情停滞'],
          'pane headers',
        );
        await page.screenshot({ path: join(results, 'no-live-stream-zh-dark.png') });
        await page.keyboard.press('Control+1');
        await page.waitForFunction(() => document.querySelectorAll('.kx-pane').length === 1);
        // Controls whose commands the core lacks are absent.
        assertEqual(await page.$$eval('.kx-snapshot-btn', (b) => b.length), 0, 'snapshot button');
        await page.click('.kx-layout-btn');
        await page.waitForSelector('.kx-layout-menu');
        assertEqual(
          await page.$$eval('.kx-layout-menu [data-action]', (b) => b.map((x) => x.dataset.action)),
          [],
          'no Save and no Detach Window',
        );
        await page.keyboard.press('Escape');
        // Idle: once the page has settled, nothing wakes it and nothing is asked of the core.
        // Settled: the counts stand still for 1.5 s (read from here, so the reading itself
        // wakes nothing in the page).
        const activity = () =>
          page.evaluate(() => ({ ...window.__WAKE__, calls: window.__NUVOR_CALLS__.length }));
        let last = JSON.stringify(await activity());
        let still = Date.now();
        for (const end = Date.now() + 15000; Date.now() - still < 1500;) {
          assert(Date.now() < end, `the page never settled: ${last}`);
          await new Promise((f) => setTimeout(f, 250));
          const now = JSON.stringify(await activity());
          if (now !== last) [last, still] = [now, Date.now()];
        }
        const before = await activity();
        // One period of the quote line's former poll (5 s) and a little more, measured.
        await page.waitForTimeout(5500);
        const after = await activity();
        assertEqual(after, before, 'wake-ups and core calls while idle');
        const asked = await page.evaluate(
          () => window.__NUVOR_CALLS__.filter((c) => c.cmd === 'quote_issues').length,
        );
        assert(asked <= 1, `quote_issues asked ${asked} times`);
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      "an older page's session bands and reported volumes reach the chart",
      async () => {
        if (!hasGolden('earlier_page.bin')) return skip('testdata/replies/earlier_page.bin');
        // The page as the core wrote it: its bars' times, its flags and its metadata.
        const bytes = Buffer.from(golden('earlier_page.bin').base64, 'base64');
        const barsLength = bytes.readUInt32LE(4);
        const prefix = (bytes.readUInt32LE(12) & 1) !== 0;
        const before = Number(bytes.readBigInt64LE(16));
        const metaLength = bytes.readUInt32LE(24);
        const n = bytes.readUInt32LE(32 + 8);
        const pageTimes = Array.from({ length: n }, (_, i) => bytes.readDoubleLE(32 + 16 + 8 * i));
        const meta = JSON.parse(bytes.subarray(bytes.length - metaLength).toString('utf8'));
        assert(barsLength > 0 && n > 0 && metaLength > 0, 'a page with bars and metadata');
        const step = 5 * 60000;
        // The chart on screen starts where the page ends.
        const start = prefix ? before : pageTimes[n - 1] + step;
        const count = 60;
        const context = await shellContext({
          ...BASE,
          fetch_bars_binary: { kxb1: { count, start, step } },
          fetch_last_bar_meta: { value: null },
          fetch_earlier_chart_page: {
            sequence: [{ golden: 'earlier_page.bin' }, { emptyPage: 1 }],
          },
          compute_chart_indicators: { emptySnapshot: true },
        });
        const page = await openApp(context, '?symbol=US:NASDAQ:AAPL&tf=5m&linkGroup=NONE');
        await paneReady(page);
        await page.waitForFunction(
          (k) => document.querySelector('.kx-pane-plot').__kxEngine.buffer.length > k,
          count,
          { timeout: PATIENCE_MS },
        );
        const shown = await page.evaluate(() => {
          const e = document.querySelector('.kx-pane-plot').__kxEngine;
          return {
            bands: e.bands.map((b) => ({ kind: b.kind, startMs: b.startMs, endMs: b.endMs })),
            volumes: [...e.buffer.reportedVolumes],
          };
        });
        // Bands count over the page's bars, then (prefix) the bars that were on screen.
        const ours = Array.from({ length: count }, (_, i) => start + i * step);
        const times = prefix ? [...pageTimes, ...ours] : pageTimes;
        const bands = meta.sessionBands
          .filter((b) => b.startIndex < times.length)
          .map((b) => ({
            kind: b.kind,
            startMs: times[b.startIndex],
            endMs: times[Math.min(b.endIndex, times.length - 1)],
          }));
        assertEqual(shown.bands, bands, 'session bands after the page');
        assertEqual(
          shown.volumes,
          meta.reportedVolumes.filter(([, v]) => v !== null),
          'reported volumes after the page',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'menus and dialogs: legal notices over everything and closed by Escape or outside; a dark timeframe select; tab hints drawn by the page; this platform keys; candle styles by name',
      async () => {
        const context = await browser.newContext();
        const page = await openApp(context);
        await paneReady(page);
        // The legal notices open over the settings menu's place, which closes.
        await page.click('.kx-settings-btn');
        await page.click('.kx-settings-menu [data-action="notices"]');
        await page.click('.kx-legal-nav [data-page="thirdParty"]');
        await page.waitForSelector('.kx-legal-dialog .kx-notices');
        assertEqual(await page.$$eval('.kx-settings-menu', (m) => m.length), 0, 'settings closed');
        const onTop = () =>
          page.evaluate(() => {
            const d = document.querySelector('.kx-legal-dialog').getBoundingClientRect();
            const hit = document.elementFromPoint(d.left + d.width / 2, d.top + 20);
            return !!hit?.closest('.kx-legal-dialog');
          });
        assert(await onTop(), 'the notices are on top');
        await page.fill('.kx-notices-filter', 'react');
        assertEqual(await page.$$eval('.kx-legal-dialog', (d) => d.length), 1, 'typing keeps it');
        await page.screenshot({ path: join(results, 'notices-zh-dark.png') });
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-legal-dialog', { state: 'detached' });
        await page.click('.kx-settings-btn');
        await page.click('.kx-settings-menu [data-action="notices"]');
        await page.waitForSelector('.kx-legal-dialog');
        await page.mouse.click(5, 400);
        await page.waitForSelector('.kx-legal-dialog', { state: 'detached' });
        // Shortcuts read this platform's keys.
        await page.keyboard.press('?');
        await page.waitForSelector('.kx-shortcuts');
        const keys = await page.$$eval('.kx-shortcuts kbd', (k) => k.map((x) => x.textContent));
        assert(keys.includes('Ctrl+K') && keys.includes('Ctrl+Shift+2'), `keys ${keys}`);
        assert(!keys.some((k) => /[⌘⇧]/.test(k)), `no Mac symbols: ${keys}`);
        await page.keyboard.press('Escape');
        // Candle styles by their names in the user's language.
        await page.click('.kx-candle-btn');
        assertEqual(
          await page.$$eval('.kx-candle-menu [data-candle-style]', (b) =>
            b.map((x) => x.textContent),
          ),
          ['实心 K 线', '空心 K 线', '平均 K 线', '折线图', '面积图'],
          'candle styles',
        );
        await page.keyboard.press('Escape');
        // Tabs carry no native tooltip (a white block over the toolbar in the desktop shell).
        assertEqual(
          await page.$$eval('.kx-tab, .kx-tab-new', (t) => t.filter((x) => x.title).length),
          0,
          'native tooltips on tabs',
        );
        // Two panes: the header's timeframe select is a themed field, in both themes.
        await page.keyboard.press('Control+2');
        await page.waitForSelector('.kx-pane-tf');
        const field = () =>
          page.$eval('.kx-pane-tf', (s) => {
            const c = getComputedStyle(s);
            const o = getComputedStyle(s.querySelector('option'));
            return [c.backgroundColor, c.color, o.backgroundColor];
          });
        assertEqual(
          await field(),
          ['rgb(19, 24, 35)', 'rgb(226, 232, 240)', 'rgb(21, 28, 41)'],
          'dark select',
        );
        await page.screenshot({ path: join(results, 'two-panes-zh-dark.png') });
        await page.click('.kx-settings-btn');
        await page.click('[data-name="theme"] button[data-value="light"]');
        await page.click('[data-name="language"] button[data-value="en"]');
        await page.waitForFunction(() => document.documentElement.lang === 'en');
        await page.keyboard.press('Escape');
        assertEqual(
          await field(),
          ['rgb(241, 245, 249)', 'rgb(30, 41, 59)', 'rgb(255, 255, 255)'],
          'light select',
        );
        await page.screenshot({ path: join(results, 'two-panes-en-light.png') });
        await page.click('button[title="Candlestick settings"]');
        assertEqual(
          await page.$$eval('.kx-candle-menu [data-candle-style]', (b) =>
            b.map((x) => x.textContent),
          ),
          ['Solid candles', 'Hollow candles', 'Heikin Ashi', 'Line', 'Area'],
          'candle styles in English',
        );
        await page.screenshot({ path: join(results, 'candle-menu-en-light.png') });
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
