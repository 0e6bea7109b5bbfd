import { describe, expect, it } from 'vitest';
import { ChartBarBuffer } from '../src/chart/buffer';
import { TimeScale } from '../src/chart/scales';
import { TimeLabels } from '../src/chart/timeLabels';
import { chartText } from '../src/locale/locale';

const MINUTE = 60_000;
const DAY = 86_400_000;

function columns(start: number, n: number, every: number) {
  const times = Float64Array.from({ length: n }, (_, i) => start + i * every);
  const flat = new Float64Array(n).fill(10);
  return {
    count: n,
    timestamps: times,
    opens: flat,
    highs: flat,
    lows: flat,
    closes: flat,
    volumes: flat,
  };
}

function view(buf: ChartBarBuffer, spacing: number, offset: number): TimeScale {
  const t = new TimeScale();
  t.width = 1200;
  t.count = buf.length;
  t.barSpacing = spacing;
  t.rightOffset = offset;
  return t;
}

/**
 * The ticks of pans over all the bars and back, each beside those a fresh `TimeLabels` gives
 * for the same view.
 */
function panRun(labels: TimeLabels, buf: ChartBarBuffer, spacing: number, zone = 'UTC') {
  const fresh = () => {
    const l = new TimeLabels();
    l.setTimezone(zone);
    return l;
  };
  const far = buf.length - 1200 / spacing;
  const offsets: number[] = [];
  for (let o = 0; o > -far; o -= 2.63) offsets.push(o);
  for (let o = -far; o < 0; o += 3.17) offsets.push(o);
  for (const o of offsets) {
    const t = view(buf, spacing, o);
    const { from, to } = t.visibleRange();
    expect(labels.ticks(buf, t, from, to)).toEqual(fresh().ticks(buf, t, from, to));
  }
}

describe('time-axis ticks made again while panning', () => {
  // Minute bars over a year end (at bar 615, off the label steps); daily bars over a year end.
  const minutes = () => columns(Date.UTC(2023, 11, 31, 13, 45), 1800, MINUTE);
  const days = () => columns(Date.UTC(2021, 6, 1), 900, DAY);

  it.each([
    ['minute bars, one label per 10 bars', minutes, 9.5],
    ['minute bars, zoomed out', minutes, 1.7],
    ['minute bars, zoomed in', minutes, 41],
    ['daily bars', days, 6.5],
  ])('%s: the same as made afresh, frame by frame', (_, bars, spacing) => {
    const buf = new ChartBarBuffer();
    buf.setBars(bars());
    panRun(new TimeLabels(), buf, spacing);
  });

  it('marks the new year and the new day where they fall', () => {
    const buf = new ChartBarBuffer();
    buf.setBars(minutes());
    const labels = new TimeLabels();
    const t = view(buf, 9.5, 0);
    t.rightOffset = -(buf.length - 1 - 680);
    const { from, to } = t.visibleRange();
    const ticks = labels.ticks(buf, t, from, to);
    expect(ticks.find((k) => k.label === '2024')).toMatchObject({ index: 620, major: true });
    expect(ticks.filter((k) => k.major).map((k) => k.label)).toEqual(['2024']);
  });

  it('reads the bars again when zoomed to another label step', () => {
    const buf = new ChartBarBuffer();
    buf.setBars(minutes());
    const labels = new TimeLabels();
    for (const spacing of [9.5, 4.1, 9.5]) panRun(labels, buf, spacing);
  });

  it('reads the bars again after older bars come in front, one is added, the zone changes', () => {
    const buf = new ChartBarBuffer();
    const all = minutes();
    const older = 700;
    buf.setBars({
      ...all,
      count: all.count - older,
      timestamps: all.timestamps.subarray(older),
    });
    const labels = new TimeLabels();
    panRun(labels, buf, 9.5);
    buf.prepend({ ...all, count: older, timestamps: all.timestamps.subarray(0, older) });
    panRun(labels, buf, 9.5);
    buf.upsert({
      time: buf.timestamps[buf.length - 1] + MINUTE,
      open: 1,
      high: 1,
      low: 1,
      close: 1,
      volume: 1,
    });
    panRun(labels, buf, 9.5);
    // Another symbol's bars, as many of them, a day later.
    buf.setBars(columns(Date.UTC(2024, 0, 1, 14, 0), buf.length, MINUTE));
    panRun(labels, buf, 9.5);
    labels.setTimezone('Asia/Shanghai');
    panRun(labels, buf, 9.5, 'Asia/Shanghai');
  });
});

describe('times in the interface language', () => {
  const days = () => columns(Date.UTC(2023, 10, 20), 60, DAY);
  const axis = (labels: TimeLabels, buf: ChartBarBuffer) => {
    const t = view(buf, 20, 0);
    const { from, to } = t.visibleRange();
    return labels.ticks(buf, t, from, to).map((k) => k.label);
  };

  it.each([
    ['en', 'Dec 5', '2024', '2023-Dec-05 00:00 UTC', 'Dec 5, 2023', '2024-Jan-05 09:30 ET'],
    ['zh', '12月5日', '2024', '2023-12-05 00:00 UTC', '2023年12月5日', '2024-01-05 09:30 美东时间'],
  ] as const)('%s: axis, crosshair and date', (lang, monthDay, year, cross, date, newYork) => {
    const buf = new ChartBarBuffer();
    buf.setBars(days());
    const labels = new TimeLabels();
    labels.setText(chartText(lang));
    const ticks = axis(labels, buf);
    expect(ticks).toContain(monthDay);
    expect(ticks).toContain(year);
    const dec5 = Date.UTC(2023, 11, 5);
    expect(labels.crosshairText(dec5)).toBe(cross);
    expect(labels.dateText(dec5)).toBe(date);
    labels.setTimezone('America/New_York');
    expect(labels.crosshairText(Date.UTC(2024, 0, 5, 14, 30))).toBe(newYork);
  });

  it('writes the kept ticks again when the language changes', () => {
    const buf = new ChartBarBuffer();
    buf.setBars(days());
    const labels = new TimeLabels();
    labels.setText(chartText('en'));
    expect(axis(labels, buf)).toContain('Dec 5');
    labels.setText(chartText('zh'));
    const zh = axis(labels, buf);
    expect(zh).toContain('12月5日');
    expect(zh.filter((l) => /[A-Za-z]/.test(l))).toEqual([]);
  });
});
