// Browser cases of the indicator views: the picker's search, tabs and templates in the preview,
// the settings of an instance applied at once, and the formula editor against a fake core that
// answers validations and saves.

import { assert, assertEqual } from './harness.mjs';
import { paneReady } from './chartCases.mjs';
import { BASE } from './paneCases.mjs';

const english = async (context) =>
  context.addInitScript(() => localStorage.setItem('nuvor.locale.v1', 'en'));

/** The indicators the engine of the first pane holds: id, kind and each series' reference and colour. */
const held = (page) =>
  page.evaluate(() =>
    document
      .querySelector('.kx-pane-plot')
      .__kxEngine.indicators.map((i) => [
        i.instanceId,
        i.paneId,
        i.series.map((s) => [s.valueRef, s.color]),
      ]),
  );

const count = (page) => page.$eval('.kx-indicators-btn .kx-count', (e) => e.textContent);

/** A shell window that loads a chart and answers the formula commands from `formula`. */
export function formulaShell(formula) {
  return {
    ...BASE,
    list_workspace_layouts: { value: [] },
    list_open_windows: { value: [] },
    set_window_title: { value: null },
    list_watchlist_groups: { value: [] },
    fetch_bars_binary: { kxb1: { count: 300, start: 1767225600000, step: 60000 } },
    fetch_last_bar_meta: { value: null },
    fetch_earlier_chart_page: { emptyPage: 1 },
    subscribe_live_chart_stream: { value: 3 },
    subscribe_watchlist_quotes: { value: 9 },
    set_watchlist_viewport: { value: [] },
    quote_issues: { value: {} },
    compute_chart_indicators: { emptySnapshot: true },
    indicator_warmup_bars: { value: 0 },
    list_custom_indicators: { value: [] },
    ...formula,
  };
}

const VALID = {
  valid: true,
  error: null,
  params: [{ key: 'fast', label: 'Fast period', paramType: 'int', defaultValue: 9 }],
  outputs: [
    { key: 'ma_fast', label: 'MA_FAST', plotType: 'LINE', defaultColor: '#22d3ee', lineWidth: 2 },
    {
      key: 'sig_3',
      label: '买',
      plotType: 'MARKER_BELOW',
      defaultColor: 'javascript:x',
      lineWidth: 1.5,
    },
  ],
  referenceLines: [{ value: 80, color: '#ef5350', dashed: true }, { value: 20 }],
  recommendedWarmup: 56,
  formulaHash: '1a2b3c4d',
};

