// The price-axis "+" of a chart pane: hovering the price axis shows a small button at the
// pointer's height, valued at the price under it (the scale's precision, or four significant
// digits when that rounds to 0); a click opens the plan editor at that price. It is hidden
// without bars or at a price that is not positive.

import { useEffect, useState, type RefObject } from 'react';
import type { ChartEngine } from '../../chart/engine';
import type { ChartPlugin, ChartView } from '../../chart/plugin';
import { OVERLAY } from '../../chart/types';
import { useLocale } from '../../locale/LocaleProvider';
import { plainDecimal } from '../../packets/decimal';
import { usePlans } from './PlanLayer';

/** Reads the chart's view; draws nothing. */
class ViewProbe implements ChartPlugin {
  readonly layer = OVERLAY;
  view: ChartView | null = null;
  attach(view: ChartView): void {
    this.view = view;
  }
  detach(): void {
    this.view = null;
  }
  draw(): void {}
  stateKey(): string {
    return '';
  }
}

/** The price the button offers at plot height `y`, or null where none is offered. */
export function axisPrice(v: ChartView, x: number, y: number): number | null {
  const main = v.panes()[0];
  if (
    v.barCount() === 0 ||
    !main ||
    x < v.plotWidth() ||
    y < main.top ||
    y > main.top + main.height
  )
    return null;
  const raw = v.yToPrice(y);
  let price = v.roundPrice(raw);
  if (price === 0) price = Number(raw.toPrecision(4));
  return Number.isFinite(price) && price > 0 ? price : null;
}

export function PriceAxisPlus({
  engine,
  hostRef,
}: {
  /** The pane's engine once it exists (the pane renders again after making it). */
  engine: ChartEngine | null;
  hostRef: RefObject<HTMLDivElement | null>;
}) {
  const { t } = useLocale();
  const { openEditor } = usePlans();
  const [at, setAt] = useState<{ y: number; price: number } | null>(null);

  useEffect(() => {
    const host = hostRef.current;
    const wrap = host?.parentElement;
    if (!engine || !host || !wrap) return;
    const probe = new ViewProbe();
    engine.addPlugin(probe);
    const move = (e: PointerEvent) => {
      if ((e.target as HTMLElement).closest?.('.kx-axis-plus')) return;
      const rect = host.getBoundingClientRect();
      const y = e.clientY - rect.top;
      const price = probe.view ? axisPrice(probe.view, e.clientX - rect.left, y) : null;
      setAt((cur) =>
        price === null ? null : cur && cur.price === price && cur.y === y ? cur : { y, price },
      );
    };
    const leave = () => setAt(null);
    wrap.addEventListener('pointermove', move);
    wrap.addEventListener('pointerleave', leave);
    return () => {
      wrap.removeEventListener('pointermove', move);
      wrap.removeEventListener('pointerleave', leave);
      engine.removePlugin(probe);
    };
  }, [engine, hostRef]);

  if (!at) return null;
  const title = t('plan.chart.createAt', { price: plainDecimal(at.price) });
  return (
    <button
      type="button"
      className="kx-axis-plus"
      style={{ top: at.y - 9 }}
      title={title}
      aria-label={title}
      data-price={at.price}
      onClick={() => openEditor({ price: at.price })}
    >
      +
    </button>
  );
}
