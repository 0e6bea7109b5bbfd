// Frame statistics (the last 120 frames, the four layer times, the feed's tick rate) and
// the performance read-out box drawn from them.

import type { ChartModel } from './model';
import { MONO_FONT } from './theme';

const STAT_FRAMES = 120;

export interface FrameStats {
  frames: number;
  p99: number;
  median: number;
  mean: number;
  fps: number;
  layers: number[];
  ticksPerSec: number;
}

export class FrameClock {
  framesDrawn = 0;
  readonly layerMs = [0, 0, 0, 0];
  private frameTimes = new Float64Array(STAT_FRAMES);
  private frameCount = 0;
  private lastFrameAt = 0;
  private intervals = new Float64Array(STAT_FRAMES);
  private intervalCount = 0;

  /** Records a frame that started at `started` (performance.now()) for the display time `now`. */
  record(started: number, now: number): void {
    const ms = performance.now() - started;
    this.frameTimes[this.frameCount % STAT_FRAMES] = ms;
    this.frameCount += 1;
    this.framesDrawn += 1;
    if (this.lastFrameAt > 0 && now - this.lastFrameAt <= 250) {
      this.intervals[this.intervalCount % STAT_FRAMES] = now - this.lastFrameAt;
      this.intervalCount += 1;
    }
    this.lastFrameAt = now;
  }

  stats(tickTimes: readonly number[]): FrameStats {
    const n = Math.min(STAT_FRAMES, this.frameCount);
    const times = Array.from(this.frameTimes.subarray(0, n)).sort((a, b) => a - b);
    const p99 = n ? times[Math.min(n - 1, Math.ceil(n * 0.99) - 1)] : 0;
    const mean = n ? times.reduce((a, b) => a + b, 0) / n : 0;
    const k = Math.min(STAT_FRAMES, this.intervalCount);
    const iv = k ? Array.from(this.intervals.subarray(0, k)).reduce((a, b) => a + b, 0) / k : 0;
    const now = performance.now();
    const recent = tickTimes.filter((t) => now - t <= 500);
    const quiet = tickTimes.length === 0 || now - tickTimes[tickTimes.length - 1] > 1500;
    return {
      frames: this.framesDrawn,
      p99,
      median: n ? times[n >> 1] : 0,
      mean,
      fps: iv > 0 ? Math.min(240, 1000 / iv) : 0,
      layers: [...this.layerMs],
      ticksPerSec: quiet ? 0 : recent.length * 2,
    };
  }

  reset(): void {
    this.frameCount = 0;
    this.intervalCount = 0;
    this.framesDrawn = 0;
    this.lastFrameAt = 0;
  }
}

/** Whether the read-out box is shown (when enabled, on a plot of at least 380 × 160 px). */
export function statsBoxShown(m: ChartModel): boolean {
  return m.showStats && m.plotWidth >= 380 && m.plotHeight >= 160;
}

export function drawStats(m: ChartModel, ctx: CanvasRenderingContext2D, s: FrameStats): void {
  const th = m.theme;
  const ms = (v: number) => v.toFixed(2);
  const lines = [
    m.text.t('canvas.statsFrames', { fps: s.fps.toFixed(0), mean: ms(s.mean), p99: ms(s.p99) }),
    m.text.t('canvas.statsLayers', {
      grid: ms(s.layers[0]),
      data: ms(s.layers[1]),
      draw: ms(s.layers[2]),
      overlay: ms(s.layers[3]),
    }),
    m.text.t('canvas.statsBars', {
      shown: Math.round(m.time.barsInView()),
      total: m.buffer.length,
      ticks: s.ticksPerSec,
    }),
  ];
  ctx.font = `10px ${MONO_FONT}`;
  ctx.fillStyle = th.boxBackground;
  ctx.strokeStyle = th.boxBorder;
  ctx.fillRect(8, 8, 300, 48);
  ctx.strokeRect(8.5, 8.5, 300, 48);
  ctx.textAlign = 'left';
  lines.forEach((l, i) => {
    ctx.fillStyle = i === 0 && s.p99 > 8 ? th.down : th.text;
    ctx.fillText(l, 14, 18 + i * 14);
  });
}
