// The window's first frame goes out before any chart draws into it. Drawing a chart (its grid,
// axes, labels and series on several canvases) in that frame holds the whole window's first
// paint back by as long as the drawing takes; a frame later the chart draws into a window the
// user already sees. The shell holds the charts' frames from its start until its first frame
// has been painted; nothing else holds them, so a chart elsewhere draws at once. A chart whose
// bars came with the window's start is the exception (ChartEngine.drawBeforeWindowPaint): the
// window's first frame shows them.

let held = false;
const waiting = new Set<() => void>();

/** Holds every chart's frames until `releaseChartFrames`. */
export function holdChartFrames(): void {
  held = true;
}

/** Lets the charts draw: each chart that asked for a frame while they were held gets one. */
export function releaseChartFrames(): void {
  if (!held) return;
  held = false;
  const ready = [...waiting];
  waiting.clear();
  for (const f of ready) f();
}

/** Whether the charts' frames are held. */
export function chartFramesHeld(): boolean {
  return held;
}

/**
 * Calls `f` once the charts' frames are let go (at once when they are not held). Returns the
 * cancel, for a chart that goes away before then.
 */
export function whenChartFramesFree(f: () => void): () => void {
  if (!held) {
    f();
    return () => {};
  }
  waiting.add(f);
  return () => void waiting.delete(f);
}

/** Whether the page's first contentful paint came at or after `since` (on the page's clock). */
function paintedSince(since: number): boolean {
  if (typeof performance === 'undefined' || typeof performance.getEntriesByName !== 'function')
    return false;
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  return paint !== undefined && paint.startTime >= since;
}

/**
 * Releases the charts' frames once a frame made after `shownAt` (when the shell's first render
 * was committed) has been painted: at once when the page's first contentful paint is already
 * that frame, which it often is by the time the shell's effects run; otherwise once the next
 * frame has been painted (a task queued from that frame's callbacks runs after its paint).
 * Waiting for the next frame in the first case would keep the charts from drawing in the frame
 * their bars arrive for. Returns the cancel.
 */
export function releaseChartFramesAfterPaint(shownAt = Infinity): () => void {
  if (paintedSince(shownAt)) {
    releaseChartFrames();
    return () => {};
  }
  let timer: ReturnType<typeof setTimeout> | 0 = 0;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(releaseChartFrames, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer) clearTimeout(timer);
  };
}
