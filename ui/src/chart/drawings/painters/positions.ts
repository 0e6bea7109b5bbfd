// Long and short positions with their sizing, and the measuring kinds.

import type { PaintInput } from '../frame';
import type { Prim } from '../geometry';
import { priceChangeText, timeSpanText } from '../measureText';
import { formatQuantity, positionDirection, positionSizing } from '../positions';
import { arrowHead, line, text, withAlpha } from './common';

const PROFIT_FILL = 'rgba(38, 166, 154, 0.22)';
const PROFIT_LINE = 'rgba(38, 166, 154, 0.78)';
const LOSS_FILL = 'rgba(239, 83, 80, 0.22)';
const LOSS_LINE = 'rgba(239, 83, 80, 0.78)';

export function paintPositions({ d, pts, f, active }: PaintInput): Prim[] {
  if (pts.length < 3) return [];
  const dir = positionDirection(d);
  const [entry, target, stop] = d.anchors.map((a) => a.price);
  const left = Math.min(...pts.map((p) => p.x));
  const right = Math.max(...pts.map((p) => p.x), left + 1);
  const [ye, yt, ys] = pts.map((p) => p.y);
  const out: Prim[] = [
    {
      t: 'rect',
      x: left,
      y: ye,
      w: right - left,
      h: yt - ye,
      style: { fill: PROFIT_FILL, fillOnly: true },
    },
    {
      t: 'rect',
      x: left,
      y: ye,
      w: right - left,
      h: ys - ye,
      style: { fill: LOSS_FILL, fillOnly: true },
    },
    line({ x: left, y: yt }, { x: right, y: yt }, { color: PROFIT_LINE, width: 1 }),
    line({ x: left, y: ys }, { x: right, y: ys }, { color: LOSS_LINE, width: 1 }),
    line({ x: left, y: ye }, { x: right, y: ye }, { color: '#94a3b8', width: 1.25, dash: [4, 3] }),
  ];
  const pos = d.style.position ?? {};
  const size = positionSizing(dir, entry, target, stop, pos);
  const rr = size.ratio === null ? '—' : size.ratio.toFixed(2);
  const precision = Math.min(8, Math.max(0, Math.round(pos.precision ?? 2)));
  const entryText = f.text.t('canvas.position', {
    side: f.text.t(dir > 0 ? 'canvas.long' : 'canvas.short'),
    rr,
    qty: formatQuantity(size.quantity, precision),
  });
  const inPlot = (y: number) => y >= f.plot.top + 8 && y <= f.plot.bottom - 8;
  const cx = (left + right) / 2;
  const label = (y: number, s: string, bg: string, below: boolean) =>
    text({ x: cx, y: y + (below ? 3 : -3) }, s, {
      color: '#f8fafc',
      background: bg,
      size: 11,
      align: 'center',
      baseline: below ? 'top' : 'bottom',
      noHit: true,
    });
  if (inPlot(ye)) out.push(label(ye, entryText, 'rgba(30, 41, 59, 0.92)', false));
  if (active || right - left >= 95) {
    const money = (v: number | null) =>
      v === null ? '' : ` · ${v.toFixed(2)}${size.currency ? ` ${size.currency}` : ''}`;
    const pct = (p: number) =>
      `${p - entry >= 0 ? '+' : ''}${(((p - entry) / entry) * 100).toFixed(2)}%`;
    const tpOk = (target - entry) * dir > 0;
    const slOk = (entry - stop) * dir > 0;
    const tBelow = yt > ye;
    const sBelow = ys > ye;
    if (inPlot(yt))
      out.push(
        label(
          yt,
          `${f.text.t('canvas.target')} ${f.formatPrice(target)} (${pct(target)})${money(size.win)}`,
          tpOk ? '#1f8a7f' : '#64748b',
          tBelow,
        ),
      );
    if (inPlot(ys))
      out.push(
        label(
          ys,
          `${f.text.t('canvas.stop')} ${f.formatPrice(stop)} (${pct(stop)})${money(size.lose)}`,
          slOk ? '#d64545' : '#64748b',
          sBelow,
        ),
      );
  }
  if (active)
    for (const [p, y, bg] of [
      [entry, ye, '#475569'],
      [target, yt, '#1f8a7f'],
      [stop, ys, '#d64545'],
    ] as const)
      out.push(
        text({ x: f.plot.right - 2, y }, f.formatPrice(p), {
          color: '#f8fafc',
          background: bg,
          size: 11,
          align: 'right',
          baseline: 'middle',
          noHit: true,
        }),
      );
  return out;
}

