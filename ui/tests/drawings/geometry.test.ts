// Canvas-free geometry of the drawings: distances, insides, line extension, and the texts of
// the measuring kinds.

import { describe, expect, it } from 'vitest';
import {
  distToArc,
  distToEllipse,
  distToPolyline,
  distToPrim,
  distToSegment,
  extendSegment,
  insidePolygon,
  type Pt,
} from '../../src/chart/drawings/geometry';
import { durationText, priceChangeText, timeSpanText } from '../../src/chart/drawings/measureText';
import { chartText } from '../../src/locale/locale';

const P = (x: number, y: number): Pt => ({ x, y });
const BOX = { left: 0, top: 0, right: 100, bottom: 100 };

describe('distances', () => {
  const cases: Array<[string, () => number, number]> = [
    ['to a segment, across its middle', () => distToSegment(P(5, 3), P(0, 0), P(10, 0)), 3],
    ['to a segment, beyond its end', () => distToSegment(P(13, 4), P(0, 0), P(10, 0)), 5],
    ['to a point-like segment', () => distToSegment(P(3, 4), P(0, 0), P(0, 0)), 5],
    [
      'to an open polyline',
      () => distToPolyline(P(10, 5), [P(0, 0), P(10, 0), P(10, 10)], false),
      0,
    ],
    [
      'to a closed polyline, its closing side',
      () => distToPolyline(P(-2, 5), [P(0, 0), P(10, 0), P(10, 10), P(0, 10)], true),
      2,
    ],
    [
      'a far segment is skipped under a limit',
      () => distToPolyline(P(0, 50), [P(0, 0), P(10, 0)], false, 6.5),
      Infinity,
    ],
    ['to a circle from outside', () => distToEllipse(P(15, 0), P(0, 0), 10, 10), 5],
    ['to a circle from inside', () => distToEllipse(P(4, 0), P(0, 0), 10, 10), 6],
    ['to an ellipse along its long axis', () => distToEllipse(P(0, 25), P(0, 0), 10, 20), 5],
    ['to an arc within its span', () => distToArc(P(0, 12), P(0, 0), 10, 0, Math.PI), 2],
    [
      'to an arc outside its span: the nearer end',
      () => distToArc(P(10, -3), P(0, 0), 10, 0, Math.PI),
      3,
    ],
    [
      'inside a filled rectangle',
      () => distToPrim(P(5, 5), { t: 'rect', x: 0, y: 0, w: 10, h: 10, style: { fill: '#000' } }),
      0,
    ],
    [
      'inside an unfilled rectangle: its outline',
      () => distToPrim(P(5, 4), { t: 'rect', x: 0, y: 0, w: 10, h: 10 }),
      4,
    ],
    [
      'text is never hit',
      () => distToPrim(P(0, 0), { t: 'text', at: P(0, 0), text: 'x' }),
      Infinity,
    ],
  ];
  it.each(cases)('%s', (_, got, want) => {
    if (want === Infinity) expect(got()).toBe(Infinity);
    else expect(got()).toBeCloseTo(want, 9);
  });

  it('tells inside from outside of a polygon', () => {
    const tri = [P(0, 0), P(10, 0), P(5, 10)];
    expect(insidePolygon(P(5, 3), tri)).toBe(true);
    expect(insidePolygon(P(9, 9), tri)).toBe(false);
  });
});

describe('extending a segment to the plot', () => {
  const cases: Array<[string, boolean, boolean, [Pt, Pt]]> = [
    ['not extended', false, false, [P(20, 50), P(40, 50)]],
    ['forward to the right edge', false, true, [P(20, 50), P(100, 50)]],
    ['both ways', true, true, [P(0, 50), P(100, 50)]],
  ];
  it.each(cases)('%s', (_, back, fwd, want) => {
    expect(extendSegment(P(20, 50), P(40, 50), BOX, back, fwd)).toEqual(want);
  });

  it('extends a diagonal to where it leaves the box', () => {
    const [a, b] = extendSegment(P(10, 10), P(20, 20), BOX, true, true);
    expect(a).toEqual(P(0, 0));
    expect(b).toEqual(P(100, 100));
  });
});

describe('measurement texts', () => {
  const en = chartText('en');
  const zh = chartText('zh');

  it.each([
    [100, 101.5, 2, {}, false, '+1.50 (+1.50%)', '+1.50 (+1.50%)'],
    [100, 98, 2, {}, false, '-2.00 (-2.00%)', '-2.00 (-2.00%)'],
    [100, 100, 1, {}, false, '+0.0 (+0.00%)', '+0.0 (+0.00%)'],
    [100, 101.5, 2, { percent: false }, true, '+1.50 150 ticks', '+1.50 150 跳'],
  ] as const)('%d → %d', (from, to, precision, m, ticks, english, chinese) => {
    expect(priceChangeText(en, from, to, precision, m, ticks)).toBe(english);
    expect(priceChangeText(zh, from, to, precision, m, ticks)).toBe(chinese);
  });

  it.each([
    [0, '0s', '0秒'],
    [59_000, '59s', '59秒'],
    [3_600_000, '1h', '1小时'],
    [90_061_000, '1d 1h 1m 1s', '1天 1小时 1分 1秒'],
  ])('duration of %d ms is %s', (ms, english, chinese) => {
    expect(durationText(en, ms)).toBe(english);
    expect(durationText(zh, ms)).toBe(chinese);
  });

  it('joins bars, duration and volume in the language', () => {
    expect(timeSpanText(en, 1, 60_000, null, {})).toBe('1 bar');
    const all = { duration: true, volume: true };
    expect(timeSpanText(en, 12, 720_000, 1_234_567, all)).toBe('12 bars · 12m · Vol 1.23M');
    expect(timeSpanText(zh, 12, 720_000, 1_234_567, all)).toBe('12 根 K 线 · 12分 · 成交量 1.23M');
  });
});
