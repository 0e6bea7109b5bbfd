// A plain candle chart of the loaded bars with indicator lines, drawn on a canvas.

import { useEffect, useRef } from 'react';
import type { ColumnarBars } from '../packets/packets';

export interface ChartLine {
  values: ArrayLike<number>;
  color: string;
}

interface Props {
  bars: ColumnarBars;
  live: { time: number; open: number; high: number; low: number; close: number } | null;
  lines: ChartLine[];
  themeKey: string;
}

const VISIBLE = 160;

export function ChartCanvas({ bars, live, lines, themeKey }: Props) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    let frame = requestAnimationFrame(function draw() {
      frame = 0;
      const ratio = window.devicePixelRatio || 1;
      const width = canvas.clientWidth;
      const height = canvas.clientHeight;
      canvas.width = Math.max(1, Math.round(width * ratio));
      canvas.height = Math.max(1, Math.round(height * ratio));
      const ctx = canvas.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);
      const style = getComputedStyle(canvas);
      const up = style.getPropertyValue('--price-up').trim() || '#26a69a';
      const down = style.getPropertyValue('--price-down').trim() || '#ef5350';
      const grid = style.getPropertyValue('--nuvor-border').trim() || 'rgba(148,163,184,.11)';
      const n = bars.count;
      const from = Math.max(0, n - VISIBLE);
      const candle = (i: number) => {
        const isLast = i === n - 1 && live && live.time === bars.timestamps[i];
        return isLast
          ? live
          : { open: bars.opens[i], high: bars.highs[i], low: bars.lows[i], close: bars.closes[i] };
      };
      let lo = Infinity;
      let hi = -Infinity;
      for (let i = from; i < n; i += 1) {
        const c = candle(i)!;
        lo = Math.min(lo, c.low);
        hi = Math.max(hi, c.high);
      }
      if (!(hi > lo)) return;
      const pad = (hi - lo) * 0.08;
      lo -= pad;
      hi += pad;
      const y = (v: number) => height - ((v - lo) / (hi - lo)) * height;
      const slot = width / VISIBLE;
      const x = (i: number) => (i - from + 0.5) * slot;
      ctx.strokeStyle = grid;
      ctx.lineWidth = 1;
      for (let g = 1; g < 6; g += 1) {
        ctx.beginPath();
        ctx.moveTo(0, (height * g) / 6);
        ctx.lineTo(width, (height * g) / 6);
        ctx.stroke();
      }
      for (let i = from; i < n; i += 1) {
        const c = candle(i)!;
        const color = c.close >= c.open ? up : down;
        ctx.strokeStyle = color;
        ctx.fillStyle = color;
        ctx.beginPath();
        ctx.moveTo(x(i), y(c.high));
        ctx.lineTo(x(i), y(c.low));
        ctx.stroke();
        const top = y(Math.max(c.open, c.close));
        const bodyHeight = Math.max(1, Math.abs(y(c.open) - y(c.close)));
        ctx.fillRect(x(i) - slot * 0.35, top, slot * 0.7, bodyHeight);
      }
      for (const line of lines) {
        ctx.strokeStyle = line.color;
        ctx.lineWidth = 1.4;
        ctx.beginPath();
        let open = false;
        for (let i = from; i < Math.min(n, line.values.length); i += 1) {
          const v = line.values[i];
          if (!Number.isFinite(v)) {
            open = false;
            continue;
          }
          if (open) ctx.lineTo(x(i), y(v));
          else ctx.moveTo(x(i), y(v));
          open = true;
        }
        ctx.stroke();
      }
    });
    return () => {
      if (frame) cancelAnimationFrame(frame);
    };
  }, [bars, live, lines, themeKey]);
  return <canvas ref={ref} className="kx-chart-canvas" />;
}
