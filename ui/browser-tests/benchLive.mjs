// Frames drawn by a live 1m chart over 10 s beside the updates it received, in Chromium, in a
// (fake) shell fed one bar update a second: a close that moves by pixels each time, the same
// bar again, and moves of a millionth of the price. Real seconds (the page's display frames
// run as they do), then the same on the page's own clock. Prints the figures; asserts nothing.

import { launchBrowser } from './harness.mjs';
import { liveFrames } from './liveFrames.mjs';
import { startServer } from './server.mjs';
import { build } from 'vite';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

const uiRoot = fileURLToPath(new URL('..', import.meta.url));
const served = join(uiRoot, 'dist-browser-test');
await build({ root: uiRoot, mode: 'browser-test', logLevel: 'warn', build: { outDir: served } });
const server = await startServer(served);
const browser = await launchBrowser();
const open = async (context) => {
  const page = await context.newPage();
  await page.goto(`${server.url}/`);
  return page;
};
const feeds = {
  moving: (i) => 100 + (i + 1) * 0.25,
  repeated: () => 100,
  subPixel: (i) => 100 + i * 1e-6,
};
try {
  console.log('live 1m chart, 10 updates 1 s apart (10 s):');
  console.log('clock  feed       updates  frames drawn  frame callbacks');
  for (const pageClock of [false, true])
    for (const [name, close] of Object.entries(feeds)) {
      const context = await browser.newContext();
      const r = await liveFrames(context, open, { updates: 10, close, pageClock });
      await context.close();
      console.log(
        `${(pageClock ? 'page' : 'real').padEnd(7)}${name.padEnd(11)}${String(r.updates).padStart(7)}` +
          `${String(r.drawn).padStart(14)}${String(r.callbacks).padStart(17)}`,
      );
    }
} finally {
  await browser.close();
  await server.close();
}
