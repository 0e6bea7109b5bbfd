// The core's replies as its own tests write them (testdata/replies/), read by the interface's
// readers: nothing the core sends may be dropped or misread on the way into the chart.

import { existsSync, readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { fetchChartBars, fetchEarlierChartPage } from '../src/core/chart';
import { bandsAsTimes, readBarFetchMeta, reportedVolumeMap } from '../src/core/chartMeta';
import {
  APP_RELEASES_URL,
  APP_REPOSITORY_URL,
  deleteJournalEntry,
  getAppVersion,
  listJournalEntries,
  readRuntimeStats,
} from '../src/core/commands';
import type { StoredTemplateRecord } from '../src/core/records';
import { shellData } from '../src/core/shell/shellData';
import { builtinIndicatorCatalog } from '../src/preview/indicatorCatalog';
import { drawingAdjustmentOf } from '../src/pane/paneDrawings';
import { isNativeScale, Projector } from '../src/chart/drawings/projection';
import type { DrawingObject } from '../src/chart/drawings/model';
import { quoteIsNewer, readQuote } from '../src/market/quote';
import { isTimeframeSupported, setTimeframeCapabilities } from '../src/core/capabilities';
import type {
  JournalEntry,
  NotificationChannelRecord,
  PlanSignalItem,
  PlanView,
  ProviderStatus,
  WatchlistGroup,
  WorkspaceBackupPayload,
} from '../src/core/types';
import {
  deleteNotificationChannel,
  deleteTradePlan,
  exportWorkspaceBackup,
  importWorkspaceBackup,
  listNotificationChannels,
  listPlanSignals,
  listTradePlans,
  saveNotificationChannel,
  saveTradePlan,
  takePlanFocus,
  testNotificationChannel,
  upsertJournalEntry,
} from '../src/core/userCommands';
import { translate, type TextParams } from '../src/locale/locale';
import {
  endpointRows,
  readSourceStatus,
  rowHealth,
  statusText,
  summaryText,
} from '../src/views/settings/sourcesModel';
import { kxb1 } from './packetFixtures';
import { calls, leaveShell, shellAnswering } from './fakeBridge';

const dir =
  process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
const path = (name: string) => `${dir.replace(/\/?$/, '/')}${name}`;
const has = (name: string) => existsSync(path(name));
const json = (name: string): unknown => JSON.parse(readFileSync(path(name), 'utf8'));
const bytes = (name: string) => new Uint8Array(readFileSync(path(name)));

afterEach(leaveShell);

const META_KEYS = [
  'extendedVolumeIncomplete',
  'reportedVolumes',
  'sessionBands',
  'supportsExtendedHours',
  'fromCache',
  'deltaPending',
  'cacheNotice',
  'providerId',
  'supportsWebsocket',
];

describe.skipIf(!has('indicator_list.json'))('the indicator list', () => {
  it('starts with the built-in catalog, which the preview answers from its own copy', () => {
    const raw = json('indicator_list.json') as Array<Record<string, unknown>>;
    const builtins = builtinIndicatorCatalog();
    expect(raw.slice(0, builtins.length)).toEqual(builtins);
    expect(raw.slice(0, builtins.length).some((m) => m.custom)).toBe(false);
  });

  it('lists the saved formulas after the built-ins as custom kinds', async () => {
    const raw = json('indicator_list.json') as Array<Record<string, unknown>>;
    const saved = raw.slice(builtinIndicatorCatalog().length);
    expect(saved.length).toBeGreaterThan(0);
    for (const m of saved) {
      expect(m.custom).toBe(true);
      expect(m.kind).toBe(`CUSTOM:${m.formulaId as string}`);
    }
    shellAnswering({ list_indicators: () => raw });
    expect(await shellData.listIndicators()).toEqual(raw);
  });
});

describe.skipIf(!has('bar_fetch_meta.json'))('the fetch metadata of a load', () => {
  it('is read whole: every member the core writes arrives unchanged', () => {
    const raw = json('bar_fetch_meta.json') as Record<string, unknown>;
    expect(Object.keys(raw)).toEqual(META_KEYS);
    // A volume the core could not write (null) is no report; everything else arrives as written.
    const volumes = (raw.reportedVolumes as unknown[][]).filter((p) => p[1] !== null);
    expect(readBarFetchMeta(raw)).toEqual({ ...raw, reportedVolumes: volumes });
  });

  it('reaches the chart: bands at their bar times, every reported volume by its time', async () => {
    const raw = json('bar_fetch_meta.json') as {
      reportedVolumes: Array<[number, number]>;
      sessionBands: Array<{ startIndex: number; endIndex: number; kind: string }>;
    };
    expect(raw.reportedVolumes.length + raw.sessionBands.length).toBeGreaterThan(0);
    const count = Math.max(3, ...raw.sessionBands.map((b) => b.endIndex + 1));
    shellAnswering({
      fetch_bars_binary: () => kxb1(count).slice().buffer,
      fetch_last_bar_meta: () => raw,
    });
    const load = await fetchChartBars({ symbolId: 'US:NASDAQ:AAPL', timeframe: '5m' });
    const times = load.bars.timestamps;
    expect(bandsAsTimes(load.meta!.sessionBands, times)).toEqual(
      raw.sessionBands.map((b) => ({
        kind: b.kind,
        startMs: times[b.startIndex],
        endMs: times[b.endIndex],
      })),
    );
    expect([...reportedVolumeMap(load.meta)]).toEqual(
      raw.reportedVolumes.filter(([, v]) => v !== null),
    );
  });
});

describe.skipIf(!has('earlier_page.bin'))('an older page with its metadata', () => {
  it('carries the session metadata after the page, read as a load is', async () => {
    const page = bytes('earlier_page.bin');
    shellAnswering({ fetch_earlier_chart_page: () => page.slice().buffer });
    const got = await fetchEarlierChartPage({ symbolId: 'US:NASDAQ:AAPL', timeframe: '5m' });
    const metaLength = new DataView(page.buffer, page.byteOffset).getUint32(24, true);
    expect(metaLength).toBeGreaterThan(0);
    const raw = JSON.parse(new TextDecoder().decode(page.subarray(page.length - metaLength)));
    expect(got.meta).toEqual(raw);
    expect(got.bars.count).toBeGreaterThan(0);
    // Bands count over the page's bars, followed (for a prefix page) by the bars already held:
    // those within the page land on its bar times.
    const times = got.bars.timestamps;
    for (const b of got.meta!.sessionBands.filter((x) => x.endIndex < times.length))
      expect(bandsAsTimes([b], times)).toEqual([
        { kind: b.kind, startMs: times[b.startIndex], endMs: times[b.endIndex] },
      ]);
  });
});

describe.skipIf(!has('adjustment_scale_actions.json'))('the dated scale of a US chart', () => {
  // US:NASDAQ:MSFT, six daily bars unadjusted at 20 and a 2:1 split on the fourth: the QFQ chart
  // shows 10 before the split and 20 from it on.
  const reply = () => drawingAdjustmentOf(json('adjustment_scale_actions.json'));
  const trend = (over: Partial<DrawingObject>): DrawingObject => {
    const scale = reply();
    if (!isNativeScale(scale)) throw new Error('not a dated scale');
    return {
      id: 'd',
      symbolId: 'US:NASDAQ:MSFT',
      kind: 'TrendLine',
      anchors: scale.raw.map((b) => ({ utcMs: b.from, price: 20 })),
      scaleMode: 'LINEAR',
      visibleTimeframes: [],
      style: { color: '#fff', lineWidth: 1 },
      locked: false,
      hidden: false,
      revision: 1,
      ...over,
    };
  };

  it('is taken as a dated scale with one raw basis before the split and one from it', () => {
    const scale = reply();
    expect(isNativeScale(scale)).toBe(true);
    if (isNativeScale(scale)) expect(scale.raw).toHaveLength(2);
  });

  it('puts anchors placed on unadjusted candles on the forward-adjusted candles', () => {
    const p = new Projector(reply());
    for (const over of [{}, { adjBaseline: 1, nativeBasis: { scale: 1, offset: 0 } }]) {
      const d = trend(over);
      expect(d.anchors.map((a) => p.price(d, a))).toEqual([10, 20]);
    }
  });

  it('places a new drawing in the forward basis, shown where it was put', () => {
    const p = new Projector(reply());
    const d = trend({ ...p.newDrawingBasis(), anchors: [] });
    expect(d.adjBaseline).toBeUndefined();
    const a = p.anchor(d, trend({}).anchors[0].utcMs, 10);
    expect(p.price(d, a)).toBeCloseTo(10, 9);
  });
});

describe.skipIf(!has('runtime_stats.json'))('the core runtime stats', () => {
  it('are read member for member', () => {
    const raw = json('runtime_stats.json') as Record<string, unknown>;
    expect(readRuntimeStats(raw)).toEqual(raw);
  });
});

describe.skipIf(!has('quote_round.json'))('a quote round', () => {
  it('reaches the watchlist through the shell backend: every quote read, polled before cached', async () => {
    const raw = json('quote_round.json') as Array<Record<string, unknown>>;
    shellAnswering({ fetch_quote_round: () => raw });
    const symbols = ['US:NASDAQ:MSFT', 'US:NASDAQ:AAPL'];
    const round = await shellData.fetchQuoteRound(symbols);
    expect(calls).toEqual([['fetch_quote_round', { symbols }]]);
    const quotes = round.map(readQuote);
    expect(quotes).toEqual(raw);
    expect(quotes.map((q) => [q?.symbol, q?.source])).toEqual([
      ['US:NASDAQ:AAPL', 'ticker'],
      ['US:NASDAQ:MSFT', 'cache'],
    ]);
    // The cached quote never replaces a polled one on the same row.
    expect(quoteIsNewer({ ...quotes[1]!, symbol: 'US:NASDAQ:AAPL' }, quotes[0])).toBe(false);
  });
});

describe.skipIf(!has('indicator_templates.json'))('the indicator template list', () => {
  it('keeps every template in the core order, newest first, with all its items', async () => {
    const raw = json('indicator_templates.json') as StoredTemplateRecord[];
    expect(raw.length).toBeGreaterThan(1);
    const times = raw.map((r) => r.updatedAtMs);
    expect(times).toEqual([...times].sort((a, b) => b - a));
    shellAnswering({ list_indicator_templates: () => raw });
    const templates = await shellData.listIndicatorTemplates();
    expect(templates).toEqual(
      raw.map((r) => ({
        id: r.id,
        name: r.name,
        items: JSON.parse(r.payloadJson),
        updatedAtMs: r.updatedAtMs,
      })),
    );
  });
});

// Every member the core writes into a watchlist group, in its order; the compiler holds the
// interface's type to the same list.
const GROUP_MEMBERS = {
  id: true,
  name: true,
  sortOrder: true,
  symbols: true,
  updatedAtMs: true,
} satisfies Record<keyof WatchlistGroup, true>;

describe.skipIf(!has('watchlist_groups.json'))('the watchlist group list', () => {
  const raw = () => json('watchlist_groups.json') as WatchlistGroup[];

  it('arrives unchanged, in the core order, each symbol a canonical text', async () => {
    const list = raw();
    for (const group of list) expect(Object.keys(group)).toEqual(Object.keys(GROUP_MEMBERS));
    for (const symbol of list.flatMap((g) => g.symbols))
      expect(symbol).toMatch(/^(CN|US|CRYPTO):[^:a-z]+:[^:a-z]+$/);
    shellAnswering({ list_watchlist_groups: () => list });
    expect(await shellData.listWatchlistGroups()).toEqual(list);
  });

  it('is changed under the keys the core reads, naming the calling window', async () => {
    const [group] = raw();
    shellAnswering({
      save_watchlist_group: (args) => args.group,
      rename_watchlist_group: () => null,
      delete_watchlist_group: () => null,
      set_watchlist_group_symbols: () => null,
    });
    expect(await shellData.saveWatchlistGroup(group, 'main')).toEqual(group);
    await shellData.renameWatchlistGroup(group.id, 'Renamed', 'main');
    await shellData.setWatchlistGroupSymbols(group.id, group.symbols, 'main');
    await shellData.deleteWatchlistGroup(group.id, 'main');
    expect(calls).toEqual([
      ['save_watchlist_group', { group, sourceWindowId: 'main' }],
      ['rename_watchlist_group', { groupId: group.id, name: 'Renamed', sourceWindowId: 'main' }],
      [
        'set_watchlist_group_symbols',
        { groupId: group.id, symbols: group.symbols, sourceWindowId: 'main' },
      ],
      ['delete_watchlist_group', { groupId: group.id, sourceWindowId: 'main' }],
    ]);
  });
});

// Every member the core writes into a provider status; the compiler holds the interface's type
// to the same list.
const STATUS_MEMBERS = {
  chartRoutes: true,
  timeframeRanges: true,
  id: true,
  displayName: true,
  markets: true,
  supportsWebsocket: true,
  requiresApiKey: true,
  supportsEndpointConfig: true,
  enabled: true,
  endpointUrl: true,
  hasApiKey: true,
  savedEndpoints: true,
  presetEndpoint: true,
  connection: true,
  activeUpstreamStreams: true,
  rateLimitRemaining: true,
  rateLimitCapacity: true,
  lastError: true,
  lastSyncMs: true,
  catalogSize: true,
} satisfies Record<keyof ProviderStatus, true>;

describe.skipIf(!has('provider_statuses.json'))('the provider statuses', () => {
  const raw = () => json('provider_statuses.json') as ProviderStatus[];

  it('carry exactly the members the interface names, each read unchanged', () => {
    const list = raw();
    expect(list.length).toBeGreaterThan(1);
    for (const s of list) {
      expect(Object.keys(s).sort()).toEqual(Object.keys(STATUS_MEMBERS).sort());
      const read = readSourceStatus(s);
      expect(read).toEqual({
        id: s.id,
        displayName: s.displayName,
        markets: s.markets,
        chartRoutes: s.chartRoutes,
        supportsWebsocket: s.supportsWebsocket,
        requiresApiKey: s.requiresApiKey,
        supportsEndpointConfig: s.supportsEndpointConfig,
        enabled: s.enabled,
        endpointUrl: s.endpointUrl,
        hasApiKey: s.hasApiKey,
        savedEndpoints: s.savedEndpoints,
        presetEndpoint: s.presetEndpoint,
        connection: s.connection && {
          state: s.connection.state,
          latencyMs: s.connection.latencyMs ?? null,
          error: s.connection.error ?? null,
        },
        activeUpstreamStreams: s.activeUpstreamStreams,
        rateLimitRemaining: s.rateLimitRemaining,
        rateLimitCapacity: s.rateLimitCapacity,
        lastSyncMs: s.lastSyncMs,
        catalogSize: s.catalogSize,
        lastError: s.lastError,
      });
    }
  });

  it('give the manager its rows, health and texts', () => {
    const statuses = raw().map(readSourceStatus);
    const en = (key: string, params?: TextParams) => translate('en', key, params);
    const [alpha, beta] = statuses;
    // The current address, then the remembered one with its key, which may be removed.
    const rows = endpointRows(alpha, 'US');
    expect(rows.map((r) => [r.url, r.active, r.hasKey, r.canRemove])).toEqual([
      [alpha.endpointUrl, true, true, false],
      [alpha.savedEndpoints[0].endpointUrl, false, true, true],
    ]);
    // Beta serves the shared route; alpha may take it over.
    expect(rows[0]).toMatchObject({ preferred: false, canPrefer: true, canClearKey: true });
    expect(rowHealth(rows[0])).toBe('healthy');
    expect(statusText(alpha, en).text).toBe('Connection check passed · 0 ms');
    expect(statusText(beta, en).text).toBe('Checking…');
    expect(summaryText(statuses, en)).toBe('1 feed(s) healthy');
  });

  it('set the timeframes of the routes their providers serve', () => {
    const list = raw();
    setTimeframeCapabilities(list);
    const served = list.find((s) => s.chartRoutes.some((r) => r.selected))!;
    const route = served.chartRoutes.find((r) => r.selected)!;
    const range = served.timeframeRanges.find((r) => r.unit === 'm')!;
    const symbol = `${route.market}:${route.exchange}:TEST`;
    expect(isTimeframeSupported(symbol, `${range.max}m`)).toBe(true);
    expect(isTimeframeSupported(symbol, `${range.max + 1}m`)).toBe(false);
    setTimeframeCapabilities([]);
  });
});

// Every member the core writes into a push channel, in its order; the compiler holds the
// interface's type to the same list.
const CHANNEL_MEMBERS = {
  id: true,
  kind: true,
  name: true,
  enabled: true,
  configJson: true,
  updatedAtMs: true,
} satisfies Record<keyof NotificationChannelRecord, true>;

describe.skipIf(!has('notification_channels.json'))('the push channel list', () => {
  const raw = () => json('notification_channels.json') as NotificationChannelRecord[];

  it('arrives unchanged, newest first, each settings text as saved', async () => {
    const list = raw();
    for (const channel of list) expect(Object.keys(channel)).toEqual(Object.keys(CHANNEL_MEMBERS));
    const times = list.map((c) => c.updatedAtMs);
    expect(times).toEqual([...times].sort((a, b) => b - a));
    // A stored settings text is the interface's own JSON, read back whole.
    for (const channel of list) expect(typeof JSON.parse(channel.configJson)).toBe('object');
    shellAnswering({ list_notification_channels: () => list });
    expect(await listNotificationChannels()).toEqual(list);
  });

  it('is changed and tried under the keys the core reads', async () => {
    const [channel] = raw();
    shellAnswering({
      save_notification_channel: (args) => args.channel,
      delete_notification_channel: () => null,
      test_notification_channel: () => null,
    });
    expect(await saveNotificationChannel(channel)).toEqual(channel);
    await testNotificationChannel(channel);
    await deleteNotificationChannel(channel.id);
    expect(calls).toEqual([
      ['save_notification_channel', { channel }],
      ['test_notification_channel', { channel }],
      ['delete_notification_channel', { id: channel.id }],
    ]);
  });
});

// Every member the core writes into a journal entry and into one of its fills, in order: all 28
// of an entry always (absent ones null), a fill's `note` only when it has one.
const JOURNAL_ENTRY_MEMBERS = [
  'id',
  'planId',
  'symbol',
  'timeframe',
  'side',
  'planName',
  'accountSize',
  'currency',
  'thesis',
  'planSnapshot',
  'executions',
  'entryPrice',
  'exitPrice',
  'plannedSl',
  'plannedTp',
  'realizedPnl',
  'accountReturnPct',
  'outcome',
  'rMultiple',
  'holdingHigh',
  'holdingLow',
  'deviations',
  'tags',
  'notes',
  'snapshotDataUrl',
  'openedAtMs',
  'closedAtMs',
  'updatedAtMs',
];
const JOURNAL_LEG_MEMBERS = [
  'id',
  'legId',
  'role',
  'status',
  'plannedPrice',
  'plannedQty',
  'actualPrice',
  'actualQty',
  'atMs',
];

describe.skipIf(!has('journal_entries.json'))('the journal list', () => {
  const raw = () => json('journal_entries.json') as JournalEntry[];

  it('arrives whole, newest opening first, each fill with its note only when it has one', async () => {
    const list = raw();
    expect(list.length).toBeGreaterThan(0);
    for (const entry of list) {
      expect(Object.keys(entry)).toEqual(JOURNAL_ENTRY_MEMBERS);
      for (const leg of entry.executions as Array<Record<string, unknown>>) {
        const keys = Object.keys(leg);
        expect(keys).toEqual(
          'note' in leg ? [...JOURNAL_LEG_MEMBERS, 'note'] : JOURNAL_LEG_MEMBERS,
        );
      }
    }
    const opened = list.map((e) => e.openedAtMs);
    expect(opened).toEqual([...opened].sort((a, b) => b - a));
    shellAnswering({ list_journal_entries: () => list });
    expect(await listJournalEntries()).toEqual(list);
    expect(calls).toEqual([['list_journal_entries', { limit: 200 }]]);
  });

  it('is changed under the keys the core reads', async () => {
    const [entry] = raw();
    shellAnswering({
      upsert_journal_entry: (args) => args.entry,
      delete_journal_entry: () => null,
    });
    expect(await upsertJournalEntry(entry)).toEqual(entry);
    await deleteJournalEntry(entry.id);
    expect(calls).toEqual([
      ['upsert_journal_entry', { entry }],
      ['delete_journal_entry', { id: entry.id }],
    ]);
  });
});

// Every member of a plan row in the order the core writes them; the compiler holds the list to
// PlanView.
const PLAN_VIEW_KEYS: Record<keyof PlanView, true> = {
  plan: true,
  state: true,
  revision: true,
  evaluatedMs: true,
  feedStatus: true,
  transportMs: true,
  marketMs: true,
  missingDrawings: true,
};
const integerOrNull = (v: unknown) => v === null || Number.isInteger(v);

describe.skipIf(!has('trade_plans.json'))('the plan list', () => {
  const raw = () => json('trade_plans.json') as PlanView[];

  it('arrives as rows of eight members, newest revision first, each of its type', async () => {
    const list = raw();
    expect(list.length).toBeGreaterThan(0);
    for (const row of list) {
      expect(Object.keys(row)).toEqual(Object.keys(PLAN_VIEW_KEYS));
      expect(typeof row.plan.id).toBe('string');
      expect(typeof row.plan.name).toBe('string');
      expect(typeof row.plan.enabled).toBe('boolean');
      expect(typeof row.state.stage).toBe('string');
      expect(Number.isInteger(row.revision)).toBe(true);
      expect([row.evaluatedMs, row.transportMs, row.marketMs].every(integerOrNull)).toBe(true);
      expect(row.feedStatus === null || typeof row.feedStatus === 'string').toBe(true);
      expect(row.missingDrawings.every((id) => typeof id === 'string')).toBe(true);
    }
    const revisions = list.map((row) => row.revision);
    expect(revisions).toEqual([...revisions].sort((a, b) => b - a));
    const statuses = list.map((row) => row.feedStatus);
    expect(statuses).toEqual(
      expect.arrayContaining(['REVIEW_PRICE_BASIS', 'UNSUPPORTED_REFERENCE', null]),
    );
    expect(list.some((row) => row.missingDrawings.length > 0)).toBe(true);
    expect(list.some((row) => row.evaluatedMs !== null)).toBe(true);
    shellAnswering({ list_trade_plans: () => list });
    expect(await listTradePlans()).toEqual(list);
    expect(calls.map(([command]) => command)).toEqual(['list_trade_plans']);
  });

  it("passes a row's revision back when it saves or deletes the plan", async () => {
    const [row] = raw();
    shellAnswering({
      save_trade_plan: () => row.revision + 1,
      delete_trade_plan: () => null,
    });
    expect(await saveTradePlan(row.plan, row.revision)).toBe(row.revision + 1);
    await deleteTradePlan(row.plan.id, row.revision);
    expect(calls).toEqual([
      ['save_trade_plan', { plan: row.plan, expectedRevision: row.revision, restart: false }],
      ['delete_trade_plan', { id: row.plan.id, revision: row.revision }],
    ]);
  });
});

describe.skipIf(!has('plan_signals.json'))('a page of the signal history', () => {
  it('arrives newest first, and the next page is asked for below its last id', async () => {
    const page = json('plan_signals.json') as PlanSignalItem[];
    expect(page.length).toBeGreaterThan(0);
    for (const item of page) {
      expect(Object.keys(item)).toEqual(
        'notification' in item ? ['id', 'signal', 'notification'] : ['id', 'signal'],
      );
      expect(Number.isInteger(item.id)).toBe(true);
      expect(typeof item.signal.planId).toBe('string');
      if (item.notification !== undefined) expect(typeof item.notification).toBe('string');
    }
    const ids = page.map((item) => item.id);
    expect(ids).toEqual([...ids].sort((a, b) => b - a));
    shellAnswering({ list_plan_signals: () => page });
    expect(await listPlanSignals()).toEqual(page);
    await listPlanSignals(ids[ids.length - 1]);
    expect(calls).toEqual([
      ['list_plan_signals', { before: null }],
      ['list_plan_signals', { before: ids[ids.length - 1] }],
    ]);
  });
});

describe.skipIf(!has('take_plan_focus.json'))('the clicked plan signal', () => {
  it('is the stored signal with its history id and notification outcome, handed over whole', async () => {
    const item = json('take_plan_focus.json') as Record<string, unknown>;
    expect(Object.keys(item)).toEqual(['id', 'signal', 'notification']);
    const signal = item.signal as Record<string, unknown>;
    expect(signal).toMatchObject({ planId: 'p1', kind: 'TAKE_PROFIT' });
    shellAnswering({ take_plan_focus: () => item });
    expect(await takePlanFocus()).toEqual(item);
    expect(calls.map(([command]) => command)).toEqual(['take_plan_focus']);
  });
});

describe.skipIf(!has('app_version.json'))('the version reply', () => {
  it('carries the five members, the links the interface opens among them', async () => {
    const reply = json('app_version.json') as Record<string, unknown>;
    expect(Object.keys(reply)).toEqual(['version', 'os', 'arch', 'repositoryUrl', 'releasesUrl']);
    expect(reply.version).toMatch(/^\d+\.\d+\.\d+/);
    expect(reply.repositoryUrl).toBe(APP_REPOSITORY_URL);
    expect(reply.releasesUrl).toBe(APP_RELEASES_URL);
    shellAnswering({ get_app_version: () => reply });
    expect(await getAppVersion()).toEqual(reply);
    expect(calls).toEqual([['get_app_version', {}]]);
  });
});

// The sections of the backup document and of the import's summary, in the core's order.
const BACKUP_SECTIONS = [
  'watchlists',
  'drawings',
  'plans',
  'journalEntries',
  'indicatorTemplates',
  'customIndicators',
  'drawingTemplates',
  'workspaceLayouts',
];

describe.skipIf(!has('workspace_backup.json') || !has('workspace_backup_summary.json'))(
  'the workspace backup',
  () => {
    const doc = () => json('workspace_backup.json') as WorkspaceBackupPayload;
    const section = (name: string) => doc()[name] as Array<Record<string, unknown>>;

    it('is one version-1 document of eight sections, without the interface preferences', async () => {
      const exported = doc();
      expect(Object.keys(exported)).toEqual([
        'version',
        'exportedAtMs',
        'secretsExcluded',
        ...BACKUP_SECTIONS,
      ]);
      expect(exported.version).toBe(1);
      expect(exported.secretsExcluded).toBe(true);
      expect(Number.isInteger(exported.exportedAtMs)).toBe(true);
      for (const name of BACKUP_SECTIONS) expect(section(name).length).toBeGreaterThan(0);
      // Each element is the record the interface's own lists read.
      for (const entry of section('journalEntries'))
        expect(Object.keys(entry)).toEqual(JOURNAL_ENTRY_MEMBERS);
      for (const group of section('watchlists') as unknown as WatchlistGroup[])
        expect(group.symbols.every((s) => typeof s === 'string')).toBe(true);
      expect(Object.keys(section('plans')[0])).toContain('scope');
      shellAnswering({ export_workspace_backup: () => exported });
      expect(await exportWorkspaceBackup()).toEqual(exported);
      expect(await exportWorkspaceBackup(false)).toEqual(exported);
      expect(calls).toEqual([
        ['export_workspace_backup', { includeSnapshots: true }],
        ['export_workspace_backup', { includeSnapshots: false }],
      ]);
    });

    it('goes back whole under "payload", and the summary counts what each section stored', async () => {
      const summary = json('workspace_backup_summary.json') as Record<string, number>;
      expect(Object.keys(summary)).toEqual(BACKUP_SECTIONS);
      for (const name of BACKUP_SECTIONS) expect(summary[name]).toBe(section(name).length);
      const payload = { ...doc(), frontendPrefs: { theme: 'dark' } };
      shellAnswering({ import_workspace_backup: () => summary });
      expect(await importWorkspaceBackup(payload)).toEqual(summary);
      expect(calls).toEqual([['import_workspace_backup', { payload }]]);
    });
  },
);
