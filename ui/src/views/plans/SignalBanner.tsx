// The banner of the latest signal at the bottom of the chart stage: the kind, the plan and the
// price, which opens the signal on a chart, and "×", which dismisses it.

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
    <div className="kx-plan-banner" role="status" data-kind={String(item.signal.kind ?? '')}>
      <button type="button" className="kx-plan-banner-open" onClick={onOpen}>
        {bannerText(item, t)}
      </button>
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
