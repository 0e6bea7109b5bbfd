// The local bridge's trade markers as a plug-in of the drawings layer: a triangle at the
// bar of each marker's time (pointing down for a short, up otherwise) with its label.

import type { ChartPlugin, ChartView } from './plugin';
import { SANS_FONT } from './theme';
import { DRAWINGS, type BridgeMarker } from './types';

export class BridgeMarkersPlugin implements ChartPlugin {
  readonly layer = DRAWINGS;
  private view: ChartView | null = null;
  private markers: BridgeMarker[] = [];
  private revision = 0;

  attach(view: ChartView): void {
    this.view = view;
  }

  detach(): void {
    this.view = null;
  }

  set(markers: BridgeMarker[]): void {
    this.markers = markers;
    this.revision += 1;
    this.view?.invalidate(DRAWINGS);
  }

  stateKey(): string {
    return this.markers.length ? String(this.revision) : '';
  }

  draw(ctx: CanvasRenderingContext2D): void {
    const v = this.view;
    const main = v?.panes()[0];
    if (!v || !main || this.markers.length === 0) return;
    const pw = v.plotWidth();
    const th = v.theme();
    ctx.beginPath();
    ctx.rect(0, main.top, pw, main.height);
    ctx.clip();
    ctx.font = `bold 10px ${SANS_FONT}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const m of this.markers) {
      const i = v.barAt(m.time);
      if (i < 0) continue;
      const x = v.indexToX(i);
      if (x < 0 || x > pw) continue;
      const sell = (m.side ?? '').toUpperCase() === 'SHORT';
      const y = v.priceToY(m.price);
      const tip = y + (sell ? -4 : 4);
      const base = tip + (sell ? -6.5 : 6.5);
      ctx.fillStyle = sell ? th.down : th.up;
      ctx.beginPath();
      ctx.moveTo(x, tip);
      ctx.lineTo(x - 4.5, base);
      ctx.lineTo(x + 4.5, base);
      ctx.closePath();
      ctx.fill();
      if (m.label) ctx.fillText(m.label, x, base + (sell ? -8 : 8));
    }
  }
}
