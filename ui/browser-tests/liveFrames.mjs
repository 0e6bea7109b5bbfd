// A live chart inside a (fake) shell fed one bar update a second on the page's own clock: how
// many frames its engine draws, and how many display-frame callbacks the page runs, beside the
// updates it received. Shared by the browser case that holds the count down and the benchmark
// that reports it.

import { fakeShellScript } from './fakeShell.mjs';
import { BASE } from './paneCases.mjs';
import { PATIENCE_MS } from './harness.mjs';

const START = 1700000000000;
const STEP = 60000;
const BARS = 400;

/** The commands a shell window with one live 1m chart answers. */
export const LIVE_REPLIES = {
  ...BASE,
  list_workspace_layouts: { value: [] },
  list_open_windows: { value: [] },
  set_window_title: { value: null },
  list_drawings: { value: [] },
  fetch_bars_binary: { kxb1: { count: BARS, start: START, step: STEP } },
  fetch_last_bar_meta: { value: null },
  fetch_earlier_chart_page: { emptyPage: 1 },
  subscribe_live_chart_stream: { value: 3 },
};

/**
 * Opens the app with `open(context)` (a page of it, navigated), waits for the chart, then sends `updates` live updates
 * of the last bar one second apart, update i with the close `close(i)`. On the page's clock
 * (`pageClock`) the seconds are the page's own and nothing depends on the machine's speed;
 * otherwise they are real. Answers the frames the engine drew, the display-frame callbacks the
 * page ran and the updates sent over that time.
 */
export async function liveFrames(
  context,
  open,
  { updates = 10, close = (i) => 100 + (i + 1) * 0.25, pageClock = true } = {},
) {
  await context.addInitScript(fakeShellScript({ replies: LIVE_REPLIES }));
  await context.addInitScript(() => localStorage.setItem('nuvor.onboarding.dismissed.v1', '1'));
  const page = await open(context);
  await page.waitForSelector('.kx-pane[data-state="ready"]', { timeout: PATIENCE_MS });
  await page.waitForFunction(() =>
    window.__NUVOR_CALLS__.some((c) => c.cmd === 'subscribe_live_chart_stream'),
  );
  // From here the page's timers and display frames run on a clock the case moves.
  if (pageClock) await page.clock.install();
  const wait = (ms) =>
    pageClock ? page.clock.runFor(ms) : new Promise((resolve) => setTimeout(resolve, ms));
  await page.evaluate(() => {
    const count = { frames: 0 };
    window.__FRAMES__ = count;
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) =>
      raf.call(window, (t) => {
        count.frames += 1;
        cb(t);
      });
  });
  await wait(2000);
  const read = () =>
    page.evaluate(() => ({
      drawn: document.querySelector('.kx-pane-plot').__kxEngine.framesDrawn,
      callbacks: window.__FRAMES__.frames,
    }));
  const before = await read();
  const last = START + (BARS - 1) * STEP;
  for (let i = 0; i < updates; i += 1) {
    await page.evaluate(
      ([n, time, c]) => {
        const call = window.__NUVOR_CALLS__.find((x) => x.cmd === 'subscribe_live_chart_stream');
        const id = Number(String(call.args.onEvent).split(':')[1]);
        const bar = { time, open: 100, high: Math.max(c, 101), low: 98.5, close: c, volume: 1000 };
        window.__NUVOR_CALLBACKS__.get(id)({
          index: n,
          message: {
            event: { type: 'BarUpdated', symbol: 'CRYPTO:BINANCE:BTCUSDT', timeframe: '1m', bar },
            indicatorPoints: [],
            requiresResync: false,
          },
        });
      },
      [i, last, close(i)],
    );
    await wait(1000);
  }
  const after = await read();
  const result = {
    updates,
    drawn: after.drawn - before.drawn,
    callbacks: after.callbacks - before.callbacks,
  };
  await page.close();
  return result;
}
