import { describe, expect, it } from 'vitest';
import { CORNER_FONT, MAJOR_TIME_FONT, PRICE_FONT, TIME_FONT } from '../src/chart/layerAxes';
import { WATERMARK_FONT } from '../src/chart/layerGrid';
import { warmChartText } from '../src/chart/textWarmup';

/** A 2D context that records the text drawn, the clears and the transform they were made in. */
function recordingContext(width: number, height: number) {
  const calls: string[] = [];
  let transform = 'scaled';
  let font = '';
  const ctx = {
    canvas: { width, height },
    save: () => calls.push('save'),
    restore: () => calls.push('restore'),
    setTransform: () => void (transform = 'identity'),
    set font(f: string) {
      font = f;
    },
    textBaseline: 'alphabetic',
    fillText: (text: string) =>
      calls.push(`text ${font} ${/^[0-9.,:%+/·-]+$/.test(text) && /9/.test(text)}`),
    clearRect: (x: number, y: number, w: number, h: number) =>
      calls.push(`clear ${[x, y, w, h].join(',')} ${transform}`),
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, calls };
}

describe('the chart text written once before the first chart frame', () => {
  it('writes every chart typeface, then clears the whole canvas; only the first call does', () => {
    const first = recordingContext(1600, 900);
    warmChartText(first.ctx);
    const fonts = [PRICE_FONT, TIME_FONT, MAJOR_TIME_FONT, CORNER_FONT, WATERMARK_FONT];
    expect(first.calls).toEqual([
      'save',
      ...fonts.map((f) => `text ${f} true`),
      'clear 0,0,1600,900 identity',
      'restore',
    ]);
    const second = recordingContext(1600, 900);
    warmChartText(second.ctx);
    expect(second.calls).toEqual([]);
  });
});
