// Loading the images of Image drawings: the core's store, and the browser database of older
// builds, whose images are uploaded to the core and deleted there afterwards. (A chosen file
// is checked and stored by the drawing settings, `views/drawings/imageFile.ts`.)

export interface ImageBackend {
  save(assetKey: string, mimeType: string, bytes: Uint8Array): Promise<unknown>;
  load(assetKey: string): Promise<Blob | null>;
}

/** The browser database of older builds ("nuvor-drawing-images", store "images"). */
export interface BrowserImages {
  get(key: string): Promise<Blob | null>;
  delete(key: string): Promise<void>;
}

/**
 * The loader the pane uses: the core's image, else one found only in the browser database,
 * which is uploaded and then deleted there (kept there when the upload fails).
 */
export function imageLoader(backend: ImageBackend, browser: BrowserImages | null) {
  return async (assetKey: string): Promise<Blob | null> => {
    let stored: Blob | null = null;
    let coreFailed = false;
    try {
      stored = await backend.load(assetKey);
    } catch (e) {
      // the browser preview has no core store: its images are in the browser database
      if (!browser) throw e;
      coreFailed = true;
    }
    if (stored || !browser) return stored;
    const old = await browser.get(assetKey);
    if (!old || coreFailed) return old;
    try {
      await backend.save(assetKey, old.type, new Uint8Array(await old.arrayBuffer()));
      await browser.delete(assetKey);
    } catch {
      // stays in the browser database for the next attempt
    }
    return old;
  };
}

/** The browser image database, when the page has one. */
export function browserImageDatabase(): BrowserImages | null {
  if (typeof indexedDB === 'undefined') return null;
  const open = () =>
    new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open('nuvor-drawing-images', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('images');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  const run = async <T>(mode: IDBTransactionMode, fn: (s: IDBObjectStore) => IDBRequest<T>) => {
    const db = await open();
    try {
      return await new Promise<T>((resolve, reject) => {
        const req = fn(db.transaction('images', mode).objectStore('images'));
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
      });
    } finally {
      db.close();
    }
  };
  return {
    get: async (key) => {
      const v = await run<unknown>('readonly', (s) => s.get(key));
      return v instanceof Blob ? v : null;
    },
    delete: async (key) => {
      await run('readwrite', (s) => s.delete(key));
    },
  };
}
