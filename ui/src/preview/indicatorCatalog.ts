// The interface's own copy of the core's built-in indicator catalog, answered
// by `list_indicators` in the browser preview.

import type { IndicatorMetadata, IndicatorOutputSchema, IndicatorParamSchema } from '../core/types';

export type { IndicatorMetadata, IndicatorOutputSchema, IndicatorParamSchema } from '../core/types';

const source: IndicatorParamSchema = {
  key: 'source',
  label: 'Source',
  paramType: 'source',
  defaultValue: 'close',
};
const int = (
  key: string,
  label: string,
  defaultValue: number,
  min: number,
  max: number,
): IndicatorParamSchema => ({
  key,
  label,
  paramType: 'int',
  defaultValue,
  min,
  max,
  step: 1,
});
const float = (
  key: string,
  label: string,
  defaultValue: number,
  min: number,
  max: number,
  step: number,
): IndicatorParamSchema => ({
  key,
  label,
  paramType: 'float',
  defaultValue,
  min,
  max,
  step,
});
const bool = (key: string, label: string, defaultValue: boolean): IndicatorParamSchema => ({
  key,
  label,
  paramType: 'bool',
  defaultValue,
});
const select = (
  key: string,
  label: string,
  options: Array<[string, string]>,
): IndicatorParamSchema => ({
  key,
  label,
  paramType: 'select',
  defaultValue: options[0][0],
  options: options.map(([value, text]) => ({ value, label: text })),
});
const line = (
  key: string,
  label: string,
  defaultColor: string,
  lineWidth: number,
  lineDash?: number[],
): IndicatorOutputSchema =>
  lineDash
    ? { key, label, plotType: 'LINE', defaultColor, lineWidth, lineDash }
    : { key, label, plotType: 'LINE', defaultColor, lineWidth };
const structure = (
  key: string,
  label: string,
  defaultColor: string,
  lineWidth: number,
): IndicatorOutputSchema => ({
  key,
  label,
  plotType: 'STRUCTURE',
  defaultColor,
  lineWidth,
});
const dashedLines = (...lines: Array<[number, string]>) =>
  lines.map(([value, color]) => ({ value, color, dashed: true }));

type Entry = Omit<IndicatorMetadata, 'placement'>;
const main = (e: Entry): IndicatorMetadata => ({ ...e, placement: 'MAIN' });
const sub = (e: Entry): IndicatorMetadata => ({ ...e, placement: 'SUB_PANE' });

