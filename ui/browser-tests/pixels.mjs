// What a screenshot shows, read back in the page: pixel colours at page points, and where the
// chart's candles are, so a picture can be held to what it must show.

/** The dark theme's candle colours. */
export const DARK = { up: [38, 166, 154], down: [239, 83, 80] };

/** The [r, g, b] of the screenshot `png` at each page point (CSS pixels). */
export function pixelsAt(page, png, points) {
  return page.evaluate(
    async ([b64, pts]) => {
      const ratio = window.devicePixelRatio || 1;
      const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
      const bmp = await createImageBitmap(blob);
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const ctx = c.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      return pts.map(([x, y]) =>
        Array.from(
          ctx.getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data.slice(0, 3),
        ),
      );
    },
    [png.toString('base64'), points],
  );
}

/**
 * Page points in the middle of the tallest visible up and down candle bodies of the first
 * pane's main price pane (or null when none is tall enough to hit). The forming bar is passed
 * over (a live update may move it between a screenshot and this read), and so is a candle under
 * a shown crosshair line, which is drawn across its body.
 */
export function candleBodies(page, paneIndex = 0) {
  return page.evaluate((index) => {
    const host = document.querySelectorAll('.kx-pane-plot')[index];
    const e = host.__kxEngine;
    // The host, not a layer: a compact pane keeps a single canvas while idle.
    const r = host.getBoundingClientRect();
    const b = e.buffer;
    const scale = e.mainPane().scale;
    const best = { up: null, down: null };
    const cross = e.crosshair.visible ? e.crosshair : null;
    for (let i = b.length - 2; i >= 0; i -= 1) {
      const x = e.time.indexToX(i);
      if (x < 0) break;
      if (x > e.plotWidth) continue;
      const top = scale.priceToY(Math.max(b.opens[i], b.closes[i]));
      const bottom = scale.priceToY(Math.min(b.opens[i], b.closes[i]));
      if (cross && (Math.abs(x - cross.x) <= 4 || (cross.y >= top - 4 && cross.y <= bottom + 4)))
        continue;
      const side = b.closes[i] >= b.opens[i] ? 'up' : 'down';
      if (bottom - top > 8 && (!best[side] || bottom - top > best[side].h))
        best[side] = { h: bottom - top, point: [r.left + x, r.top + (top + bottom) / 2] };
    }
    return { up: best.up?.point ?? null, down: best.down?.point ?? null };
  }, paneIndex);
}

/** How many pixels of the screenshot `png` have each of the [r, g, b] `colours`. */
export function countColours(page, png, colours) {
  return page.evaluate(
    async ([b64, wanted]) => {
      const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
      const bmp = await createImageBitmap(blob);
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const ctx = c.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      const d = ctx.getImageData(0, 0, bmp.width, bmp.height).data;
      const counts = wanted.map(() => 0);
      for (let k = 0; k < d.length; k += 4)
        wanted.forEach(([r, g, b], i) => {
          if (d[k] === r && d[k + 1] === g && d[k + 2] === b) counts[i] += 1;
        });
      return counts;
    },
    [png.toString('base64'), colours],
  );
}
