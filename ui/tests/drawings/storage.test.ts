// Templates, images and volume profiles: what is kept, moved, refused and released.

import { createHash } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { injectBackend, type Backend } from '../../src/core/backend';
import { loadDrawingImage } from '../../src/core/userCommands';
import type { BarSource } from '../../src/chart/drawings/frame';
import { DrawingImages } from '../../src/chart/drawings/images';
import { imageLoader } from '../../src/chart/drawings/imageStore';
import { PROFILE_CACHE_LIMIT, ProfileCache } from '../../src/chart/drawings/profiles';
import {
  DrawingTemplates,
  migrateBrowserTemplates,
  readTemplatePayload,
} from '../../src/chart/drawings/templates';
import { readImageFile } from '../../src/views/drawings/imageFile';
import { installMemoryStorage } from '../memoryStorage';
import { drawing } from './fixtures';

afterEach(() => {
  injectBackend(null);
  vi.useRealTimers();
});

describe('drawing templates', () => {
  it('accepts a payload only with a colour, a positive width and a timeframe list', () => {
    expect(
      readTemplatePayload('{"color":"#fff","lineWidth":1,"visibleTimeframes":[]}'),
    ).not.toBeNull();
    for (const bad of [
      '{',
      '{"lineWidth":1,"visibleTimeframes":[]}',
      '{"color":"#fff","lineWidth":0,"visibleTimeframes":[]}',
      '{"color":"#fff","lineWidth":1}',
    ])
      expect(readTemplatePayload(bad)).toBeNull();
  });

  it('removes a browser template only after the core stored it', async () => {
    const storage = installMemoryStorage();
    storage.setItem(
      'nuvor.drawingTemplate.v1.Rect.default',
      '{"color":"#111111","lineWidth":2,"visibleTimeframes":["1h"]}',
    );
    storage.setItem(
      'nuvor.drawingTemplate.v1.Fib.named.wide',
      '{"color":"#222222","lineWidth":1,"visibleTimeframes":[]}',
    );
    storage.setItem(
      'nuvor.drawingTemplate.v1.Nope.default',
      '{"color":"#333333","lineWidth":1,"visibleTimeframes":[]}',
    );
    const saved: string[] = [];
    const backend = {
      list: async () => [],
      save: async (kind: string, name: string) => {
        if (kind === 'Fib') throw new Error('disk full');
        saved.push(`${kind}/${name}`);
      },
    };
    expect(await migrateBrowserTemplates(storage, backend)).toEqual({ moved: 1, failed: 1 });
    expect(saved).toEqual(['Rect/']);
    expect(storage.getItem('nuvor.drawingTemplate.v1.Rect.default')).toBeNull();
    expect(storage.getItem('nuvor.drawingTemplate.v1.Fib.named.wide')).not.toBeNull();
  });

  it('follows a changed style into the default at once, or 250 ms after a slider stops', async () => {
    vi.useFakeTimers();
    const saves: string[] = [];
    const t = new DrawingTemplates({
      list: async () => [],
      save: async (_k, _n, p) => void saves.push(p),
    });
    const d = drawing('a', {
      style: { color: '#123456', lineWidth: 2, text: 'mine', annotation: { x: 0.3, size: 14 } },
    });
    await t.followStyle(d, false);
    expect(JSON.parse(saves[0])).toEqual({
      color: '#123456',
      lineWidth: 2,
      annotation: { size: 14 },
      visibleTimeframes: [],
    });
    const a = t.followStyle({ ...d, style: { ...d.style, lineWidth: 3 } }, true);
    const b = t.followStyle({ ...d, style: { ...d.style, lineWidth: 4 } }, true);
    await vi.advanceTimersByTimeAsync(249);
    expect(saves).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await Promise.all([a, b]);
    expect(saves).toHaveLength(2);
    expect(JSON.parse(saves[1]).lineWidth).toBe(4);
    expect(t.toolDefaults('TrendLine', { color: '#000', lineWidth: 1 })?.style.lineWidth).toBe(4);
  });
});

