// The structure overlays of a pane (fair-value gaps and smart-money structure) as a plug-in of
// the drawings layer. It computes them from the chart's own bars whenever the bars or the
// overlays change and an overlay is visible, and draws the zones, breaks and swing labels of
// the bars in view.

import type { ChartPlugin, ChartView } from './plugin';
import {
  BREAK_BULL,
  BREAK_CHOCH,
  SWING_LABELS,
  computeFvg,
  computeSmc,
  type FvgMitigation,
  type FvgZone,
  type SmcResult,
  type StructureBars,
} from './structure';
import { flagParam, numberParam } from '../packets/indicatorIdentity';
import { lowerBound } from './replay';
import { SANS_FONT } from './theme';
import { DRAWINGS } from './types';

/** One FVG or SMC instance of the pane, its parameters as the pane holds them. */
export interface StructureOverlay {
  instanceId: string;
  kind: 'FVG' | 'SMC';
  params: Record<string, unknown>;
  visible: boolean;
  showLabels: boolean;
  /** The "bull" and "bear" output colours; null takes the theme's up and down. */
  bull: string | null;
  bear: string | null;
}

interface Computed {
  overlay: StructureOverlay;
  fvg: FvgZone[] | null;
  smc: SmcResult | null;
  midline: boolean;
  structure: boolean;
  blocks: boolean;
  swings: boolean;
}

type Params = Record<string, unknown>;
const num = (p: Params, key: string, d: number, lo: number, hi: number) =>
  Math.min(hi, Math.max(lo, numberParam(p, key, d)));
const flag = (p: Params, key: string, d: boolean) => flagParam(p, key, d);
const pick = <T extends string>(v: unknown, choices: readonly T[], d: T): T => {
  const s = typeof v === 'string' ? v.trim().toLowerCase() : '';
  return (choices as readonly string[]).includes(s) ? (s as T) : d;
};

/**
 * Computes one overlay over the bars with its parameters (their defaults and clamps); SMC writes
 * into the columns of `spent`, the overlay's previous structure, which nothing reads any more.
 */
export function computeOverlay(
  o: StructureOverlay,
  bars: StructureBars,
  spent?: SmcResult | null,
): Computed {
  const p = o.params;
  if (o.kind === 'FVG')
    return {
      overlay: o,
      fvg: computeFvg(bars, {
        minGapPct: num(p, 'minGapPct', 0, 0, 10),
        mitigation: pick<FvgMitigation>(p.mitigation, ['fill', 'close', 'touch'], 'fill'),
        showMitigated: flag(p, 'showMitigated', false),
        maxZones: Math.round(num(p, 'maxZones', 12, 1, 100)),
      }),
      smc: null,
      midline: flag(p, 'showMidline', true),
      structure: false,
      blocks: false,
      swings: false,
    };
  const blocks = flag(p, 'showOrderBlocks', true);
  return {
    overlay: o,
    fvg: null,
    smc: computeSmc(
      bars,
      {
        swingLength: Math.round(num(p, 'swingLength', 5, 2, 50)),
        orderBlocks: blocks,
        obMitigation: pick(p.obMitigation, ['wick', 'close'] as const, 'wick'),
        maxOrderBlocks: Math.round(num(p, 'maxOrderBlocks', 6, 1, 30)),
      },
      spent,
    ),
    midline: false,
    structure: flag(p, 'showStructure', true),
    blocks,
    swings: flag(p, 'showSwings', true),
  };
}

export class StructureOverlayPlugin implements ChartPlugin {
  readonly layer = DRAWINGS;
  private view: ChartView | null = null;
  private overlays: StructureOverlay[] = [];
  private computed: Computed[] = [];
  private barsRevision = -1;
  private revision = 0;
  private dirty = true;

  constructor(private readonly bars: () => StructureBars & { revision: number }) {}

  attach(view: ChartView): void {
    this.view = view;
  }

  detach(): void {
    this.view = null;
  }

  set(overlays: StructureOverlay[]): void {
    this.overlays = overlays;
    this.dirty = true;
    this.view?.invalidate(DRAWINGS);
  }

  /** The overlays as last computed (the tests read them). */
  results(): readonly Computed[] {
    this.refresh();
    return this.computed;
  }

  private refresh(): void {
    const b = this.bars();
    if (!this.dirty && b.revision === this.barsRevision) return;
    this.dirty = false;
    this.barsRevision = b.revision;
    // Each SMC overlay's previous structure lends its columns to the new one.
    const spent = new Map<string, SmcResult>();
    for (const c of this.computed) if (c.smc) spent.set(c.overlay.instanceId, c.smc);
    this.computed = this.overlays
      .filter((o) => o.visible)
      .map((o) => {
        const previous = spent.get(o.instanceId);
        spent.delete(o.instanceId);
        return computeOverlay(o, b, previous);
      });
    this.revision += 1;
  }