export function indicatorCases({ browser, openApp, shellContext, results }) {
  return [
    [
      'the indicator picker searches, adds with the period cycle, and saves and applies templates',
      async () => {
        const context = await browser.newContext();
        await english(context);
        const page = await openApp(context);
        await paneReady(page);
        assertEqual(await count(page), '4', 'the default pane set');
        await page.click('.kx-indicators-btn');
        await page.waitForSelector('.kx-ind-picker');
        const tabs = await page.$$eval('.kx-ind-picker [role="tab"]', (els) =>
          els.map((e) => e.textContent),
        );
        assertEqual(tabs, ['BUILT-INS (19)', 'TEMPLATES (6)'], 'tabs');
        const kinds = () =>
          page.$$eval('.kx-ind-row[data-kind]', (els) => els.map((e) => e.dataset.kind));
        await page.fill('.kx-ind-picker input', 'rib');
        assertEqual(await kinds(), ['EMA_RIBBON'], 'search by name');
        await page.fill('.kx-ind-picker input', 'zzz');
        assertEqual(
          await page.textContent('.kx-ind-picker .kx-empty'),
          'No matching indicators',
          'empty search',
        );
        await page.fill('.kx-ind-picker input', '');
        await page.click('.kx-ind-picker [role="tab"] >> nth=1');
        await page.click('[data-template="builtin-clean-price"] .kx-ind-tpl-apply');
        await page.waitForFunction(
          () => document.querySelector('.kx-indicators-btn .kx-count').textContent === '0',
        );
        await page.click('.kx-ind-picker [role="tab"] >> nth=0');
        const addEma = '[data-kind="EMA"] .kx-ind-row-head button';
        await page.click(addEma);
        await page.click(addEma);
        await page.waitForFunction(
          () => document.querySelector('.kx-pane-plot').__kxEngine.indicators.length === 2,
        );
        assertEqual(
          (await held(page)).map((i) => i[2][0]),
          [
            ['indicator:ema_20_close:value', '#38bdf8'],
            ['indicator:ema_50_close:value', '#f59e0b'],
          ],
          'a second EMA takes 50 and the second colour',
        );
        assertEqual(
          await page.textContent('[data-kind="EMA"] .kx-tag'),
          '2 active',
          'active count',
        );
        // Save the two as a template, apply a preset, then the saved one.
        await page.click('.kx-ind-picker [role="tab"] >> nth=1');
        await page.fill('.kx-ind-save input', 'Two EMAs');
        await page.click('.kx-ind-save button[type="submit"]');
        await page.waitForSelector('.kx-ind-tpl:not([data-template^="builtin-"])');
        assertEqual(
          await page.textContent('.kx-ind-tpl:not([data-template^="builtin-"]) .kx-ind-tpl-apply'),
          'Two EMAs2 indicators',
          'saved template',
        );
        await page.click('[data-template="builtin-ict-smc-fvg"] .kx-ind-tpl-apply');
        await page.waitForFunction(
          () => document.querySelector('.kx-indicators-btn .kx-count').textContent === '4',
        );
        assertEqual(
          (await held(page)).map((i) => i[0].replace(/-\w+$/, '')),
          ['smc-tpl-0', 'fvg-tpl-1', 'session_hl-tpl-2', 'vol-tpl-3'],
          'the preset applied as copies',
        );
        await page.screenshot({ path: `${results}/indicator-picker-templates.png` });
        await page.click('.kx-ind-tpl:not([data-template^="builtin-"]) .kx-ind-tpl-apply');
        await page.waitForFunction(
          () => document.querySelector('.kx-indicators-btn .kx-count').textContent === '2',
        );
        await page.click('.kx-ind-tpl:not([data-template^="builtin-"]) .kx-icon-btn');
        await page.waitForSelector('.kx-ind-tpl:not([data-template^="builtin-"])', {
          state: 'detached',
        });
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-ind-picker', { state: 'detached' });
        assert(
          await page.evaluate(() =>
            document.activeElement?.classList.contains('kx-indicators-btn'),
          ),
          'the focus went back to the indicators button',
        );
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'indicator settings apply at once, reset to the defaults, and move a sub-pane up',
      async () => {
        const context = await browser.newContext();
        await english(context);
        const page = await openApp(context);
        await paneReady(page);
        const gear =
          '.kx-legend-row[data-instance="ema-20-default"] button[title="Indicator settings"]';
        await page.click(gear);
        await page.waitForSelector('.kx-ind-settings');
        await page.screenshot({ path: `${results}/indicator-settings.png` });
        const ema = async () => (await held(page)).find((i) => i[0] === 'ema-20-default')[2][0];
        await page.fill('#kx-param-period', '30');
        await page.waitForFunction(() =>
          document
            .querySelector('.kx-pane-plot')
            .__kxEngine.indicators.some(
              (i) => i.series[0].valueRef === 'indicator:ema_30_close:value',
            ),
        );
        await page.fill('.kx-ind-style input[type="color"]', '#ff0000');
        await page.waitForFunction(() =>
          document
            .querySelector('.kx-pane-plot')
            .__kxEngine.indicators.some((i) => i.series[0].color === '#ff0000'),
        );
        assertEqual(await ema(), ['indicator:ema_30_close:value', '#ff0000'], 'applied at once');
        await page.click('[data-action="reset-defaults"]');
        await page.waitForFunction(() =>
          document
            .querySelector('.kx-pane-plot')
            .__kxEngine.indicators.some(
              (i) => i.series[0].valueRef === 'indicator:ema_20_close:value',
            ),
        );
        assertEqual(await ema(), ['indicator:ema_20_close:value', '#38bdf8'], 'defaults');
        await page.check('.kx-ind-settings input[type="radio"] >> nth=1');
        await page.waitForSelector('.kx-legend-row[data-instance="ema-20-default"] .kx-tag');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.kx-ind-settings', { state: 'detached' });
        assert(
          await page.evaluate((g) => document.activeElement === document.querySelector(g), gear),
          'the focus went back to the legend button',
        );
        const subs = async () => (await held(page)).filter((i) => i[1] !== 'main').map((i) => i[0]);
        assertEqual(await subs(), ['macd-default', 'rsi-default'], 'sub-panes');
        await page.click(
          '.kx-legend-sub[data-instance="rsi-default"] button[title="Move pane up"]',
        );
        await page.waitForFunction(
          () =>
            document
              .querySelector('.kx-pane-plot')
              .__kxEngine.indicators.find((i) => i.paneId !== 'main').instanceId === 'rsi-default',
        );
        assertEqual(await subs(), ['rsi-default', 'macd-default'], 'moved up');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
    [
      'the formula editor marks the error line, inserts snippets at the cursor and saves with ⌘S',
      async () => {
        const saved = {
          record: {
            id: 'cf_my_cross_1',
            name: 'My Cross',
            shortName: 'MA_CROSS',
            placement: 'MAIN',
            source: 'x',
            description: '',
            updatedAtMs: 5,
          },
          metadata: {
            kind: 'CUSTOM:cf_my_cross_1',
            name: 'My Cross',
            shortName: 'MA_CROSS',
            category: 'CUSTOM',
            placement: 'MAIN',
            params: [{ key: 'fast', label: 'Fast period', paramType: 'int', defaultValue: 9 }],
            outputs: [
              { key: 'a', label: 'A', plotType: 'LINE', defaultColor: 'url(x)', lineWidth: 1.5 },
            ],
            custom: true,
            formulaId: 'cf_my_cross_1',
            formulaHash: '0badf00d',
          },
        };
        const context = await shellContext(
          formulaShell({
            validate_custom_indicator: {
              sequence: [
                { value: VALID },
                {
                  value: {
                    ...VALID,
                    valid: false,
                    error: { message: "Undefined variable 'Y'", line: 3, column: 5 },
                  },
                },
                { reject: 'validator crashed' },
                { value: VALID },
              ],
            },
            save_custom_indicator: { value: saved },
          }),
        );
        await english(context);
        const page = await openApp(context);
        await paneReady(page);
        await page.click('.kx-indicators-btn');
        await page.click('[data-section="custom"] .kx-ind-sec button');
        await page.waitForSelector('.kx-formula-status[data-state="valid"]');
        assertEqual(
          await page.textContent('.kx-formula-status'),
          '✓ 1 params · 2 outputs · 56 warm-up bars',
          'valid status',
        );
        assertEqual(
          await page.$$eval('.kx-formula-chips .kx-chip', (els) => els.map((e) => e.textContent)),
          ['Fast period=9', 'MA_FAST LINE', '买 MARKER_BELOW', 'HLine (80/20)'],
          'chips',
        );
        // A colour that does not read as one is not used.
        assertEqual(
          await page.$$eval('.kx-formula-chips .kx-swatch', (els) =>
            els.map((e) => getComputedStyle(e).backgroundColor),
          ),
          ['rgb(34, 211, 238)', 'rgb(148, 163, 184)'],
          'swatches',
        );
        await page.screenshot({ path: `${results}/formula-editor-valid.png` });
        const src = '.kx-formula-source';
        await page.fill(src, 'A : C\nB : C\nX : Y');
        await page.waitForSelector('.kx-formula-status[data-state="invalid"]');
        assertEqual(
          await page.textContent('.kx-formula-status'),
          "✗ Line 3:5 — Undefined variable 'Y'",
          'error status',
        );
        assertEqual(await page.textContent('.kx-formula-errline'), '3', 'marked line');
        assert(await page.isDisabled('[data-action="save-apply"]'), 'no save while invalid');
        await page.screenshot({ path: `${results}/formula-editor-invalid.png` });
        // A validation call that fails is an error at 1:1 with its text.
        await page.fill(src, 'A : C\nB : C\n');
        await page.waitForFunction(() =>
          document.querySelector('.kx-formula-status').textContent.includes('1:1'),
        );
        assertEqual(
          await page.textContent('.kx-formula-status'),
          '✗ Line 1:1 — validator crashed',
          'failed call',
        );
        // Tab puts two spaces at the cursor and keeps the focus.
        await page.evaluate((s) => {
          const el = document.querySelector(s);
          el.focus();
          el.setSelectionRange(0, 0);
        }, src);
        await page.keyboard.press('Tab');
        assertEqual(
          await page.evaluate(
            (s) => [
              document.querySelector(s).value,
              document.activeElement === document.querySelector(s),
            ],
            src,
          ),
          ['  A : C\nB : C\n', true],
          'Tab',
        );
        await page.evaluate((s) => document.querySelector(s).setSelectionRange(7, 7), src);
        await page.click('.kx-formula-ref-item[data-snippet="EMA(C, 20)"]');
        assertEqual(
          await page.evaluate((s) => {
            const el = document.querySelector(s);
            return [el.value, el.selectionStart];
          }, src),
          ['  A : CEMA(C, 20)\nB : C\n', 17],
          'snippet at the cursor',
        );
        await page.waitForSelector('.kx-formula-status[data-state="valid"]');
        await page.fill('.kx-formula-fields input >> nth=0', 'My Cross');
        await page.focus(src);
        await page.keyboard.press('Control+s');
        await page.waitForSelector('.kx-formula-editor', { state: 'detached' });
        const calls = await page.evaluate(() => window.__NUVOR_CALLS__);
        const save = calls.find((c) => c.cmd === 'save_custom_indicator');
        assertEqual(
          save.args.record,
          {
            id: '',
            name: 'My Cross',
            shortName: 'MA_CROSS',
            placement: 'MAIN',
            source: '  A : CEMA(C, 20)\nB : C\n',
            description: 'Fast/Slow EMA crossover with Buy/Sell markers',
            updatedAtMs: 0,
          },
          'saved record',
        );
        await page.waitForFunction(() =>
          document
            .querySelector('.kx-pane-plot')
            .__kxEngine.indicators.some((i) => i.kind === 'CUSTOM:cf_my_cross_1'),
        );
        const custom = (await held(page)).find((i) => i[0].startsWith('ind-custom-cf_my_cross_1'));
        assertEqual(
          custom[2],
          [['indicator:custom~cf_my_cross_1~0badf00d~fast=9:a', '#94a3b8']],
          'the saved formula on the pane, with its identity and a safe colour',
        );
        assertEqual(await page.textContent('.kx-toast'), 'Saved custom formula: My Cross', 'toast');
        assertEqual(page.errors, [], 'page errors');
        await context.close();
      },
    ],
  ];
}
