// The AI-review export: journal entries as one structured JSON document ("nuvor.ai-review.v1",
// screenshots left out), the coach prompt around it, the export filters and the file names.

import type { Locale } from '../locale/locale';
import { symbolCode } from '../market/vocabulary';
import { conditionText } from './conditionText';
import { conditionPrice, riskPreview } from './riskPreview';
import { roundTo } from './numbers';
import { journalFigures, snapshotPlan, type JournalRecord } from './journal';
import { valueOf } from './planTypes';

export type ExportRange =
  'LAST_7_DAYS' | 'LAST_30_DAYS' | 'LAST_90_DAYS' | 'ALL_TIME' | 'SINGLE_TRADE';
export type ExportStatus = 'ALL' | 'CLOSED' | 'OPEN';

export interface ExportFilter {
  range: ExportRange;
  status: ExportStatus;
  /** "ALL" or one symbol id. */
  symbol: string;
}

export interface ExportAccount {
  currency: string;
  equity: number;
  maxRiskPct: number;
}

const RANGE_DAYS: Partial<Record<ExportRange, number>> = {
  LAST_7_DAYS: 7,
  LAST_30_DAYS: 30,
  LAST_90_DAYS: 90,
};

/** The entries a filter selects, by opening time against `nowMs`. */
export function filterEntries(
  entries: readonly JournalRecord[],
  f: ExportFilter,
  nowMs: number,
): JournalRecord[] {
  const days = RANGE_DAYS[f.range];
  const from = days === undefined ? -Infinity : nowMs - days * 86_400_000;
  return entries.filter(
    (e) =>
      e.openedAtMs >= from &&
      (f.status === 'ALL' || (f.status === 'OPEN') === (e.outcome === 'OPEN')) &&
      (f.symbol === 'ALL' || e.symbol === f.symbol),
  );
}

const iso = (ms: number | null): string | null => (ms === null ? null : new Date(ms).toISOString());

function planSection(e: JournalRecord, lang: Locale): Record<string, unknown> {
  const plan = snapshotPlan(e);
  if (!plan) {
    return {
      name: e.planName,
      thesis: e.thesis,
      accountSize: e.accountSize,
      currency: e.currency,
      plannedSl: e.plannedSl,
      plannedTp: e.plannedTp,
    };
  }
  const market = { lastPrice: e.entryPrice };
  const preview = riskPreview(plan, market);
  const entries: Record<string, unknown>[] = [
    {
      id: 'E1',
      role: 'ENTRY',
      trigger: conditionText(plan.logic, lang),
      price: conditionPrice(plan.logic, plan.entryEstimatedPrice, { lastPrice: null }).price,
      qty: plan.initialQty,
    },
  ];
  plan.scaleIns.forEach((s, i) => {
    entries.push({
      id: s.id,
      role: 'SCALE_IN',
      label: s.label || `Add #${i + 1}`,
      trigger: conditionText(s.condition, lang),
      price: conditionPrice(s.condition, s.estimatedPrice, { lastPrice: null }).price,
      qty: s.qty,
    });
  });
  return {
    name: plan.name,
    thesis: plan.thesis ?? e.thesis,
    accountSize: e.accountSize ?? plan.account?.equity ?? null,
    currency: plan.account?.currency ?? e.currency,
    entries,
    stopLoss: { price: valueOf(plan.stopLoss) ?? e.plannedSl },
    takeProfits: plan.takeProfits.map((t) => ({
      id: t.id,
      label: t.label || t.id,
      price: valueOf(t.level),
      sizeMode: t.sizeMode,
      sizeValue: t.sizeValue,
    })),
    preTradeMetrics: {
      fullPositionAvgPrice: preview.b.avg,
      maxPlannedLoss: preview.maxLoss,
      maxAccountRiskPct: preview.maxLossPct,
      initialTargetProfit: preview.a.targetProfit,
      fullTargetProfit: preview.b.targetProfit,
      initialRiskReward: preview.a.rr,
      fullRiskReward: preview.b.rr,
      conservativeRiskReward: preview.conservativeRr,
    },
  };
}

