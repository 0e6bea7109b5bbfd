// What each layer holds, composed from the painters: the data layer (volume, candles,
// indicator series and compared symbols per pane, then the axes), the drawings layer (its
// plug-ins) and the overlay (last values, its plug-ins, the crosshair, the read-out box).

import type { CanvasStack } from './canvasStack';
import { drawAxes } from './layerAxes';
import { drawCandles } from './layerCandles';
import { drawCompares, type CompareLabel } from './layerCompares';
import { drawCrosshair, drawLastValues } from './layerCrosshair';
import { drawIndicators } from './layerIndicators';
import { drawStats, statsBoxShown, type FrameStats } from './layerStats';
import { drawVolume } from './layerVolume';
import type { ChartModel } from './model';
import type { ColumnBatches } from './paint';
import type { ChartPlugin } from './plugin';
import { DRAWINGS, OVERLAY } from './types';

export function renderData(m: ChartModel, stack: CanvasStack, cols: ColumnBatches): void {
  const ctx = stack.begin(1);
  let compareLabels: CompareLabel[] = [];
  if (m.buffer.length > 0) {
    const { from, to } = m.time.visibleRange();
    for (let k = 0; k < m.panes.length; k += 1) {
      const p = m.panes[k];
      if (p.height <= 0 || (p.collapsed && p.id !== 'main')) continue;
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, p.top, m.plotWidth, p.height);
      ctx.clip();
      ctx.translate(0, p.top);
      if (p.id === 'main') {
        if (m.showVolume) drawVolume(m, ctx, p, from, to, cols);
        drawCandles(m, ctx, p, from, to, cols);
      }
      drawIndicators(m, ctx, cols, p, from, to);
      if (p.id === 'main' && m.compares.length) compareLabels = drawCompares(m, ctx, p, from, to);
      ctx.restore();
    }
  }
  drawAxes(m, ctx, compareLabels);
}

function drawPlugins(
  ctx: CanvasRenderingContext2D,
  plugins: readonly ChartPlugin[],
  layer: number,
): void {
  for (let k = 0; k < plugins.length; k += 1) {
    const p = plugins[k];
    if (p.layer !== layer) continue;
    ctx.save();
    p.draw(ctx);
    ctx.restore();
  }
}

/**
 * The drawings layer, `drawn` when a plug-in draws on it. Its own canvas is left alone while
 * it is blank and nothing is to be drawn on it. Returns whether the layer was drawn.
 */
export function renderDrawings(
  m: ChartModel,
  stack: CanvasStack,
  plugins: readonly ChartPlugin[],
  drawn: boolean,
): boolean {
  if (!drawn) {
    stack.clear(2);
    return false;
  }
  const ctx = stack.begin(2);
  const main = m.mainPane();
  if (main.height > 0 && m.buffer.length > 0) drawPlugins(ctx, plugins, DRAWINGS);
  return true;
}

export function renderOverlay(
  m: ChartModel,
  stack: CanvasStack,
  plugins: readonly ChartPlugin[],
  stats: () => FrameStats,
): void {
  const ctx = stack.begin(3);
  drawLastValues(m, ctx);
  drawPlugins(ctx, plugins, OVERLAY);
  drawCrosshair(m, ctx);
  if (statsBoxShown(m)) drawStats(m, ctx, stats());
}
