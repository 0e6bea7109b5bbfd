// The benchmarks' 500 drawings of mixed families: `addMixedDrawings` runs in the page (it is
// passed as source text), over the chart that `kxDrawChart` made.

import { drawingsPage } from './drawingsPage.mjs';

export const MIXED_KINDS = [
  'TrendLine',
  'Ray',
  'HLine',
  'VLine',
  'Rect',
  'Fib',
  'Channel',
  'Pitchfork',
  'LongPosition',
  'Ellipse',
  'Text',
  'PriceRange',
  'GannFan',
  'ABCD',
  'FibTimeZone',
  'XABCD',
  'Callout',
  'Triangle',
  'ElliottImpulse',
  'CyclicLines',
  'Measure',
  'FixedRangeVP',
  'AnchoredVWAP',
  'Brush',
];

/** Adds `count` drawings whose first anchors spread over the last `spread` bars. */
export function addMixedDrawings(c, count, spread, kinds) {
  const KINDS = window.KXDraw.KINDS;
  const b = c.e.buffer;
  for (let k = 0; k < count; k++) {
    const kind = kinds[k % kinds.length];
    const n = Math.max(KINDS[kind].anchors, kind === 'Brush' ? 12 : 2);
    const i0 = 5000 - spread + Math.floor((k * 9973) % (spread - 60));
    const p0 = b.closes[i0];
    const anchors = Array.from({ length: n }, (_, j) => ({
      utcMs: b.timestamps[i0 + j * 5],
      price: p0 + (j % 2 ? 1.5 : -1) * (1 + (j % 3)),
    }));
    if (kind === 'LongPosition')
      ((anchors[1].price = p0 + 3),
        (anchors[2].price = p0 - 2),
        (anchors[2].utcMs = anchors[1].utcMs));
    c.m.add({
      id: `d${k}`,
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      kind,
      anchors,
      scaleMode: 'LINEAR',
      visibleTimeframes: [],
      style: structuredClone(KINDS[kind].style),
      locked: false,
      hidden: false,
      revision: 1,
    });
  }
  c.m.select(null);
}

/**
 * The benchmarks' page: 1440×900 with the drawing engine, `addMixedDrawings` and `MIXED_KINDS`
 * on its window.
 */
export async function mixedDrawingsPage(browser) {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    deviceScaleFactor: 1,
  });
  const page = await drawingsPage(context, { host: 'left:0;top:0;width:1440px;height:900px' });
  await page.evaluate(
    `window.addMixedDrawings = ${addMixedDrawings.toString()}; window.MIXED_KINDS = ${JSON.stringify(MIXED_KINDS)};`,
  );
  return { context, page };
}