function tradeSection(e: JournalRecord, lang: Locale): Record<string, unknown> {
  const closed = e.outcome !== 'OPEN';
  const trade: Record<string, unknown> = {
    id: e.id,
    symbol: e.symbol,
    timeframe: e.timeframe,
    side: e.side,
    status: closed ? 'CLOSED' : 'OPEN',
    outcome: e.outcome,
    openedAt: iso(e.openedAtMs),
    closedAt: iso(e.closedAtMs),
    holdingHours:
      e.closedAtMs !== null ? roundTo((e.closedAtMs - e.openedAtMs) / 3_600_000, 1) : null,
    plan: planSection(e, lang),
    executions: e.executions.map((x) => ({
      legId: x.legId,
      role: x.role,
      status: x.status,
      plannedPrice: x.plannedPrice,
      plannedQty: x.plannedQty,
      actualPrice: x.actualPrice,
      actualQty: x.actualQty,
      at: iso(x.atMs),
      note: x.note ?? '',
    })),
    result: {
      actualAvgEntry: e.entryPrice,
      actualAvgExit: e.exitPrice,
      realizedPnl: e.realizedPnl,
      accountReturnPct: e.accountReturnPct,
      realizedR: e.rMultiple,
      deviations: e.deviations,
    },
  };
  const context: Record<string, number> = {};
  if (e.holdingHigh !== null) context.holdingPeriodHigh = e.holdingHigh;
  if (e.holdingLow !== null) context.holdingPeriodLow = e.holdingLow;
  if (Object.keys(context).length > 0) trade.marketContext = context;
  trade.reflection = { tags: e.tags, notes: e.notes };
  return trade;
}

/** The export document of the given entries. */
export function exportDocument(
  entries: readonly JournalRecord[],
  filter: ExportFilter,
  account: ExportAccount,
  nowMs: number,
  lang: Locale,
): Record<string, unknown> {
  const f = journalFigures(entries);
  return {
    schema: 'nuvor.ai-review.v1',
    exportedAt: new Date(nowMs).toISOString(),
    filter: { range: filter.range, status: filter.status, symbol: filter.symbol },
    accountBenchmark: {
      currency: account.currency,
      referenceEquity: account.equity,
      maxRiskPctThreshold: account.maxRiskPct,
    },
    portfolioSummary: {
      totalTrades: f.total,
      openTrades: f.open,
      closedTrades: f.closed,
      winRatePct: f.winRatePct,
      netPnl: f.netPnl,
      netReturnOnBenchmarkPct:
        account.equity > 0 ? roundTo((f.netPnl / account.equity) * 100, 2) : null,
      totalR: f.totalR,
      avgR: f.avgR,
      profitFactor: f.profitFactor,
      planAdherenceRatePct: f.adherencePct,
      deviationCounts: f.deviationCounts,
    },
    trades: entries.map((e) => tradeSection(e, lang)),
  };
}

const PROMPTS: Record<Locale, string> = {
  en: [
    'You are an experienced trading coach. Below is a JSON export of my trade journal from Nuvor:',
    'each trade holds the plan I wrote before entering, the executions (planned against actual),',
    'the result and the deviations from the plan.',
    '',
    '1. Give an overall diagnosis of my results (win rate, R, profit factor, adherence).',
    '2. Compare plan against execution using `plan`, `executions` and `deviations`.',
    '3. Review my stop and target placement using `marketContext`.',
    '4. Give three concrete rules I should follow in my next trades.',
  ].join('\n'),
  zh: [
    '你是一位资深交易教练。以下是我在 Nuvor 交易日志中导出的 JSON：',
    '每笔交易包含入场前写下的计划、执行记录（计划与实际对照）、结果以及与计划的偏差。',
    '',
    '1. 对整体表现做诊断（胜率、R 值、盈亏比、计划执行率）。',
    '2. 结合 `plan`、`executions` 和 `deviations` 对比计划与执行。',
    '3. 结合 `marketContext` 评估止损与止盈的位置。',
    '4. 给出三条我下一步交易中应遵守的具体规则。',
  ].join('\n'),
};

/** The coach prompt followed by the document as indented JSON in a fenced json block. */
export function coachPrompt(doc: unknown, lang: Locale, withPrompt = true): string {
  const body = '```json\n' + JSON.stringify(doc, null, 2) + '\n```';
  return withPrompt ? `${PROMPTS[lang]}\n\n${body}` : body;
}

/** "nuvor-review-" + the cleaned code + "-" + the opening date + ".json". */
export function reviewFileName(e: JournalRecord): string {
  const code = symbolCode(e.symbol).replace(/[^A-Za-z0-9_-]/g, '');
  const day = new Date(e.openedAtMs).toISOString().slice(0, 10);
  return `nuvor-review-${code}-${day}.json`;
}

/** "nuvor-ai-review-" + the UTC date and time as "YYYY-MM-DD-HH-MM" + ".json". */
export function exportFileName(nowMs: number): string {
  const stamp = new Date(nowMs).toISOString().replace(/[:T]/g, '-').slice(0, 16);
  return `nuvor-ai-review-${stamp}.json`;
}
