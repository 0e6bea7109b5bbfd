// The readable text of a plan's conditions, in English and Chinese: the one text that the
// editor, the rule digest, the run log and the AI export show.

import type { Locale } from '../locale/locale';
import { plainDecimal } from '../packets/decimal';
import { DASH, roundTo } from './numbers';
import {
  isGroup,
  refOf,
  valueOf,
  type CompareType,
  type Condition,
  type GroupOp,
  type Operand,
} from './planTypes';

const OPERAND_WORDS: Record<string, Record<Locale, string>> = {
  'price:last': { en: 'Last price', zh: '最新价' },
  'bar:close': { en: 'Close', zh: '收盘价' },
  'bar:open': { en: 'Open', zh: '开盘价' },
  'bar:high': { en: 'High', zh: '最高价' },
  'bar:low': { en: 'Low', zh: '最低价' },
  'bar:volume': { en: 'Volume', zh: '成交量' },
};

const COMPARE_WORDS: Record<CompareType, Record<Locale, string>> = {
  GT: { en: 'above', zh: '高于' },
  LT: { en: 'below', zh: '低于' },
  CROSS_UP: { en: 'crosses above', zh: '上穿' },
  CROSS_DOWN: { en: 'crosses below', zh: '下穿' },
  TOUCH: { en: 'touches', zh: '触及' },
  BETWEEN: { en: 'between', zh: '介于' },
};

const JOINS: Record<GroupOp, Record<Locale, string>> = {
  AND: { en: ' and ', zh: ' 且 ' },
  OR: { en: ' or ', zh: ' 或 ' },
  SEQUENCE: { en: ' then ', zh: ' 随后 ' },
};

/** Kinds whose key holds an underscore of their own. */
const COMPOUND_KINDS = ['ema_ribbon', 'session_hl'];

/** An indicator key split into its kind (upper case) and its parameters. */
export function splitIndicatorKey(key: string): { kind: string; params: string[] } {
  const lower = key.toLowerCase();
  const compound = COMPOUND_KINDS.find((k) => lower === k || lower.startsWith(`${k}_`));
  const kindText = compound ?? key.split('_')[0];
  const rest = key.slice(kindText.length).replace(/^_/, '');
  return { kind: kindText.toUpperCase(), params: rest === '' ? [] : rest.split('_') };
}

/** "indicator:" + key + ":" + output, split; null for any other reference. */
export function parseIndicatorRef(ref: string): { key: string; output: string } | null {
  if (!ref.startsWith('indicator:')) return null;
  const rest = ref.slice('indicator:'.length);
  const cut = rest.lastIndexOf(':');
  if (cut <= 0) return null;
  return { key: rest.slice(0, cut), output: rest.slice(cut + 1) };
}

/** "drawing:" + id + ":" + part, split; null for any other reference. */
export function parseDrawingRef(ref: string): { id: string; part: string } | null {
  if (!ref.startsWith('drawing:')) return null;
  const rest = ref.slice('drawing:'.length);
  const cut = rest.lastIndexOf(':');
  if (cut <= 0) return null;
  return { id: rest.slice(0, cut), part: rest.slice(cut + 1) };
}

/** An indicator reference as "EMA(20)", "MACD(12, 26, 9) DIF", "PDH/PDL PDH". */
export function indicatorText(key: string, output: string): string {
  const { kind, params } = splitIndicatorKey(key);
  let head: string;
  if (kind === 'EMA_RIBBON') head = 'EMA_RIBBON';
  else if (kind === 'SESSION_HL') head = 'PDH/PDL';
  else {
    const shown = params.filter((p) => p.toLowerCase() !== 'close');
    head = shown.length > 0 ? `${kind}(${shown.join(', ')})` : kind;
  }
  return output.toLowerCase() === 'value' ? head : `${head} ${output.toUpperCase()}`;
}

export interface TextOptions {
  /** A drawing's readable name ("Fib 0.618"); without it a drawing reads "Drawing" and its part. */
  drawingLabel?: (id: string, part: string) => string | null;
}

function numberText(v: number): string {
  return plainDecimal(roundTo(v, 8));
}

export function operandText(
  o: Operand | null | undefined,
  lang: Locale,
  opts: TextOptions = {},
): string {
  const v = valueOf(o);
  if (v !== null) return numberText(v);
  const ref = refOf(o);
  if (ref === null) return DASH;
  const word = OPERAND_WORDS[ref];
  if (word) return word[lang];
  const ind = parseIndicatorRef(ref);
  if (ind) return indicatorText(ind.key, ind.output);
  const dr = parseDrawingRef(ref);
  if (dr) {
    const label = opts.drawingLabel?.(dr.id, dr.part);
    return label ?? `${lang === 'zh' ? '画线' : 'Drawing'} ${dr.part}`;
  }
  return ref;
}

export function compareText(type: CompareType, lang: Locale): string {
  return (COMPARE_WORDS[type] ?? COMPARE_WORDS.TOUCH)[lang];
}

/** The readable condition: leaves as "Last price crosses above 101.5", groups joined. */
export function conditionText(
  c: Condition | null | undefined,
  lang: Locale,
  opts: TextOptions = {},
): string {
  if (!c || typeof c !== 'object') return DASH;
  if (isGroup(c)) {
    if (c.conditions.length === 0) return DASH;
    const join = (JOINS[c.op] ?? JOINS.AND)[lang];
    return c.conditions
      .map((x) =>
        isGroup(x) && x.conditions.length > 1
          ? `(${conditionText(x, lang, opts)})`
          : conditionText(x, lang, opts),
      )
      .join(join);
  }
  const left = operandText(c.left, lang, opts);
  const right = operandText(c.right, lang, opts);
  const cmp = compareText(c.type, lang);
  if (c.type === 'BETWEEN') return `${left} ${cmp} ${right} – ${operandText(c.upper, lang, opts)}`;
  return `${left} ${cmp} ${right}`;
}
