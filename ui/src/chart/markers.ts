// Trade markers as a plug-in of the drawings layer: a triangle at the bar of each marker's time,
// its tip at the price (pointing up from below, or down from above), with its label beyond it.
// The local bridge's markers and a plan's signals are drawn by one each.

import type { ChartPlugin, ChartView } from './plugin';
import { SANS_FONT } from './theme';
import { DRAWINGS, type BridgeMarker } from './types';

export interface ChartMarker {
  time: number;
  price: number;
  label: string;
  up: boolean;
  /** The theme's rising or falling colour (by `up`) when absent. */
  color?: string;
  /** Drawn larger and ringed in the magnet colour (a focused signal). */
  emphasis?: boolean;
}

/** The local bridge's markers as drawn: a short side points down, the bridge's colour kept. */
export function bridgeChartMarkers(markers: readonly BridgeMarker[]): ChartMarker[] {
  return markers.map((m) => ({
    time: m.time,
    price: m.price,
    label: m.label,
    up: (m.side ?? '').toUpperCase() !== 'SHORT',
    ...(m.color ? { color: m.color } : {}),
  }));
}

export class MarkersPlugin implements ChartPlugin {
  readonly layer = DRAWINGS;
  private view: ChartView | null = null;
  private markers: readonly ChartMarker[] = [];
  private revision = 0;

  attach(view: ChartView): void {
    this.view = view;
  }

  detach(): void {
    this.view = null;
  }

  set(markers: readonly ChartMarker[]): void {
    if (markers.length === 0 && this.markers.length === 0) return;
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
      const dir = m.up ? 1 : -1;
      const k = m.emphasis ? 1.5 : 1;
      const y = v.priceToY(m.price);
      const tip = y + dir * 4;
      const base = tip + dir * 6.5 * k;
      ctx.fillStyle = m.color ?? (m.up ? th.up : th.down);
      ctx.beginPath();
      ctx.moveTo(x, tip);
      ctx.lineTo(x - 4.5 * k, base);
      ctx.lineTo(x + 4.5 * k, base);
      ctx.closePath();
      ctx.fill();
      if (m.emphasis) {
        ctx.strokeStyle = th.magnet;
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.arc(x, y, 7, 0, Math.PI * 2);
        ctx.stroke();
      }
      if (m.label) ctx.fillText(m.label, x, base + dir * 8);
    }
  }
}
