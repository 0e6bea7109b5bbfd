// The banner at the bottom of the chart stage: the latest signal's kind, plan and price, which
// opens the signal on a chart, or the open plan view's signal count; "×" dismisses it.

import type { ReactNode } from 'react';
import type { PlanSignalItem } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { plainDecimal } from '../../packets/decimal';
import { finite } from '../../plans/numbers';
import { signalKindKey } from '../../plans/planStatus';

/** "Long entry · Breakout · 101.5 ↗" */
export function bannerText(item: PlanSignalItem, t: (key: string) => string): string {
  const s = item.signal;
  const price = finite(s.price);
  return `${t(signalKindKey(s.kind, s.side))} · ${String(s.name ?? '')} · ${price === null ? '—' : plainDecimal(price)} ↗`;
}

export function SignalBanner({
  item,
  onOpen,
  onDismiss,
}: {
  item: PlanSignalItem;
  onOpen: () => void;
  onDismiss: () => void;
}) {
  const { t } = useLocale();
  return (
    <BannerFrame kind={String(item.signal.kind ?? '')} onDismiss={onDismiss}>
      <button type="button" className="kx-plan-banner-open" onClick={onOpen}>
        {bannerText(item, t)}
      </button>
    </BannerFrame>
  );
}

/** With a plan view alone: "Chart signals · 3". */
export function ChartSignalsBanner({ count, onDismiss }: { count: number; onDismiss: () => void }) {
  const { t } = useLocale();
  return (
    <BannerFrame kind="CHART" onDismiss={onDismiss}>
      <span className="kx-plan-banner-count">{t('plan.banner.chartSignals', { n: count })}</span>
    </BannerFrame>
  );
}

function BannerFrame({
  kind,
  onDismiss,
  children,
}: {
  kind: string;
  onDismiss: () => void;
  children: ReactNode;
}) {
  const { t } = useLocale();
  return (
    <div className="kx-plan-banner" role="status" data-kind={kind}>
      {children}
      <button
        type="button"
        className="kx-icon-btn"
        aria-label={t('plan.banner.dismiss')}
        title={t('plan.banner.dismiss')}
        onClick={onDismiss}
      >
        ×
      </button>
    </div>
  );
}
