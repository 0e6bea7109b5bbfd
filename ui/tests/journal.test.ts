// The trade journal's pure parts: the review's recompute of an entry from its executions, the
// summary figures, and the AI-review export (a fixed entry list against its golden document).

import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  coachPrompt,
  exportDocument,
  exportFileName,
  filterEntries,
  reviewFileName,
} from '../src/plans/aiExport';
import {
  journalFigures,
  readJournalEntry,
  recomputeEntry,
  type ExecutionLeg,
  type JournalRecord,
} from '../src/plans/journal';

const T0 = Date.UTC(2026, 2, 2, 14, 30);
const HOUR = 3_600_000;

let legNo = 0;
function leg(
  role: ExecutionLeg['role'],
  planned: number | null,
  actual: number | null,
  qty: number,
  at: number,
  over: Partial<ExecutionLeg> = {},
): ExecutionLeg {
  legNo += 1;
  return {
    id: `ex-${legNo}`,
    legId: role === 'ENTRY' ? 'E1' : role,
    role,
    status: 'AUTO_FILLED',
    plannedPrice: planned,
    plannedQty: qty,
    actualPrice: actual,
    actualQty: qty,
    atMs: at,
    note: '',
    ...over,
  };
}

function entry(over: Partial<JournalRecord> = {}): JournalRecord {
  return readJournalEntry({
    id: 'jrn-1',
    planId: 'p1',
    symbol: 'US:NASDAQ:AAPL',
    timeframe: '1h',
    side: 'LONG',
    planName: 'Breakout',
    accountSize: 10000,
    currency: 'USD',
    thesis: '',
    planSnapshot: null,
    executions: [],
    plannedSl: 98,
    plannedTp: 110,
    outcome: 'OPEN',
    deviations: [],
    tags: [],
    notes: '',
    openedAtMs: T0,
    closedAtMs: null,
    updatedAtMs: T0,
    ...over,
  });
}

/** A plan as it was at the entry: long 10 at 100, stop 95, all out at 110. */
const SNAPSHOT = {
  id: 'p1',
  name: 'Breakout',
  enabled: true,
  scope: { symbol: 'US:NASDAQ:AAPL', timeframe: '1h', adjustment: 'NONE' },
  side: 'LONG',
  evaluationMode: 'ON_TICK',
  exitMode: 'TOUCH',
  triggerPolicy: { repeat: 'ONCE' },
  logic: {
    type: 'CROSS_UP',
    left: { ref: 'price:last' },
    right: { value: 100 },
    toleranceAbs: 0,
    tolerancePct: 0,
  },
  initialQty: 10,
  account: { equity: 10000, currency: 'USD', maxRiskPct: 2 },
  scaleIns: [
    {
      id: 'ADD1',
      label: '加仓 #1',
      condition: {
        type: 'TOUCH',
        left: { ref: 'price:last' },
        right: { value: 97 },
        toleranceAbs: 0,
        tolerancePct: 0,
      },
      qty: 5,
    },
  ],
  stopLoss: { value: 95 },
  takeProfits: [
    { id: 'TP1', label: 'TP1', level: { value: 110 }, sizeMode: 'REMAINING', sizeValue: 0 },
  ],
  thesis: 'Range breakout',
  tags: ['突破回踩'],
  sound: 'default',
};

