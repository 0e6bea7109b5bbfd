// The candles of the main pane: solid or hollow candles with device-pixel bodies and
// wicks, Heikin-Ashi candles, a close line or an area; zoomed out, one high-low column
// per device column.

import type { ChartModel } from './model';
import { colX, forEachColumn, FramePriceY, type ColumnBatches } from './paint';
import { heikinAshi } from './ranges';
import type { TimeScale } from './scales';
import type { Pane } from './types';

/** The prices of the candles drawn, bar `i` at `i - off`: the bars' own or Heikin-Ashi ones. */
interface Candles {
  o: Float64Array;
  h: Float64Array;
  l: Float64Array;
  c: Float64Array;
  off: number;
}

/** The sizes of a candle in CSS pixels and the paths it is added to. */
interface CandlePaths {
  ratio: number;
  bodyW: number;
  wick: number;
  up: Path2D;
  down: Path2D;
  /** The outlines of hollow up candles, or null when up candles are solid. */
  upOutline: Path2D | null;
}

const priceY = new FramePriceY();

export function drawCandles(
  m: ChartModel,
  ctx: CanvasRenderingContext2D,
  p: Pane,
  from: number,
  to: number,
  cols: ColumnBatches,
): void {
  const b = m.buffer;
  const th = m.theme;
  const sp = m.time.barSpacing;
  const style = m.candleStyle;
  const py = priceY.take(p.scale);
  if (style === 'LINE' || style === 'AREA') {
    const path = new Path2D();
    const [x0, xl] = closeLine(path, m.time, b.closes, from, to, py);
    if (style === 'AREA') {
      const area = new Path2D(path);
      area.lineTo(xl, p.height);
      area.lineTo(x0, p.height);
      area.closePath();
      const g = ctx.createLinearGradient(0, 0, 0, p.height);
      g.addColorStop(0, th.upVolume);
      g.addColorStop(1, 'rgba(38, 166, 154, 0.01)');
      ctx.fillStyle = g;
      ctx.fill(area);
    }
    ctx.strokeStyle = th.up;
    ctx.lineWidth = 1.75;
    ctx.lineJoin = 'round';
    ctx.stroke(path);
    return;
  }
  const ha = style === 'HEIKIN_ASHI' ? heikinAshi(m, from, to) : null;
  const bars: Candles = ha
    ? { o: ha.open, h: ha.high, l: ha.low, c: ha.close, off: from }
    : { o: b.opens, h: b.highs, l: b.lows, c: b.closes, off: 0 };
  const r = m.ratio;
  if (sp < 1.5) {
    const { h: H, l: L, o: O, c: C, off } = bars;
    forEachColumn(m.time, r, from, to, (x, a, z) => {
      let hi = -Infinity;
      let lo = Infinity;
      for (let i = a - off; i <= z - off; i += 1) {
        if (H[i] > hi) hi = H[i];
        if (L[i] < lo) lo = L[i];
      }
      const y0 = py.y(hi);
      const y1 = Math.max(py.y(lo), y0 + 1 / r);
      cols.segs[C[z - off] >= O[a - off] ? 0 : 1].add(colX(x, r), y0, y1);
    });
    cols.stroke(ctx, [th.up, th.down], r);
    return;
  }
  let body = Math.floor(sp * 0.72 * r);
  if (body < 1) body = 1;
  if (body % 2 === 0) body -= 1;
  const bodyW = body / r;
  const out: CandlePaths = {
    ratio: r,
    bodyW,
    wick: 1 / r,
    up: new Path2D(),
    down: new Path2D(),
    upOutline: style === 'HOLLOW' && bodyW >= 3 ? new Path2D() : null,
  };
  addCandles(out, m.time, bars, from, to, py);
  ctx.fillStyle = th.up;
  ctx.fill(out.up);
  ctx.fillStyle = th.down;
  ctx.fill(out.down);
  if (out.upOutline) {
    ctx.strokeStyle = th.up;
    ctx.lineWidth = out.wick;
    ctx.stroke(out.upOutline);
  }
}

/** Adds the close line of bars `from`..`to` to `path`; returns the x of its ends. */
function closeLine(
  path: Path2D,
  time: TimeScale,
  closes: Float64Array,
  from: number,
  to: number,
  py: FramePriceY,
): [number, number] {
  if (from > to) return [0, 0];
  const x0 = time.indexToX(from);
  path.moveTo(x0, py.y(closes[from]));
  for (let i = from + 1; i <= to; i += 1) path.lineTo(time.indexToX(i), py.y(closes[i]));
  return [x0, time.indexToX(to)];
}

/** Adds each bar's wick and body, centred on its device column, to the paths of `out`. */
function addCandles(
  out: CandlePaths,
  time: TimeScale,
  bars: Candles,
  from: number,
  to: number,
  py: FramePriceY,
): void {
  const { ratio: r, bodyW, wick, upOutline } = out;
  const { o: O, h: H, l: L, c: C, off } = bars;
  for (let i = from; i <= to; i += 1) {
    const k = i - off;
    const o = O[k];
    const c = C[k];
    const up = c >= o;
    const xc = (Math.round(time.indexToX(i) * r - 0.5) + 0.5) / r;
    const yH = py.y(H[k]);
    const yL = py.y(L[k]);
    const yO = py.y(o);
    const yC = py.y(c);
    const top = Math.min(yO, yC);
    const bh = Math.max(wick, Math.abs(yO - yC));
    const path = up ? out.up : out.down;
    if (up && upOutline) {
      path.rect(xc - wick / 2, yH, wick, Math.max(0, top - yH));
      path.rect(xc - wick / 2, top + bh, wick, Math.max(0, yL - top - bh));
      upOutline.rect(
        xc - bodyW / 2 + wick / 2,
        top + wick / 2,
        bodyW - wick,
        Math.max(0, bh - wick),
      );
    } else {
      path.rect(xc - wick / 2, yH, wick, Math.max(wick, yL - yH));
      path.rect(xc - bodyW / 2, top, bodyW, bh);
    }
  }
}
