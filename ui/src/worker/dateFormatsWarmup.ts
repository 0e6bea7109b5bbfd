// The page's first date format costs the script engine some 10 ms on the page's thread, for the
// zone and calendar tables it loads; the chart's time axis makes its first ones while the window
// is getting its first frame. Those tables are the process's, not the page's: a worker that makes
// a format first, while the bundle's start and the first render run, leaves the page only its
// own formats to make (about 1 ms).

/** Starts the warm-up; a page without workers, or whose worker fails, makes its formats itself. */
export function warmDateFormats(): void {
  if (typeof Worker === 'undefined') return;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./dateFormatsWorker.ts', import.meta.url), {
      type: 'module',
      name: 'dateFormats',
    });
  } catch {
    return;
  }
  const done = () => worker.terminate();
  worker.onmessage = done;
  worker.onerror = (event) => {
    event.preventDefault();
    done();
  };
}
