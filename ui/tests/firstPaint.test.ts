import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  chartFramesHeld,
  holdChartFrames,
  releaseChartFrames,
  releaseChartFramesAfterPaint,
  whenChartFramesFree,
} from '../src/chart/firstPaint';
import { whenIdle } from '../src/views/common/later';

afterEach(() => {
  releaseChartFrames();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("charts' frames held for the window's first paint", () => {
  it('run at once when not held; while held, wait for the release, in order, and only once', () => {
    const seen: string[] = [];
    whenChartFramesFree(() => seen.push('free'));
    expect(seen).toEqual(['free']);
    holdChartFrames();
    whenChartFramesFree(() => seen.push('a'));
    const cancel = whenChartFramesFree(() => seen.push('gone'));
    whenChartFramesFree(() => seen.push('b'));
    cancel(); // a chart that went away before the release
    expect(seen).toEqual(['free']);
    releaseChartFrames();
    releaseChartFrames();
    expect(seen).toEqual(['free', 'a', 'b']);
    expect(chartFramesHeld()).toBe(false);
  });

  it('are released by the task after the next frame, and never when that is cancelled', () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => (frames[id - 1] = () => {}));
    holdChartFrames();
    let drawn = 0;
    whenChartFramesFree(() => (drawn += 1));
    releaseChartFramesAfterPaint();
    vi.runAllTimers();
    expect(drawn).toBe(0); // no frame yet
    frames[0](0);
    expect(drawn).toBe(0); // inside the frame: not before its paint
    vi.runAllTimers();
    expect(drawn).toBe(1);

    holdChartFrames();
    whenChartFramesFree(() => (drawn += 1));
    const cancel = releaseChartFramesAfterPaint();
    frames[1](0);
    cancel();
    vi.runAllTimers();
    expect(drawn).toBe(1);
    expect(chartFramesHeld()).toBe(true);
  });
});

describe("charts' frames released by the shell's first paint", () => {
  it.each([
    ['the page’s first paint came after the shell’s commit', 120, true],
    ['it came at that moment', 100, true],
    ['it came before (another view’s)', 80, false],
    ['the page has not painted yet', null, false],
  ])('%s: released at once is %s', (_case, paintAt, atOnce) => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    vi.spyOn(performance, 'getEntriesByName').mockImplementation((name) =>
      name === 'first-contentful-paint' && paintAt !== null
        ? [{ name, startTime: paintAt } as PerformanceEntry]
        : [],
    );
    holdChartFrames();
    let drawn = 0;
    whenChartFramesFree(() => (drawn += 1));
    releaseChartFramesAfterPaint(100);
    expect(drawn).toBe(atOnce ? 1 : 0);
    expect(frames).toHaveLength(atOnce ? 0 : 1);
    if (atOnce) return;
    // otherwise as before: the task after the next frame
    frames[0](0);
    vi.runAllTimers();
    expect(drawn).toBe(1);
  });
});

describe('work put off until the page is idle', () => {
  // The page's clock: the fake timers' own, plus the time that other tasks held the page.
  function pageClock() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    vi.stubGlobal('requestIdleCallback', undefined);
    const fakeNow = performance.now.bind(performance);
    let held = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => fakeNow() + held);
    return { hold: (ms: number) => (held += ms) };
  }

  it('without idle callbacks, runs after looks that came on time, and not while tasks hold the page', () => {
    const clock = pageClock();
    let ran = 0;
    whenIdle(() => (ran += 1), 1000);
    vi.advanceTimersByTime(199);
    expect(ran).toBe(0);
    vi.advanceTimersByTime(1);
    expect(ran).toBe(1); // four looks 50 ms apart, each on time

    // Every look comes 40 ms late while the page is busy: only the timeout runs it.
    let busyRan = 0;
    whenIdle(() => (busyRan += 1), 1000);
    for (let i = 0; i < 12 && busyRan === 0; i += 1) {
      clock.hold(40);
      vi.advanceTimersByTime(50);
    }
    expect(busyRan).toBe(1);
    expect(ran).toBe(1);
  });

  it('counts its looks again after a late one, and does nothing once cancelled', () => {
    const clock = pageClock();
    let ran = 0;
    whenIdle(() => (ran += 1), 1000);
    vi.advanceTimersByTime(150); // three looks on time
    clock.hold(30); // the fourth comes late
    vi.advanceTimersByTime(50);
    vi.advanceTimersByTime(150);
    expect(ran).toBe(0);
    vi.advanceTimersByTime(50);
    expect(ran).toBe(1);

    const cancel = whenIdle(() => (ran += 1), 1000);
    vi.advanceTimersByTime(100);
    cancel();
    vi.advanceTimersByTime(2000);
    expect(ran).toBe(1);
  });

  it('takes the idle callback where the page has one, with the timeout', () => {
    const asked: Array<[IdleRequestCallback, IdleRequestOptions | undefined]> = [];
    const cancelled: number[] = [];
    vi.stubGlobal('requestIdleCallback', (f: IdleRequestCallback, o?: IdleRequestOptions) =>
      asked.push([f, o]),
    );
    vi.stubGlobal('cancelIdleCallback', (id: number) => cancelled.push(id));
    let ran = 0;
    const cancel = whenIdle(() => (ran += 1), 1000);
    expect(asked.map(([, o]) => o)).toEqual([{ timeout: 1000 }]);
    asked[0][0]({ didTimeout: false, timeRemaining: () => 10 });
    expect(ran).toBe(1);
    cancel();
    expect(cancelled).toEqual([1]);
  });
});
