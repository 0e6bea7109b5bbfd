import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { IndicatorMetadata } from '../src/core/types';
import {
  applyTemplate,
  chooseBenchmark,
  moveIndicator,
  newInstance,
  newInstanceId,
  PRESET_TEMPLATES,
  refreshInstance,
} from '../src/views/indicators/instances';
import { indicatorTitle } from '../src/views/indicators/titles';
import type { IndicatorInstance } from '../src/workspace/workspace';

// The core's own catalog, as `list_indicators` answers it.
const CATALOG = JSON.parse(
  readFileSync(new URL('../../testdata/indicators/catalog.json', import.meta.url), 'utf8'),
) as IndicatorMetadata[];
const meta = (kind: string) => CATALOG.find((m) => m.kind === kind)!;
const inst = (
  kind: string,
  params: Record<string, unknown> = {},
  id = kind,
): IndicatorInstance => ({
  instanceId: id,
  kind,
  params,
  visible: true,
});

const SPY = 'US:ARCA:SPY';
const QQQ = 'US:NASDAQ:QQQ';
const IWM = 'US:ARCA:IWM';
const BTC = 'CRYPTO:BINANCE:BTCUSDT';
const ETH = 'CRYPTO:BINANCE:ETHUSDT';

describe('adding an indicator to a pane', () => {
  it('names an instance by its kind, the time in base 36 and a counter', () => {
    const a = newInstanceId('EMA', 1_700_000_000_000);
    const b = newInstanceId('EMA', 1_700_000_000_000);
    expect(a).toMatch(/^ind-ema-loyw3v28-\d+$/);
    expect(b).not.toBe(a);
    expect(newInstanceId('CUSTOM:cf_my rsi', 36)).toMatch(/^ind-custom-cf_my-rsi-10-\d+$/);
  });

  it('cycles the periods and colours of repeated moving averages', () => {
    // [already on the pane, period, colour]
    const cases: Array<[number, number, string | undefined]> = [
      [0, 20, undefined],
      [1, 50, '#f59e0b'],
      [2, 200, '#ec4899'],
      [3, 10, '#a78bfa'],
      [4, 100, '#26a69a'],
      [5, 5, '#fb7185'],
      [6, 20, '#4ade80'],
      [7, 50, '#38bdf8'],
    ];
    for (const kind of ['SMA', 'EMA', 'WMA'])
      for (const [count, period, color] of cases) {
        const existing = Array.from({ length: count }, (_, k) => inst(kind, {}, `x${k}`));
        const added = newInstance(meta(kind), existing, 'US:NASDAQ:AAPL');
        expect(added.params.period, `${kind} after ${count}`).toBe(period);
        expect(added.colors?.value, `${kind} after ${count}`).toBe(color);
      }
    // Another kind on the pane does not count; several outputs or a sub-pane keep the defaults.
    expect(newInstance(meta('EMA'), [inst('SMA')], BTC).params.period).toBe(20);
    expect(newInstance(meta('BOLL'), [inst('BOLL')], BTC).colors).toBeUndefined();
    expect(newInstance(meta('RSI'), [inst('RSI')], BTC).colors).toBeUndefined();
    expect(newInstance(meta('RSI'), [inst('RSI')], BTC).params).toEqual({
      period: 14,
      source: 'close',
    });
  });

  it('picks the first free benchmark of the market, else the market default', () => {
    const cases: Array<[string, string[], string]> = [
      ['CRYPTO:BINANCE:SOLUSDT', [], BTC],
      [BTC, [], ETH],
      [BTC, [ETH], SPY],
      [BTC, [ETH, SPY], ETH],
      ['CRYPTO:OKX:BTCUSDT', [BTC, ETH, SPY], 'CRYPTO:OKX:ETHUSDT'],
      ['CRYPTO:BINANCE:SOLUSDT', [BTC, ETH, SPY], BTC],
      ['CN:SSE:600519', [], 'CN:SSE:000001'],
      ['CN:SSE:000001', [], 'CN:SSE:510300'],
      ['CN:SZSE:300750', ['CN:SSE:000001', 'CN:SSE:510300'], 'CN:SZSE:399001'],
      ['US:NASDAQ:AAPL', [], SPY],
      ['US:NASDAQ:AAPL', [SPY], QQQ],
      [SPY, [], QQQ],
      ['US:NASDAQ:AAPL', [SPY, QQQ, IWM], SPY],
    ];
    for (const [symbol, used, expected] of cases)
      expect(chooseBenchmark(symbol, used), `${symbol} with ${used.join(',')}`).toBe(expected);
    const existing = [inst('RS', { benchmark: SPY }), inst('EMA', { benchmark: QQQ })];
    expect(newInstance(meta('RS'), existing, 'US:NASDAQ:AAPL').params.benchmark).toBe(QQQ);
  });

  it('keeps SESSION_HL out of the main scale', () => {
    expect(newInstance(meta('SESSION_HL'), [], BTC).scaleBinding).toBe('NO_SCALE');
    expect(newInstance(meta('VWAP'), [], BTC).scaleBinding).toBeUndefined();
  });
});