export function paintMeasures({ d, pts, f }: PaintInput): Prim[] {
  if (pts.length < 2) return [];
  const [p0, p1] = pts;
  const [a0, a1] = d.anchors;
  const m = d.style.measurement ?? {};
  const rising = a1.price >= a0.price;
  const dirColor = rising ? '#26a69a' : '#ef5350';
  const i0 = f.index(a0.utcMs);
  const i1 = f.index(a1.utcMs);
  const bars = Math.round(i1 - i0);
  const volume = () => {
    let v = 0;
    const lo = Math.max(0, Math.ceil(Math.min(i0, i1)));
    const hi = Math.min(f.bars.length - 1, Math.floor(Math.max(i0, i1)));
    for (let i = lo; i <= hi; i++) {
      const x = f.bars.volume(i);
      if (Number.isFinite(x)) v += x;
    }
    return v;
  };
  const x = Math.min(p0.x, p1.x);
  const y = Math.min(p0.y, p1.y);
  const w = Math.abs(p1.x - p0.x);
  const h = Math.abs(p1.y - p0.y);
  const cx = x + w / 2;
  const cy = y + h / 2;
  const out: Prim[] = [];
  const boxColor = d.kind === 'PriceRange' ? dirColor : d.style.color;
  out.push({
    t: 'rect',
    x,
    y,
    w,
    h,
    style: { fill: d.style.fillColor ?? withAlpha(boxColor, 0.14), color: boxColor, width: 0.5 },
  });
  const priceText = priceChangeText(f.text, a0.price, a1.price, f.precision, m);
  const timeText = timeSpanText(f.text, bars, a1.utcMs - a0.utcMs, m.volume ? volume() : null, {
    bars: m.bars,
    duration: m.duration !== false,
    volume: m.volume,
  });
  const tag = (at: { x: number; y: number }, s: string, baseline: 'top' | 'bottom') =>
    text(at, s, {
      color: '#f8fafc',
      background: withAlpha(boxColor, 0.85),
      size: 11,
      align: 'center',
      baseline,
      noHit: true,
    });
  if (d.kind !== 'DateRange') {
    out.push(line({ x: cx, y: p0.y }, { x: cx, y: p1.y }, { color: boxColor, width: 1 }));
    out.push(arrowHead({ x: cx, y: p0.y }, { x: cx, y: p1.y }, 6, { color: boxColor, width: 1 }));
  }
  if (d.kind !== 'PriceRange') {
    out.push(line({ x: p0.x, y: cy }, { x: p1.x, y: cy }, { color: boxColor, width: 1 }));
    out.push(arrowHead({ x: p0.x, y: cy }, { x: p1.x, y: cy }, 6, { color: boxColor, width: 1 }));
  }
  if (d.kind === 'PriceRange')
    out.push(
      rising
        ? tag({ x: cx, y: y - 4 }, priceText, 'bottom')
        : tag({ x: cx, y: y + h + 4 }, priceText, 'top'),
    );
  else if (d.kind === 'DateRange') out.push(tag({ x: cx, y: y + h + 4 }, timeText, 'top'));
  else
    out.push(
      tag({ x: cx, y: y + h + 4 }, [priceText, timeText].filter(Boolean).join(' · '), 'top'),
    );
  return out;
}
