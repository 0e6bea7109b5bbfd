// Decoded drawing images of one pane: each referenced image is loaded and decoded once, kept
// while a drawing uses it and released when none does (one that arrives after its drawing or
// its pane went is released at once); the pane redraws when a wanted one arrives.

export type ImageLoader = (assetKey: string) => Promise<Blob | null>;

export class DrawingImages {
  private readonly held = new Map<string, ImageBitmap | null>();
  private readonly loading = new Set<string>();
  private wanted: ReadonlySet<string> = new Set();

  constructor(
    private readonly load: ImageLoader,
    private readonly arrived: () => void,
    private readonly decode: (b: Blob) => Promise<ImageBitmap> = (b) => createImageBitmap(b),
  ) {}

  get(key: string): ImageBitmap | null {
    return this.held.get(key) ?? null;
  }

  /** How many images are held (decoded or failed). */
  get size(): number {
    return this.held.size;
  }

  /** Keeps exactly the images of `keys`: loads new ones, releases the rest. */
  sync(keys: ReadonlySet<string>): void {
    this.wanted = new Set(keys);
    for (const [key, img] of this.held)
      if (!keys.has(key)) {
        img?.close();
        this.held.delete(key);
      }
    for (const key of keys) if (!this.held.has(key) && !this.loading.has(key)) void this.fetch(key);
  }

  private async fetch(key: string): Promise<void> {
    this.loading.add(key);
    let img: ImageBitmap | null = null;
    try {
      const blob = await this.load(key);
      if (blob) img = await this.decode(blob);
    } catch {
      img = null;
    } finally {
      this.loading.delete(key);
    }
    if (!this.wanted.has(key)) {
      img?.close();
      return;
    }
    this.held.set(key, img);
    this.arrived();
  }

  clear(): void {
    this.sync(new Set());
  }
}
