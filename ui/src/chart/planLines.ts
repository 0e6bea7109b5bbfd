// Plan levels across the main plot (a trade plan's entry, stop and targets) as a plug-in of
// the drawings layer: a click on a line calls back, a drag of 3 px or more moves a
// draggable level to a price rounded to the scale's precision.

import { drawLabel, snap } from './paint';
import { MONO_FONT } from './theme';
import { nearestLevel, planLineReach } from './geometry';
import type { ChartPlugin, ChartView, Gesture } from './plugin';
import { DRAWINGS, type PlanLine, type PlanLineHandlers } from './types';

interface PlanDrag {
  line: PlanLine;
  moved: boolean;
  price: number;
  startY: number;
}

export class PlanLinesPlugin implements ChartPlugin {
  readonly layer = DRAWINGS;
  private view: ChartView | null = null;
  private lines: PlanLine[] = [];
  private handlers: PlanLineHandlers = {};
  private revision = 0;
  private dragging: PlanDrag | null = null;

  attach(view: ChartView): void {
    this.view = view;
  }

  detach(): void {
    this.view = null;
  }

  set(lines: PlanLine[], handlers: PlanLineHandlers): void {
    this.lines = lines.filter((l) => Number.isFinite(l.price));
    this.handlers = handlers;
    this.revision += 1;
    this.view?.invalidate(DRAWINGS);
  }

  stateKey(): string {
    if (this.lines.length === 0) return '';
    const d = this.dragging;
    return `${this.revision}|${d ? `${d.line.id}|${d.moved}|${d.price}` : ''}`;
  }

  draw(ctx: CanvasRenderingContext2D): void {
    const v = this.view;
    const main = v?.panes()[0];
    if (!v || !main || this.lines.length === 0) return;
    const pw = v.plotWidth();
    const d = this.dragging;
    ctx.beginPath();
    ctx.rect(0, main.top, ctx.canvas.width, main.height);
    ctx.clip();
    for (const line of this.lines) {
      const held = d?.line.id === line.id;
      const price = held && d.moved ? d.price : line.price;
      const y = snap(v.priceToY(price), v.pixelRatio());
      ctx.strokeStyle = line.color;
      ctx.lineWidth = held ? 2 : 1;
      ctx.setLineDash(line.dashed ? [6, 4] : []);
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(pw, y);
      ctx.stroke();
      ctx.setLineDash([]);
      // The price on the axis; the name inside the plot, ending at the axis, so that it shows
      // whole however narrow the axis is.
      drawLabel(ctx, v.formatPrice(price), pw + 1, y, line.color, '#ffffff', 'left');
      if (line.label) {
        ctx.font = `11px ${MONO_FONT}`;
        const w = ctx.measureText(line.label).width + 12;
        drawLabel(ctx, line.label, Math.max(0, pw - w - 2), y, line.color, '#ffffff', 'left');
      }
    }
  }

  /** The line under a plot point: within 7 px, or 10 px in the rightmost 210 px. */
  private lineAt(x: number, y: number): PlanLine | null {
    const v = this.view;
    const main = v?.panes()[0];
    if (!v || !main || y < main.top || y >= main.top + main.height) return null;
    const ys = this.lines.map((l) => v.priceToY(l.price));
    const i = nearestLevel(ys, y, planLineReach(x, v.plotWidth()));
    return i >= 0 ? this.lines[i] : null;
  }

  pointerDown(x: number, y: number): Gesture | null {
    const line = this.lineAt(x, y);
    const v = this.view;
    if (!line || !v) return null;
    const drag: PlanDrag = { line, moved: false, price: line.price, startY: y };
    this.dragging = drag;
    return {
      move: (_x, my) => {
        if (!line.draggable || (!drag.moved && Math.abs(my - drag.startY) < 3)) return;
        drag.moved = true;
        drag.price = v.roundPrice(v.yToPrice(my));
        v.invalidate(DRAWINGS);
      },
      end: (_x, _y, _e, cancelled) => {
        this.dragging = null;
        v.invalidate(DRAWINGS);
        if (cancelled) return;
        if (drag.moved) this.handlers.drag?.(line, drag.price);
        else this.handlers.click?.(line);
      },
      editing: () => drag.moved,
    };
  }
}