describe('recomputing an entry from its executions', () => {
  it.each([
    ['a stop filled at 97.4 against 98 (shortfall 0.61 %)', 97.4, ['SL_VIOLATED'], -26, -1.3],
    ['a stop filled at 97.7 against 98 (shortfall 0.31 %)', 97.7, ['EXIT_SLIPPAGE'], -23, -1.15],
    ['a stop filled at 97.9 against 98 (within 0.2 %)', 97.9, [], -21, -1.05],
  ])('marks %s', (_name, fill, deviations, pnl, r) => {
    const e = recomputeEntry(
      entry({
        executions: [leg('ENTRY', 100, 100, 10, T0), leg('STOP_LOSS', 98, fill, 10, T0 + HOUR)],
      }),
    );
    expect(e.deviations).toEqual(deviations);
    expect(e.realizedPnl).toBe(pnl);
    // Risk without a plan snapshot: |100 − 98| × 10 = 20.
    expect(e.rMultiple).toBe(r);
    expect(e.outcome).toBe('LOSS');
    expect(e.closedAtMs).toBe(T0 + HOUR);
    expect(e.exitPrice).toBe(fill);
  });

  it('keeps a trade without exits open and without R', () => {
    const e = recomputeEntry(entry({ executions: [leg('ENTRY', 100, 100.5, 10, T0)] }));
    expect(e).toMatchObject({
      outcome: 'OPEN',
      rMultiple: null,
      realizedPnl: null,
      entryPrice: 100.5,
      closedAtMs: null,
    });
    expect(e.deviations).toEqual(['ENTRY_SLIPPAGE']);
  });

  it('calls a realised P&L of 0.004 breakeven', () => {
    const e = recomputeEntry(
      entry({
        executions: [
          leg('ENTRY', 100, 100, 1, T0),
          leg('MANUAL_EXIT', null, 100.004, 1, T0 + HOUR),
        ],
      }),
    );
    expect(e.outcome).toBe('BREAKEVEN');
    expect(e.realizedPnl).toBe(0);
  });

  it.each([
    ['LONG', 100, 6],
    ['SHORT', 100, -6],
    ['LONG', null, 0],
  ] as const)(
    'counts an exit with nothing open (%s) against the stored entry price %s',
    (side, stored, pnl) => {
      const e = recomputeEntry(
        entry({ side, entryPrice: stored, executions: [leg('MANUAL_EXIT', null, 103, 2, T0)] }),
      );
      expect(e).toMatchObject({ realizedPnl: pnl, outcome: 'OPEN', entryPrice: stored });
      expect(e.exitPrice).toBe(103);
    },
  );

  it('leaves a closed trade whose legs have no time without a closing time', () => {
    const e = recomputeEntry(
      entry({
        executions: [
          leg('ENTRY', 100, 100, 2, T0, { atMs: null }),
          leg('TAKE_PROFIT', 110, 110, 2, T0, { atMs: null }),
        ],
      }),
    );
    expect(e).toMatchObject({ outcome: 'WIN', realizedPnl: 20, closedAtMs: null });
  });

  it('takes R against the magnitude of the planned maximum loss, with the right sign', () => {
    // The snapshot's maximum planned loss is negative: 10 at 100 and 5 at 97 stopped at 95
    // lose 60. A win of 100 is +1.67 R, never a flipped sign.
    const e = recomputeEntry(
      entry({
        planSnapshot: SNAPSHOT,
        plannedSl: 95,
        executions: [
          leg('ENTRY', 100, 100, 10, T0),
          leg('TAKE_PROFIT', 110, 110, 10, T0 + 2 * HOUR),
        ],
      }),
    );
    expect(e.realizedPnl).toBe(100);
    expect(e.rMultiple).toBe(1.67);
    expect(e.outcome).toBe('WIN');
    // The planned scale-in never filled in a closed trade.
    expect(e.deviations).toEqual(['SKIPPED_SCALE_IN']);
  });

  it.each([
    ['no stop at all', { plannedSl: null, planSnapshot: null }],
    [
      'a snapshot without a stop and no planned stop',
      { plannedSl: null, planSnapshot: { ...SNAPSHOT, stopLoss: null } },
    ],
    ['a stop at the entry (no risk)', { plannedSl: 100, planSnapshot: null }],
  ])('gives no R for %s (never Infinity, never a null stop read as 0)', (_name, over) => {
    const e = recomputeEntry(
      entry({
        ...over,
        executions: [leg('ENTRY', 100, 100, 10, T0), leg('MANUAL_EXIT', null, 104, 10, T0 + HOUR)],
      }),
    );
    expect(e.realizedPnl).toBe(40);
    expect(e.rMultiple).toBeNull();
  });

  it('marks the deviations of a short traded by hand', () => {
    const e = recomputeEntry(
      entry({
        side: 'SHORT',
        plannedSl: 105,
        plannedTp: 90,
        executions: [
          leg('ENTRY', 100, 100, 10, T0),
          leg('SCALE_IN', 103, null, 5, T0 + HOUR, { status: 'SKIPPED', legId: 'ADD1' }),
          leg('MANUAL_ADD', null, 101, 2, T0 + 2 * HOUR),
          leg('TAKE_PROFIT', 90, 90.1, 6, T0 + 3 * HOUR, { actualQty: 6.5 }),
          leg('MANUAL_EXIT', null, 96, 5.5, T0 + 4 * HOUR),
        ],
      }),
    );
    // Short 12 at avg 100.1667; 6.5 covered at 90.1 (0.11 % short of the plan: no slippage),
    // 5.5 by hand at 96, above 100.2 % of the planned 90 while in profit: an early exit.
    expect(e.deviations).toEqual([
      'SKIPPED_SCALE_IN',
      'EXTRA_MANUAL_ADD',
      'EARLY_EXIT',
      'SIZE_MISMATCH',
    ]);
    expect(e.entryPrice).toBe(100.1667);
    expect(e.exitPrice).toBe(92.8042);
    expect(e.realizedPnl).toBe(88.35);
    expect(e.outcome).toBe('WIN');
    expect(e.accountReturnPct).toBe(0.88);
  });

  it('keeps the members it does not know, of the entry and of its legs, through a read and a recompute', () => {
    const read = entry({
      updatedAtMs: T0,
      reviewedBy: 'me',
      executions: [
        leg('ENTRY', 100, 100, 10, T0, { note: 'fill', venueRef: 'x1' }),
        leg('TAKE_PROFIT', 110, 110, 10, T0 + HOUR),
      ],
    } as Partial<JournalRecord>);
    const again = recomputeEntry(recomputeEntry(read));
    for (const e of [read, again]) {
      expect(e).toMatchObject({ updatedAtMs: T0, reviewedBy: 'me' });
      expect(e.executions[0]).toMatchObject({ note: 'fill', venueRef: 'x1' });
    }
    expect(again).toMatchObject({ outcome: 'WIN', realizedPnl: 100 });
    // A member spread onto a read entry, as the review's edits do, stays too.
    expect(recomputeEntry({ ...read, flagged: true } as JournalRecord)).toMatchObject({
      flagged: true,
      reviewedBy: 'me',
    });
  });

  it('closes at most the open quantity and keeps legs in time order', () => {
    const e = recomputeEntry(
      entry({
        executions: [leg('STOP_LOSS', 98, 98, 20, T0 + 2 * HOUR), leg('ENTRY', 100, 100, 10, T0)],
      }),
    );
    // The stop closes the 10 that are open, not 20.
    expect(e.realizedPnl).toBe(-20);
    expect(e.exitPrice).toBe(98);
    expect(e.rMultiple).toBe(-1);
  });
});