export function builtinIndicatorCatalog(): IndicatorMetadata[] {
  return [
    main({
      kind: 'SMA',
      name: 'Simple Moving Average',
      shortName: 'SMA',
      category: 'TREND',
      params: [int('period', 'Period', 20, 1, 2000), source],
      outputs: [line('value', 'SMA', '#f59e0b', 1.5)],
    }),
    main({
      kind: 'EMA',
      name: 'Exponential Moving Average',
      shortName: 'EMA',
      category: 'TREND',
      params: [int('period', 'Period', 20, 1, 2000), source],
      outputs: [line('value', 'EMA', '#38bdf8', 1.5)],
    }),
    main({
      kind: 'WMA',
      name: 'Weighted Moving Average',
      shortName: 'WMA',
      category: 'TREND',
      params: [int('period', 'Period', 20, 1, 2000), source],
      outputs: [line('value', 'WMA', '#a78bfa', 1.5)],
    }),
    main({
      kind: 'BOLL',
      name: 'Bollinger Bands',
      shortName: 'BOLL',
      category: 'VOLATILITY',
      params: [
        int('period', 'Period', 20, 2, 500),
        float('stdDev', 'StdDev', 2.0, 0.1, 10, 0.1),
        source,
      ],
      outputs: [
        line('upper', 'UP', '#38bdf8', 1.2),
        line('middle', 'MID', '#f59e0b', 1.2, [4, 3]),
        line('lower', 'DN', '#38bdf8', 1.2),
      ],
      bandFill: { upperKey: 'upper', lowerKey: 'lower', color: 'rgba(56, 189, 248, 0.065)' },
    }),
    main({
      kind: 'VWAP',
      name: 'Volume Weighted Average Price',
      shortName: 'VWAP',
      category: 'VOLUME',
      params: [],
      outputs: [line('value', 'VWAP', '#ec4899', 1.5)],
    }),
    main({
      kind: 'SUPERTREND',
      name: 'SuperTrend',
      shortName: 'ST',
      category: 'TREND',
      params: [
        int('period', 'ATR Period', 10, 1, 500),
        float('multiplier', 'Multiplier', 3.0, 0.1, 20, 0.1),
      ],
      outputs: [
        line('value', 'ST', 'rgba(148, 163, 184, 0.35)', 1, [2, 3]),
        line('up', 'UP', '#26a69a', 1.8),
        line('down', 'DN', '#ef5350', 1.8),
      ],
    }),
    main({
      kind: 'EMA_RIBBON',
      name: 'EMA Ribbon (4-Line)',
      shortName: 'RIBBON',
      category: 'TREND',
      params: [
        int('fast', 'Fast EMA', 8, 1, 500),
        int('mid1', 'Mid 1 EMA', 13, 1, 500),
        int('mid2', 'Mid 2 EMA', 21, 1, 500),
        int('slow', 'Slow EMA', 55, 1, 500),
        source,
      ],
      outputs: [
        line('e1', 'E1', '#38bdf8', 1.3),
        line('e2', 'E2', '#60a5fa', 1.3),
        line('e3', 'E3', '#f59e0b', 1.4),
        line('e4', 'E4', '#ef5350', 1.5),
      ],
      bandFill: { upperKey: 'e1', lowerKey: 'e4', color: 'rgba(56, 189, 248, 0.06)' },
    }),
    main({
      kind: 'SESSION_HL',
      name: 'Previous Day High / Low & Open',
      shortName: 'PDH/PDL',
      category: 'TREND',
      params: [],
      outputs: [
        line('pdh', 'PDH', '#26a69a', 1.2, [5, 3]),
        line('pdl', 'PDL', '#ef5350', 1.2, [5, 3]),
        line('dopen', 'DO', '#f59e0b', 1.1, [2, 3]),
      ],
    }),
    main({
      kind: 'DONCHIAN',
      name: 'Donchian Channels',
      shortName: 'DC',
      category: 'VOLATILITY',
      params: [int('period', 'Period', 20, 2, 500)],
      outputs: [
        line('upper', 'UP', '#2dd4bf', 1.2),
        line('middle', 'MID', '#94a3b8', 1.1, [4, 3]),
        line('lower', 'DN', '#fb7185', 1.2),
      ],
      bandFill: { upperKey: 'upper', lowerKey: 'lower', color: 'rgba(45, 212, 191, 0.055)' },
    }),
    main({
      kind: 'FVG',
      name: 'Fair Value Gap (FVG)',
      shortName: 'FVG',
      category: 'STRUCTURE',
      params: [
        float('minGapPct', 'Min Gap %', 0.0, 0, 10, 0.05),
        select('mitigation', 'Mitigation', [
          ['fill', 'Full Wick Fill'],
          ['close', 'Close Fill'],
          ['touch', 'First Touch'],
        ]),
        bool('showMitigated', 'Show Mitigated', false),
        bool('showMidline', 'Show 50% CE Midline', true),
        int('maxZones', 'Max Zones', 12, 1, 100),
      ],
      outputs: [
        structure('bull', 'Bull FVG', '#26a69a', 1),
        structure('bear', 'Bear FVG', '#ef5350', 1),
      ],
    }),
    main({
      kind: 'SMC',
      name: 'Smart Money Concepts (BOS/CHoCH + OB)',
      shortName: 'SMC',
      category: 'STRUCTURE',
      params: [
        int('swingLength', 'Swing Length', 5, 2, 50),
        bool('showStructure', 'BOS / CHoCH', true),
        bool('showOrderBlocks', 'Order Blocks', true),
        select('obMitigation', 'OB Mitigation', [
          ['wick', 'Wick Break'],
          ['close', 'Close Break'],
        ]),
        int('maxOrderBlocks', 'Max Order Blocks', 6, 1, 30),
        bool('showSwings', 'Swing Labels (HH/HL/LH/LL)', true),
      ],
      outputs: [
        structure('bull', 'Bull / SH', '#26a69a', 1.2),
        structure('bear', 'Bear / SL', '#ef5350', 1.2),
      ],
    }),
    sub({
      kind: 'VOL',
      name: 'Volume + MA',
      shortName: 'VOL',
      category: 'VOLUME',
      params: [int('maPeriod', 'MA Period', 20, 1, 500)],
      outputs: [
        {
          key: 'volume',
          label: 'VOL',
          plotType: 'VOLUME_BAR',
          defaultColor: '#26a69a',
          lineWidth: 1,
        },
        line('ma', 'MA', '#f59e0b', 1.3),
      ],
      scaleHint: { includeZero: true, pinBottomZero: true, compactAxis: true, precision: 2 },
    }),
    sub({
      kind: 'MACD',
      name: 'MACD (12, 26, 9)',
      shortName: 'MACD',
      category: 'MOMENTUM',
      params: [
        int('fast', 'Fast', 12, 1, 500),
        int('slow', 'Slow', 26, 1, 500),
        int('signal', 'Signal', 9, 1, 500),
        source,
      ],
      outputs: [
        {
          key: 'hist',
          label: 'HIST',
          plotType: 'HISTOGRAM',
          defaultColor: '#26a69a',
          lineWidth: 1,
        },
        line('dif', 'DIF', '#38bdf8', 1.4),
        line('dea', 'DEA', '#f59e0b', 1.4),
      ],
      referenceLines: dashedLines([0, 'rgba(148, 163, 184, 0.35)']),
      scaleHint: { includeZero: true, precision: 4 },
    }),
    sub({
      kind: 'RSI',
      name: 'Relative Strength Index',
      shortName: 'RSI',
      category: 'MOMENTUM',
      params: [int('period', 'Period', 14, 1, 500), source],
      outputs: [line('value', 'RSI', '#a78bfa', 1.5)],
      referenceLines: dashedLines(
        [70, 'rgba(239, 83, 80, 0.45)'],
        [50, 'rgba(148, 163, 184, 0.22)'],
        [30, 'rgba(38, 166, 154, 0.45)'],
      ),
      referenceBand: { low: 30, high: 70, color: 'rgba(167, 139, 250, 0.055)' },
      scaleHint: { softMin: 15, softMax: 85, precision: 2 },
    }),
    sub({
      kind: 'RS',
      name: 'Relative Strength Line',
      shortName: 'RS',
      category: 'MOMENTUM',
      params: [
        { key: 'benchmark', label: 'Benchmark', paramType: 'symbol', defaultValue: 'US:ARCA:SPY' },
        int('maPeriod', 'MA Period', 20, 0, 500),
        source,
      ],
      outputs: [line('value', 'RS', '#38bdf8', 1.5), line('ma', 'MA', '#f59e0b', 1.2)],
      scaleHint: { precision: 4 },
    }),
    sub({
      kind: 'KDJ',
      name: 'Stochastic KDJ',
      shortName: 'KDJ',
      category: 'MOMENTUM',
      params: [
        int('period', 'Period', 9, 1, 500),
        int('kSmooth', 'K Smooth', 3, 1, 100),
        int('dSmooth', 'D Smooth', 3, 1, 100),
      ],
      outputs: [
        line('k', 'K', '#38bdf8', 1.3),
        line('d', 'D', '#f59e0b', 1.3),
        line('j', 'J', '#ec4899', 1.3),
      ],
      referenceLines: dashedLines([80, 'rgba(239, 83, 80, 0.4)'], [20, 'rgba(38, 166, 154, 0.4)']),
      scaleHint: { softMin: 0, softMax: 100, precision: 2 },
    }),
    sub({
      kind: 'ATR',
      name: 'Average True Range',
      shortName: 'ATR',
      category: 'VOLATILITY',
      params: [int('period', 'Period', 14, 1, 500)],
      outputs: [line('value', 'ATR', '#fb923c', 1.5)],
      scaleHint: { pinBottomZero: true, precision: 4 },
    }),
    sub({
      kind: 'OBV',
      name: 'On-Balance Volume',
      shortName: 'OBV',
      category: 'VOLUME',
      params: [],
      outputs: [line('value', 'OBV', '#2dd4bf', 1.5)],
      referenceLines: dashedLines([0, 'rgba(148, 163, 184, 0.3)']),
      scaleHint: { compactAxis: true, precision: 2 },
    }),
    sub({
      kind: 'ADX',
      name: 'Average Directional Index',
      shortName: 'ADX',
      category: 'TREND',
      params: [int('period', 'Period', 14, 1, 500)],
      outputs: [
        line('adx', 'ADX', '#f8fafc', 1.6),
        line('plus_di', '+DI', '#26a69a', 1.2),
        line('minus_di', '-DI', '#ef5350', 1.2),
      ],
      referenceLines: dashedLines([25, 'rgba(245, 158, 11, 0.45)']),
      scaleHint: { includeZero: true, pinBottomZero: true, softMin: 0, softMax: 60, precision: 2 },
    }),
  ];
}