describe('drawing images', () => {
  const png = new Blob([new Uint8Array([137, 80, 78, 71])], { type: 'image/png' });

  it('reads a reply of one byte or less as no image', async () => {
    for (const [bytes, none] of [
      [[], true],
      [[0], true],
      [[0, 1, 2], false],
    ] as const) {
      injectBackend({
        loadDrawingImage: async () => new Uint8Array(bytes).buffer,
      } as unknown as Backend);
      expect((await loadDrawingImage('k')) === null).toBe(none);
    }
  });

  it('keys a chosen file by the hex SHA-256 of its bytes, has the core store it, and refuses other types or undecodable files', async () => {
    const bytes = new Uint8Array([137, 80, 78, 71]);
    const file = new Blob([bytes], { type: 'image/png' });
    const saved: Array<[string, string, number[]]> = [];
    let storeFails = false;
    injectBackend({
      saveDrawingImage: async (k: string, mime: string, b: Uint8Array) => {
        if (storeFails) throw new Error('Storage unavailable');
        saved.push([k, mime, [...b]]);
      },
    } as unknown as Backend);
    const decoded = (width: number, height: number) => async () => ({
      width,
      height,
      close: () => {},
    });
    const r = await readImageFile(file, decoded(200, 100));
    const key = createHash('sha256').update(bytes).digest('hex');
    expect(r).toEqual({ assetKey: key, aspect: 2 });
    expect(saved).toEqual([[key, 'image/png', [...bytes]]]);
    await expect(
      readImageFile(new Blob(['x'], { type: 'image/gif' }), decoded(1, 1)),
    ).rejects.toThrow('type');
    await expect(readImageFile(file, async () => Promise.reject(new Error('bad')))).rejects.toThrow(
      'bad',
    );
    await expect(readImageFile(file, decoded(0, 0))).rejects.toThrow('decode');
    storeFails = true;
    await expect(readImageFile(file, decoded(1, 1))).rejects.toThrow('Storage unavailable');
    expect(saved).toHaveLength(1);
  });

  it('uploads an image found only in the browser database, then deletes it there', async () => {
    const browser = new Map([['k', png]]);
    const uploads: string[] = [];
    let failing = true;
    const backend = {
      save: async (k: string) => {
        if (failing) throw new Error('offline');
        uploads.push(k);
      },
      load: async () => null,
    };
    const db = {
      get: async (k: string) => browser.get(k) ?? null,
      delete: async (k: string) => void browser.delete(k),
    };
    const load = imageLoader(backend, db);
    expect(await load('k')).toBe(png);
    expect(browser.has('k')).toBe(true);
    failing = false;
    await load('k');
    expect(uploads).toEqual(['k']);
    expect(browser.has('k')).toBe(false);
  });

  it('reads the browser database where the core has no image store (the preview)', async () => {
    const db = { get: async () => png, delete: async () => {} };
    const refused = {
      save: async () => Promise.reject(new Error('desktop app')),
      load: async () => Promise.reject(new Error('desktop app')),
    };
    expect(await imageLoader(refused, db)('k')).toBe(png);
    await expect(imageLoader(refused, null)('k')).rejects.toThrow('desktop app');
  });

  it('releases decoded images no drawing uses', async () => {
    const closed: string[] = [];
    let arrivals = 0;
    const images = new DrawingImages(
      async () => png,
      () => arrivals++,
      async () => ({ close: () => closed.push('x') }) as unknown as ImageBitmap,
    );
    images.sync(new Set(['a', 'b']));
    await vi.waitFor(() => expect(arrivals).toBe(2));
    expect(images.size).toBe(2);
    images.sync(new Set(['b']));
    expect(images.size).toBe(1);
    expect(closed).toHaveLength(1);
  });

  it('releases an image that arrives after its drawing or its pane went', async () => {
    const closed: string[] = [];
    const pending = new Map<string, () => void>();
    let arrivals = 0;
    const images = new DrawingImages(
      (key) => new Promise((r) => pending.set(key, () => r(png))),
      () => arrivals++,
      async (b) => ({ close: () => closed.push(String(b.size)) }) as unknown as ImageBitmap,
    );
    images.sync(new Set(['a', 'b']));
    images.sync(new Set(['b'])); // a's drawing went
    images.clear(); // the pane went
    pending.get('a')!();
    pending.get('b')!();
    await vi.waitFor(() => expect(closed).toHaveLength(2));
    expect(images.size).toBe(0);
    expect(arrivals).toBe(0);
  });
});

describe('volume profiles', () => {
  const series = (n: number): BarSource & { n: number } => {
    const s = {
      n,
      get length() {
        return s.n;
      },
      time: (i: number) => i * 60000,
      open: (i: number) => 100 + (i % 3),
      high: (i: number) => 102 + (i % 3),
      low: (i: number) => 99 + (i % 3),
      close: (i: number) => (i % 2 ? 99 : 103) + (i % 3),
      volume: (i: number) => 10 + i,
    };
    return s;
  };

  it('bins volume into 36 rows by default, extended at the live bar equal to a fresh count', () => {
    const bars = series(50);
    const cache = new ProfileCache();
    const first = cache.profile(bars, 10, 49, 36)!;
    expect(first.rows).toBe(36);
    let total = 0;
    for (let i = 10; i < 50; i++) total += bars.volume(i);
    expect(first.total).toBeCloseTo(total, 6);
    bars.n = 53;
    const grown = cache.profile(bars, 10, 52, 36)!;
    const fresh = new ProfileCache().profile(bars, 10, 52, 36)!;
    expect(Array.from(grown.buy)).toEqual(Array.from(fresh.buy));
    expect(Array.from(grown.sell)).toEqual(Array.from(fresh.sell));
    expect([grown.poc, grown.vah, grown.val]).toEqual([fresh.poc, fresh.vah, fresh.val]);
  });

  it('keeps at most 32 profiles per buffer and clamps the rows to 1..10000', () => {
    const bars = series(200);
    const cache = new ProfileCache();
    for (let k = 0; k < 50; k++) cache.profile(bars, k, 100 + k, 36);
    expect(cache.size).toBe(PROFILE_CACHE_LIMIT);
    expect(cache.profile(bars, 0, 10, 0)!.rows).toBe(1);
    expect(cache.profile(bars, 0, 10, 1e9)!.rows).toBe(10000);
  });
});
