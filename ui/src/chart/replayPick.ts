// Bar replay's start pick as a plug-in of the overlay: while picking, the plot right of
// the crosshair is shaded and a click (moving less than 3 px) picks the bar under it
// instead of panning.

import type { ChartPlugin, ChartView, Gesture } from './plugin';
import { OVERLAY } from './types';

export class ReplayPickPlugin implements ChartPlugin {
  readonly layer = OVERLAY;
  private view: ChartView | null = null;
  on = false;

  constructor(private readonly picked: (time: number) => void) {}

  attach(view: ChartView): void {
    this.view = view;
  }

  detach(): void {
    this.view = null;
  }

  setOn(on: boolean): void {
    this.on = on;
    this.view?.invalidate(OVERLAY);
  }

  stateKey(): string {
    return this.on ? 'pick' : '';
  }

  draw(ctx: CanvasRenderingContext2D): void {
    const v = this.view;
    const c = v?.crosshair();
    if (!v || !c || !this.on || !c.visible || c.remote || v.barCount() === 0) return;
    ctx.fillStyle = v.theme().refBand;
    ctx.fillRect(c.x, 0, Math.max(0, v.plotWidth() - c.x), v.plotHeight());
  }

  pointerDown(x: number): Gesture | null {
    const v = this.view;
    if (!this.on || !v) return null;
    return {
      move: () => {},
      end: (endX, _y, _e, cancelled) => {
        const n = v.barCount();
        if (cancelled || n === 0 || Math.abs(endX - x) >= 3) return;
        const i = Math.max(0, Math.min(n - 1, Math.round(v.xToIndex(endX))));
        this.picked(v.barTime(i));
      },
    };
  }
}
