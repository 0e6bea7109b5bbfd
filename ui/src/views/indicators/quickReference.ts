// The formula editor's quick reference: each item a label, the snippet a click inserts and a
// tip in both languages (the table's own texts), by group. Inserting replaces the selection and
// leaves the cursor after the snippet; without a cursor the snippet goes on a new line.

import presetFile from './formulaPresets.json';

export interface QuickItem {
  label: string;
  snippet: string;
  tip: { en: string; zh: string };
}

export interface QuickGroup {
  /** Dictionary key of the group's title. */
  titleKey: string;
  items: QuickItem[];
}

const item = (label: string, snippet: string, en: string, zh: string): QuickItem => ({
  label,
  snippet,
  tip: { en, zh },
});

export const QUICK_REFERENCE: readonly QuickGroup[] = [
  {
    titleKey: 'formula.grpSeries',
    items: [
      item(
        'O / H / L / C / V',
        'C',
        'Open / High / Low / Close / Volume',
        '开 / 高 / 低 / 收 / 量',
      ),
      item('HLC3 / HL2 / OHLC4', 'HLC3', 'Typical / Mid / Avg price', '典型价 / 中价 / 均价'),
      item(
        'TR / OBV / BARPOS',
        'TR',
        'True Range / OBV / Bar index',
        '真实波幅 / 能量潮 / K线序号',
      ),
      item('NA', 'NA', 'NaN (split-color conditional lines)', '空值（用于条件变色断线）'),
    ],
  },
  {
    titleKey: 'formula.grpMa',
    items: [
      item('MA(X, N)', 'MA(C, 20)', 'Simple Moving Average', '简单移动平均'),
      item('EMA(X, N)', 'EMA(C, 20)', 'Exponential Moving Average', '指数移动平均'),
      item('SMA(X, N, M)', 'SMA(C, 9, 1)', 'Recursive weighted moving average', '递归加权平滑'),
      item('WMA(X, N)', 'WMA(C, 20)', 'Weighted Moving Average', '线性加权均线'),
      item('RMA(X, N)', 'RMA(C, 14)', 'Wilder smoothing (ta.rma)', 'Wilder 平滑均线'),
      item('DMA(X, A)', 'DMA(C, 0.2)', 'Dynamic Moving Average', '动态移动平均'),
    ],
  },
  {
    titleKey: 'formula.grpStats',
    items: [
      item('REF(X, N)', 'REF(C, 1)', 'Value N bars ago', 'N 周期前的值'),
      item('HHV / LLV(X, N)', 'HHV(H, 20)', 'Highest / Lowest in N bars', 'N 周期最高 / 最低值'),
      item(
        'HHVBARS / LLVBARS',
        'HHVBARS(H, 20)',
        'Bars since highest / lowest',
        '最高/低点距今 K 线数',
      ),
      item('STD / STDP(X, N)', 'STDP(C, 20)', 'Sample / Population StdDev', '样本 / 总体标准差'),
      item('AVEDEV(X, N)', 'AVEDEV(HLC3, 14)', 'Mean Absolute Deviation', '平均绝对偏差 (CCI)'),
      item(
        'SUM / DIFF / ROC',
        'SUM(V, 10)',
        'Rolling sum / diff / ROC%',
        '区间求和 / 差值 / 涨跌幅%',
      ),
      item(
        'SLOPE / LINREG',
        'LINREG(C, 20)',
        'Linear regression slope / value',
        '线性回归斜率 / 回归值',
      ),
      item('ATR(N) / RSI(N)', 'ATR(14)', 'Built-in Wilder ATR / RSI', '内置真实波幅 / 强弱指标'),
    ],
  },
  {
    titleKey: 'formula.grpCond',
    items: [
      item('CROSS(A, B)', 'CROSS(MA(C, 5), MA(C, 20))', 'A crosses above B', 'A 上穿 B（金叉）'),
      item(
        'CROSSDOWN(A, B)',
        'CROSSDOWN(MA(C, 5), MA(C, 20))',
        'A crosses below B',
        'A 下穿 B（死叉）',
      ),
      item('IF(Cond, A, B)', 'IF(C > O, C, NA)', 'Conditional ternary', '条件分支'),
      item(
        'COUNT / EXIST / EVERY',
        'COUNT(C > O, 5)',
        'Count / Any / All in N bars',
        'N 周期满足次数/存在/全部',
      ),
      item(
        'BARSLAST(Cond)',
        'BARSLAST(CROSS(C, MA(C, 20)))',
        'Bars since condition was true',
        '上次条件成立距今周期',
      ),
      item(
        'VALUEWHEN(Cond, X)',
        'VALUEWHEN(C > O, H)',
        'Value of X when cond held',
        '上次条件成立时的 X 值',
      ),
      item(
        'MAX / MIN / ABS / NZ',
        'NZ(C, 0)',
        'Max / Min / Abs / NaN fallback',
        '极值 / 绝对值 / 空值替换',
      ),
    ],
  },
  {
    titleKey: 'formula.grpPlots',
    items: [
      item(
        'FILL(UP, DN, COLOR)',
        'FILL(UP, DN, COLORBLUE);',
        'Fill cloud between 2 series',
        '双线之间云带填充',
      ),
      item(
        'HLINE(Val, COLOR)',
        'HLINE(0, COLORGRAY);',
        'Horizontal reference line',
        '水平参考虚线',
      ),
      item(
        'COLORSTICK / VOLSTICK',
        ', COLORSTICK',
        'Momentum / Volume histogram',
        '动量柱状图 / 成交量柱',
      ),
      item(
        'CIRCLEDOT / DASHED / NODRAW',
        ', DASHED, LINETHICK2',
        'Dot / Dashed / Width / Legend-only',
        '圆点 / 虚线 / 线宽 / 仅读数',
      ),
    ],
  },
];

/**
 * The text with `snippet` put in place of the selection [start, end), and the cursor after it;
 * without a selection (null) the snippet is appended on a new line.
 */
export function insertSnippet(
  text: string,
  snippet: string,
  selection: { start: number; end: number } | null,
): { text: string; cursor: number } {
  if (!selection) {
    const sep = text === '' || text.endsWith('\n') ? '' : '\n';
    const next = `${text}${sep}${snippet}`;
    return { text: next, cursor: next.length };
  }
  const start = Math.max(0, Math.min(text.length, selection.start));
  const end = Math.max(start, Math.min(text.length, selection.end));
  return {
    text: text.slice(0, start) + snippet + text.slice(end),
    cursor: start + snippet.length,
  };
}

// ---- presets

export interface FormulaPreset {
  id: string;
  placement: 'MAIN' | 'SUB_PANE';
  shortName: string;
  en: { name: string; notes: string };
  zh: { name: string; notes: string };
  source: string;
}

export const FORMULA_PRESETS = (presetFile as { presets: FormulaPreset[] }).presets;

/** A preset as the editor shows it: its notes as the first (comment) line of the source. */
export function presetDraft(p: FormulaPreset, locale: 'zh' | 'en') {
  const texts = p[locale];
  return {
    name: texts.name,
    shortName: p.shortName,
    placement: p.placement,
    description: texts.notes,
    source: `// ${texts.notes}\n${p.source}`,
  };
}

/** The text after "Tab": two spaces in place of the selection. */
export const TAB_TEXT = '  ';
