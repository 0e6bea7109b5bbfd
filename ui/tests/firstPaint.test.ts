import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  chartFramesHeld,
  holdChartFrames,
  releaseChartFrames,
  releaseChartFramesAfterPaint,
  whenChartFramesFree,
} from '../src/chart/firstPaint';

afterEach(() => {
  releaseChartFrames();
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