describe('templates and moves', () => {
  it('applies a template as fresh copies with positional ids', () => {
    const tpl = PRESET_TEMPLATES.find((p) => p.id === 'builtin-ict-smc-fvg')!;
    const applied = applyTemplate(tpl.items, 36 * 36);
    expect(applied.map((i) => i.instanceId)).toEqual([
      'smc-tpl-0-100',
      'fvg-tpl-1-100',
      'session_hl-tpl-2-100',
      'vol-tpl-3-100',
    ]);
    expect(applied[1].params).toMatchObject({ maxZones: 6, showMidline: true, mitigation: 'fill' });
    applied[1].params.maxZones = 99;
    expect(tpl.items[1].params.maxZones).toBe(6);
    expect(PRESET_TEMPLATES.map((p) => p.items.length)).toEqual([4, 7, 5, 4, 4, 0]);
  });

  it('moves an indicator past those of the other placement to its neighbour', () => {
    const list = [
      inst('EMA', {}, 'e1'),
      inst('MACD', {}, 'm'),
      inst('EMA', {}, 'e2'),
      inst('RSI', {}, 'r'),
    ];
    const ids = (l: IndicatorInstance[]) => l.map((i) => i.instanceId);
    expect(ids(moveIndicator(list, 'r', -1, CATALOG))).toEqual(['e1', 'r', 'e2', 'm']);
    expect(ids(moveIndicator(list, 'm', 1, CATALOG))).toEqual(['e1', 'r', 'e2', 'm']);
    expect(moveIndicator(list, 'm', -1, CATALOG)).toBe(list);
    expect(moveIndicator(list, 'r', 1, CATALOG)).toBe(list);
    expect(ids(moveIndicator(list, 'e2', -1, CATALOG))).toEqual(['e2', 'm', 'e1', 'r']);
  });

  it('keeps the values of parameters that still exist when a formula changes', () => {
    const changed: IndicatorMetadata = {
      kind: 'CUSTOM:cf_x',
      name: 'X',
      shortName: 'X',
      category: 'CUSTOM',
      placement: 'SUB_PANE',
      params: [
        { key: 'n', label: 'N', paramType: 'int', defaultValue: 14 },
        { key: 'm', label: 'M', paramType: 'float', defaultValue: 1.5 },
      ],
      outputs: [
        { key: 'k', label: 'K', plotType: 'LINE', defaultColor: '#38bdf8', lineWidth: 1.5 },
      ],
    };
    const old: IndicatorInstance = {
      ...inst('CUSTOM:cf_x', { n: 30, gone: 4 }),
      colors: { k: '#ffffff', old: '#000000' },
      lineWidths: { old: 3 },
    };
    const next = refreshInstance(old, changed);
    expect(next.params).toEqual({ n: 30, m: 1.5 });
    expect(next.colors).toEqual({ k: '#ffffff' });
    expect(next.lineWidths).toEqual({});
    expect(next.instanceId).toBe(old.instanceId);
  });
});

describe('indicator titles', () => {
  it.each([
    ['SMA', {}, 'SMA (20)'],
    ['EMA', { period: 50 }, 'EMA (50)'],
    ['BOLL', { period: 20, stdDev: 2 }, 'BOLL (20, 2)'],
    ['BOLL', { period: 20, stdDev: 2.5 }, 'BOLL (20, 2.5)'],
    ['MACD', {}, 'MACD (12, 26, 9)'],
    ['RS', { benchmark: SPY, maPeriod: 20 }, 'RS (SPY, 20)'],
    ['RS', { benchmark: 'us:nasdaq:qqq', maPeriod: 0 }, 'RS (QQQ)'],
    ['KDJ', {}, 'KDJ (9, 3, 3)'],
    ['SUPERTREND', { period: 10, multiplier: 3 }, 'SuperTrend (10, 3)'],
    ['EMA_RIBBON', {}, 'EMA Ribbon (8/13/21/55)'],
    ['DONCHIAN', {}, 'Donchian (20)'],
    ['SMC', { swingLength: 5 }, 'SMC (5)'],
    ['VWAP', {}, 'VWAP'],
    ['OBV', {}, 'OBV'],
    ['SESSION_HL', {}, 'PDH/PDL'],
    ['FVG', { minGapPct: 0 }, 'FVG'],
    ['FVG', { minGapPct: 0.25 }, 'FVG (0.25%)'],
    ['RSI', { period: 0 }, 'RSI (1)'],
  ])('%s %j is %s', (kind, params, title) => {
    expect(indicatorTitle(kind, params)).toBe(title);
  });

  it('titles a formula by its short name (else its name) and its values', () => {
    const m: IndicatorMetadata = {
      kind: 'CUSTOM:cf_a',
      name: 'Dual MA Cross Signals',
      shortName: 'MA_CROSS',
      category: 'CUSTOM',
      placement: 'MAIN',
      params: [
        { key: 'fast', label: 'Fast', paramType: 'int', defaultValue: 9 },
        { key: 'mult', label: 'Mult', paramType: 'float', defaultValue: 1.5 },
      ],
      outputs: [],
    };
    expect(indicatorTitle(m.kind, { fast: 12 }, m)).toBe('MA_CROSS (12, 1.5)');
    expect(indicatorTitle(m.kind, {}, { ...m, shortName: '', params: [] })).toBe(
      'Dual MA Cross Signals',
    );
    expect(indicatorTitle('CUSTOM:cf_gone', {}, null)).toBe('CUSTOM:cf_gone');
  });
});
