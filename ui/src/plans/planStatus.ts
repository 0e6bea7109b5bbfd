// What the Trade Desk says of a plan and a signal: the card's status (first match wins), the
// signal kind's label, the session filter's label, the one-line rule digest and the account pill.

import type { PlanView } from '../core/types';
import type { Locale, Translate } from '../locale/locale';
import { symbolCode } from '../market/vocabulary';
import { conditionText, type TextOptions } from './conditionText';
import { fixed, trimmed } from './numbers';
import type { TradePlan } from './planTypes';

export type StatusTone = 'warn' | 'paused' | 'done' | 'managing' | 'live';

export interface CardStatus {
  /** Dictionary key of the label; "plan.status.open" takes {qty}. */
  key: string;
  tone: StatusTone;
  qty?: string;
}

/** The card's status. A disabled plan reads "Paused" even when it has completed. */
export function cardStatus(view: PlanView): CardStatus {
  const feed = view.feedStatus;
  const stage = view.state?.stage;
  if (feed === 'REVIEW_PRICE_BASIS') return { key: 'plan.status.review', tone: 'warn' };
  if (feed === 'UNSUPPORTED_REFERENCE') return { key: 'plan.status.invalidRef', tone: 'warn' };
  if (!view.plan.enabled) return { key: 'plan.status.paused', tone: 'paused' };
  if (stage === 'COMPLETED') return { key: 'plan.status.done', tone: 'done' };
  if (feed === 'STALE') return { key: 'plan.status.stale', tone: 'warn' };
  if (feed === 'CLOSED') return { key: 'plan.status.closed', tone: 'paused' };
  if ((view.missingDrawings ?? []).length > 0)
    return { key: 'plan.status.noDrawing', tone: 'warn' };
  if (feed !== null && feed !== 'LIVE' && feed !== 'CONNECTING')
    return { key: 'plan.status.waiting', tone: 'paused' };
  if (feed !== 'LIVE') return { key: 'plan.status.connecting', tone: 'paused' };
  if (stage === 'MANAGING') {
    const open = typeof view.state.openQty === 'number' ? view.state.openQty : 0;
    return open > 0
      ? { key: 'plan.status.open', tone: 'managing', qty: trimmed(open, 4) }
      : { key: 'plan.status.managing', tone: 'managing' };
  }
  return { key: 'plan.status.armed', tone: 'live' };
}

/** Dictionary key of a signal kind's label; entries by side. */
export function signalKindKey(kind: unknown, side: unknown): string {
  switch (kind) {
    case 'EXIT_INDETERMINATE':
      return 'plan.kind.indeterminate';
    case 'STOP_LOSS':
      return 'plan.kind.stopLoss';
    case 'TAKE_PROFIT':
      return 'plan.kind.takeProfit';
    case 'SCALE_IN':
      return 'plan.kind.scaleIn';
    default:
      return side === 'SHORT' ? 'plan.kind.shortEntry' : 'plan.kind.longEntry';
  }
}

/** Dictionary key of a session filter: absent means every session of the source. */
export function sessionLabelKey(session: string | null | undefined): string {
  switch (session) {
    case 'REGULAR':
      return 'plan.session.regular';
    case 'PRE':
      return 'plan.session.pre';
    case 'POST':
      return 'plan.session.post';
    default:
      return 'plan.session.all';
  }
}

const ZH_UNITS: Record<string, string> = {
  s: '秒',
  m: '分钟',
  h: '小时',
  d: '日',
  w: '周',
  M: '月',
};

/** A timeframe as the digest shows it: "5m" in English, "5分钟" in Chinese. */
export function timeframeText(timeframe: string, lang: Locale): string {
  const m = /^(\d+)([smhdwM])$/.exec(timeframe);
  if (lang !== 'zh' || !m) return timeframe;
  return `${m[1]}${ZH_UNITS[m[2]]}`;
}

/** The plan's rule digest, one line joined by " · ". */
export function ruleDigest(
  plan: TradePlan,
  lang: Locale,
  t: Translate,
  opts: TextOptions = {},
): string {
  const parts = [
    symbolCode(plan.scope.symbol),
    timeframeText(plan.scope.timeframe, lang),
    t(sessionLabelKey(plan.scope.session)),
    t('plan.digest.initial', { qty: trimmed(plan.initialQty, 4) }),
  ];
  if (plan.scaleIns.length > 0) parts.push(t('plan.digest.scaleIns', { n: plan.scaleIns.length }));
  if (plan.takeProfits.length > 0) parts.push(t('plan.digest.tps', { n: plan.takeProfits.length }));
  parts.push(conditionText(plan.logic, lang, opts));
  const repeat = plan.triggerPolicy.repeat;
  parts.push(
    repeat === 'COOLDOWN_SECONDS'
      ? t('plan.digest.cooldown', { sec: plan.triggerPolicy.cooldownSec ?? 300 })
      : repeat === 'ONCE_PER_BAR'
        ? t('plan.repeat.oncePerBar')
        : t('plan.repeat.once'),
  );
  return parts.join(' · ');
}

/** The account pill: equity in thousands with "k" (one decimal unless whole), and the currency. */
export function equityPill(equity: number, currency: string): string {
  if (!Number.isFinite(equity)) return currency;
  if (Math.abs(equity) < 1000) return `${trimmed(equity, 2)} ${currency}`;
  const k = equity / 1000;
  const text = Number.isInteger(k) ? String(k) : fixed(k, 1);
  return `${text}k ${currency}`;
}