  stateKey(): string {
    if (!this.overlays.some((o) => o.visible)) return '';
    this.refresh();
    return `structure:${this.revision}`;
  }

  draw(ctx: CanvasRenderingContext2D): void {
    const v = this.view;
    const main = v?.panes()[0];
    if (!v || !main || this.computed.length === 0) return;
    const th = v.theme();
    const pw = v.plotWidth();
    const from = Math.max(0, Math.floor(v.xToIndex(0)) - 1);
    ctx.beginPath();
    ctx.rect(0, main.top, pw, main.height);
    ctx.clip();
    ctx.font = `bold 9px ${SANS_FONT}`;
    ctx.textBaseline = 'middle';
    for (const c of this.computed) {
      const up = c.overlay.bull ?? th.up;
      const down = c.overlay.bear ?? th.down;
      const labels = c.overlay.showLabels;
      for (const z of c.fvg ?? []) {
        if (z.end >= 0 && z.end < from) continue;
        const mitigated = z.end >= 0;
        const x1 = z.end >= 0 ? v.indexToX(z.end) : pw;
        zone(ctx, v, z.bull ? up : down, v.indexToX(z.start), x1, z.top, z.bottom, {
          fill: mitigated ? 0.055 : 0.14,
          border: mitigated ? 0.24 : 0.45,
          dashed: mitigated,
          midline: c.midline,
          label: labels ? 'FVG' : null,
        });
      }
      const smc = c.smc;
      if (!smc) continue;
      if (c.blocks)
        for (const b of smc.blocks)
          zone(ctx, v, b.bull ? up : down, v.indexToX(b.index), pw, b.top, b.bottom, {
            fill: 0.16,
            border: 0.58,
            dashed: false,
            midline: false,
            label: labels ? 'OB' : null,
          });
      const k = smc.columns;
      if (c.structure)
        for (let b = lowerBound(k.breakTo, k.breakCount, from); b < k.breakCount; b += 1) {
          const bull = (k.breakKind[b] & BREAK_BULL) !== 0;
          const choch = (k.breakKind[b] & BREAK_CHOCH) !== 0;
          const x0 = v.indexToX(k.breakFrom[b]);
          const x1 = v.indexToX(k.breakTo[b]);
          const y = v.priceToY(k.breakPrice[b]);
          ctx.strokeStyle = bull ? up : down;
          ctx.lineWidth = choch ? 1.6 : 1;
          ctx.setLineDash(choch ? [] : [4, 3]);
          ctx.beginPath();
          ctx.moveTo(x0, y);
          ctx.lineTo(x1, y);
          ctx.stroke();
          ctx.setLineDash([]);
          if (labels) {
            ctx.fillStyle = bull ? up : down;
            ctx.textAlign = 'center';
            ctx.fillText(choch ? 'CHoCH' : 'BOS', (x0 + x1) / 2, y + (bull ? -7 : 7));
          }
        }
      if (c.swings) {
        ctx.textAlign = 'center';
        for (let s = lowerBound(k.swingBar, k.swingCount, from); s < k.swingCount; s += 1) {
          const x = v.indexToX(k.swingBar[s]);
          if (x > pw) break;
          const label = k.swingLabel[s];
          ctx.fillStyle = th.muted;
          ctx.fillText(SWING_LABELS[label], x, v.priceToY(k.swingPrice[s]) + (label < 3 ? -9 : 9));
        }
      }
    }
  }
}

function zone(
  ctx: CanvasRenderingContext2D,
  v: ChartView,
  color: string,
  x0: number,
  x1: number,
  top: number,
  bottom: number,
  o: { fill: number; border: number; dashed: boolean; midline: boolean; label: string | null },
): void {
  const yTop = v.priceToY(top);
  const yBottom = v.priceToY(bottom);
  const y = Math.min(yTop, yBottom);
  const h = Math.max(1, Math.abs(yBottom - yTop));
  const w = Math.max(1, x1 - x0);
  ctx.fillStyle = color;
  ctx.strokeStyle = color;
  ctx.globalAlpha = o.fill;
  ctx.fillRect(x0, y, w, h);
  ctx.globalAlpha = o.border;
  ctx.lineWidth = 1;
  ctx.setLineDash(o.dashed ? [3, 3] : []);
  ctx.strokeRect(x0 + 0.5, y + 0.5, w - 1, h - 1);
  if (o.midline) {
    ctx.setLineDash([2, 3]);
    ctx.beginPath();
    ctx.moveTo(x0, y + h / 2);
    ctx.lineTo(x0 + w, y + h / 2);
    ctx.stroke();
  }
  ctx.setLineDash([]);
  ctx.globalAlpha = 1;
  if (o.label && h >= 9) {
    ctx.fillStyle = color;
    ctx.textAlign = 'left';
    ctx.fillText(o.label, x0 + 3, y + h / 2);
  }
}