describe('the journal figures', () => {
  const closed = (pnl: number, r: number | null, deviations: string[] = []) =>
    entry({
      outcome: pnl > 0 ? 'WIN' : pnl < 0 ? 'LOSS' : 'BREAKEVEN',
      realizedPnl: pnl,
      rMultiple: r,
      deviations,
    });

  it('sum wins, losses, P&L, R and adherence over closed entries', () => {
    const f = journalFigures([
      closed(120, 2),
      closed(-40, -1, ['SL_VIOLATED']),
      closed(0, null),
      closed(60.5, Number.POSITIVE_INFINITY),
      entry({ deviations: ['ENTRY_SLIPPAGE', 'OLD_TAG'] }),
      entry({ deviations: ['OLD_TAG'] }),
    ]);
    expect(f).toMatchObject({
      wins: 2,
      losses: 1,
      winRatePct: 66.7,
      netPnl: 140.5,
      closed: 4,
      open: 2,
      total: 6,
      totalR: 1,
      avgR: 0.5,
      adherencePct: 75,
      profitFactor: 4.51,
      deviationCounts: { SL_VIOLATED: 1, ENTRY_SLIPPAGE: 1, OLD_TAG: 2 },
    });
  });

  it('count the tags of recomputed and stored lists alike, in the order first met', () => {
    const added = () =>
      recomputeEntry(
        entry({ executions: [leg('ENTRY', 100, 100, 10, T0), leg('MANUAL_ADD', 101, 101, 5, T0)] }),
      );
    const f = journalFigures([
      entry({ deviations: ['OLD_TAG', 'EXTRA_MANUAL_ADD'] }),
      added(),
      entry(),
      added(),
      entry({ deviations: ['OLD_TAG'] }),
      recomputeEntry(entry({ executions: [leg('ENTRY', 100, 100.5, 10, T0)] })),
    ]);
    expect(Object.entries(f.deviationCounts)).toEqual([
      ['OLD_TAG', 2],
      ['EXTRA_MANUAL_ADD', 3],
      ['ENTRY_SLIPPAGE', 1],
    ]);
    // The shared lists read as plain lists of tags.
    expect(JSON.stringify(added().deviations)).toBe('["EXTRA_MANUAL_ADD"]');
    // Each call counts its own entries: nothing of the call before carries into the next.
    expect(journalFigures([added()]).deviationCounts).toEqual({ EXTRA_MANUAL_ADD: 1 });
    expect(journalFigures([entry()]).deviationCounts).toEqual({});
  });

  it('read an empty journal as 0 % win rate and 100 % adherence without a profit factor', () => {
    expect(journalFigures([entry()])).toMatchObject({
      winRatePct: 0,
      adherencePct: 100,
      profitFactor: null,
      avgR: null,
    });
  });
});

