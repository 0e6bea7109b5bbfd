// The delayed writes of a window's session (tab storage, the session autosave): each waits
// for a quiet moment after the last change, and is written out at once when the page is
// hidden or goes away, so a window closed inside the delay keeps its last change.

/** One write made `delayMs` after the last request; `flush` makes a waiting one now. */
export class DelayedWrite {
  private timer: ReturnType<typeof setTimeout> | 0 = 0;
  private pending: (() => void) | null = null;

  constructor(private readonly delayMs: number) {}

  request(write: () => void): void {
    this.cancel();
    this.pending = write;
    this.timer = setTimeout(() => this.flush(), this.delayMs);
  }

  cancel(): void {
    clearTimeout(this.timer);
    this.pending = null;
  }

  flush(): void {
    const write = this.pending;
    this.cancel();
    write?.();
  }
}

/**
 * Calls `flush` when the page is hidden (another window in front, minimised, its window
 * closing) or is going away; returns the function that stops listening.
 */
export function onPageHide(
  win: EventTarget,
  doc: EventTarget & { readonly visibilityState: string },
  flush: () => void,
): () => void {
  const hidden = () => {
    if (doc.visibilityState === 'hidden') flush();
  };
  win.addEventListener('pagehide', flush);
  doc.addEventListener('visibilitychange', hidden);
  return () => {
    win.removeEventListener('pagehide', flush);
    doc.removeEventListener('visibilitychange', hidden);
  };
}
