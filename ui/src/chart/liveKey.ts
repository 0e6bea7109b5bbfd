// What a change of the last bar (a live update) or of the latest quote can change on screen:
// the last bar's candle and volume column, its indicator points, the last-price line and its
// label, and the values labelled on the sub-panes' axes. Positions are held in sixteenths of a
// device pixel (a smaller move changes no pixel that can be seen), texts as drawn. The frame
// draws the data and overlay layers for such a change only when the key differs from the one
// they were last drawn with; the price ranges and the view are checked by the frame itself.
// Where the key cannot stand for what is shown (Heikin-Ashi candles, columns of many bars when
// zoomed far out, the crosshair, the statistics box, a compared symbol based on the last bar)
// it is not exact and the frame draws.

import { subPaneLastValue } from './layerCrosshair';
import { statsBoxShown } from './layerStats';
import type { ChartModel } from './model';
import type { ChartPriceScale } from './scales';
import { compressVolume } from './types';

const same = (a: number, b: number) => a === b || (a !== a && b !== b);

export class LiveKey {
  private readonly nums: number[] = [];
  private readonly texts: string[] = [];
  /** Whether the key stands for everything the last bar and the quote show. */
  exact = false;

  take(m: ChartModel): void {
    const nums = this.nums;
    const texts = this.texts;
    nums.length = 0;
    texts.length = 0;
    const b = m.buffer;
    const n = b.length;
    const { from, to } = m.time.visibleRange();
    const last = n - 1;
    this.exact =
      n > 0 &&
      !m.crosshair.visible &&
      !statsBoxShown(m) &&
      m.candleStyle !== 'HEIKIN_ASHI' &&
      m.time.barSpacing >= 1.5 &&
      !(m.compares.length > 0 && m.firstVisibleIndex(from) === last);
    if (!this.exact) return;
    const r = m.ratio * 16;
    const q = (s: ChartPriceScale, v: number) => Math.round(s.priceToY(v) * r);
    const main = m.mainPane();
    const s = main.scale;
    const shown = last >= from && last <= to;
    nums.push(last, shown ? 1 : 0, m.ratio, main.height);
    if (shown) {
      const o = b.opens[last];
      const c = b.closes[last];
      nums.push(q(s, o), q(s, b.highs[last]), q(s, b.lows[last]), q(s, c), c >= o ? 1 : 0);
      if (m.showVolume) {
        const { peak, knee } = b.volumeScale(from, to);
        const v = b.volumes[last];
        const h = peak > 0 && v > 0 ? compressVolume(v, knee) / compressVolume(peak, knee) : 0;
        nums.push(peak, knee, Math.round(h * main.height * 0.16 * r));
      }
      for (let k = 0; k < m.drawnList.length; k += 1) {
        const ind = m.drawnList[k];
        if (!ind.visible) continue;
        const pane = m.panes.find((p) => p.id === ind.paneId);
        const scale = ind.ownScale ?? pane?.scale;
        for (let j = 0; j < ind.series.length; j += 1) {
          const ser = ind.series[j];
          const v = ser.values[last];
          // Lines and dots are points; columns and markers are held by value.
          nums.push(
            scale && (ser.plot === 'LINE' || ser.plot === 'DOT') && Number.isFinite(v)
              ? q(scale, v)
              : v,
          );
        }
      }
    }
    const price = m.latestQuotePrice ?? b.closes[last];
    nums.push(q(s, price), b.closes[last] >= b.opens[last] ? 1 : 0);
    texts.push(m.formatPrice(main, price));
    for (let k = 1; k < m.panes.length; k += 1) {
      const p = m.panes[k];
      const lv = subPaneLastValue(m, p);
      nums.push(lv ? q(p.scale, lv.value) : NaN);
      texts.push(lv ? m.formatPrice(p, lv.value) : '');
    }
  }

  /** Whether both keys are exact and stand for the same picture. */
  equals(o: LiveKey): boolean {
    if (!this.exact || !o.exact) return false;
    if (this.nums.length !== o.nums.length || this.texts.length !== o.texts.length) return false;
    for (let i = 0; i < this.nums.length; i += 1) if (!same(this.nums[i], o.nums[i])) return false;
    for (let i = 0; i < this.texts.length; i += 1) if (this.texts[i] !== o.texts[i]) return false;
    return true;
  }

  copyFrom(o: LiveKey): void {
    this.exact = o.exact;
    this.nums.length = 0;
    this.texts.length = 0;
    this.nums.push(...o.nums);
    this.texts.push(...o.texts);
  }
}