describe('the AI-review export', () => {
  const NOW = Date.UTC(2026, 2, 20, 9, 5, 30);
  const entries = [
    recomputeEntry(
      entry({
        id: 'jrn-p1-1',
        planSnapshot: SNAPSHOT,
        plannedSl: 95,
        thesis: 'Range breakout',
        tags: ['突破回踩'],
        notes: 'Held to target',
        holdingHigh: 111.2,
        holdingLow: 99.1,
        snapshotDataUrl: 'data:image/png;base64,AAAA',
        executions: [
          leg('ENTRY', 100, 100.1, 10, T0),
          leg('TAKE_PROFIT', 110, 110, 10, T0 + 30 * HOUR),
        ],
      }),
    ),
    entry({
      id: 'jrn-manual-1',
      planId: 'manual',
      symbol: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '4h',
      side: 'SHORT',
      planName: 'BTCUSDT · Manual review',
      plannedSl: null,
      plannedTp: null,
      openedAtMs: T0 + 24 * HOUR,
    }),
    recomputeEntry(
      entry({
        id: 'jrn-p2-1',
        openedAtMs: Date.UTC(2025, 11, 1),
        executions: [
          leg('ENTRY', 100, 100, 10, Date.UTC(2025, 11, 1)),
          leg('STOP_LOSS', 98, 97.4, 10, Date.UTC(2025, 11, 2)),
        ],
      }),
    ),
  ];
  const account = { currency: 'USD', equity: 10000, maxRiskPct: 2 };

  it('writes the document of a fixed entry list as its golden JSON', () => {
    const doc = exportDocument(
      entries,
      { range: 'ALL_TIME', status: 'ALL', symbol: 'ALL' },
      account,
      NOW,
      'en',
    );
    const text = `${JSON.stringify(doc, null, 2)}\n`;
    expect(text).not.toContain('base64');
    const golden = new URL('./fixtures/ai_review_export.json', import.meta.url);
    if (process.env.NUVOR_WRITE_GOLDEN === '1' || !existsSync(golden)) writeFileSync(golden, text);
    expect(text).toBe(readFileSync(golden, 'utf8'));
  });

  it.each([
    [{ range: 'LAST_30_DAYS', status: 'ALL', symbol: 'ALL' }, ['jrn-p1-1', 'jrn-manual-1']],
    [{ range: 'LAST_7_DAYS', status: 'ALL', symbol: 'ALL' }, []],
    [{ range: 'ALL_TIME', status: 'CLOSED', symbol: 'ALL' }, ['jrn-p1-1', 'jrn-p2-1']],
    [{ range: 'ALL_TIME', status: 'OPEN', symbol: 'ALL' }, ['jrn-manual-1']],
    [{ range: 'ALL_TIME', status: 'ALL', symbol: 'US:NASDAQ:AAPL' }, ['jrn-p1-1', 'jrn-p2-1']],
  ] as const)('filters %j', (filter, ids) => {
    expect(filterEntries(entries, filter, NOW).map((e) => e.id)).toEqual(ids);
  });

  it('wraps the document in the coach prompt and names the files', () => {
    const doc = exportDocument(
      entries.slice(0, 1),
      { range: 'SINGLE_TRADE', status: 'ALL', symbol: 'US:NASDAQ:AAPL' },
      account,
      NOW,
      'zh',
    );
    const prompt = coachPrompt(doc, 'zh');
    expect(prompt).toMatch(/^你是一位资深交易教练/);
    expect(prompt).toContain('4. ');
    const fenced = /```json\n([\s\S]*)\n```$/.exec(prompt);
    expect(JSON.parse(fenced?.[1] ?? 'null')).toEqual(doc);
    expect(coachPrompt(doc, 'en', false).startsWith('```json\n')).toBe(true);
    expect(reviewFileName(entry({ symbol: 'CRYPTO:BINANCE:BTC/USDT.P' }))).toBe(
      'nuvor-review-BTCUSDTP-2026-03-02.json',
    );
    expect(exportFileName(NOW)).toBe('nuvor-ai-review-2026-03-20-09-05.json');
  });
});
