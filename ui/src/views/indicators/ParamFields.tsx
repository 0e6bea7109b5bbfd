// The input fields of an indicator's parameters: numbers with their range and step, price
// sources, switches, selections and the relative-strength benchmark with its search.

import { useEffect, useState } from 'react';
import { searchLocalSymbols } from '../../core/commands';
import type { IndicatorParamSchema, SymbolInfo } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';

const SOURCES: Array<[value: string, key: string | null, text?: string]> = [
  ['close', 'ind.srcClose'],
  ['open', 'ind.srcOpen'],
  ['high', 'ind.srcHigh'],
  ['low', 'ind.srcLow'],
  ['hl2', null, '(H+L)/2'],
  ['hlc3', null, '(H+L+C)/3'],
  ['ohlc4', null, '(O+H+L+C)/4'],
];

/** The structure overlays' parameters and choices carry labels of their own. */
const LABELS: Record<string, string> = {
  'FVG.minGapPct': 'indx.fvgMinGap',
  'FVG.mitigation': 'indx.fvgMitigation',
  'FVG.showMitigated': 'indx.fvgShowMitigated',
  'FVG.showMidline': 'indx.fvgMidline',
  'FVG.maxZones': 'indx.fvgMaxZones',
  'SMC.swingLength': 'indx.smcSwing',
  'SMC.showStructure': 'indx.smcStructure',
  'SMC.showOrderBlocks': 'indx.smcBlocks',
  'SMC.obMitigation': 'indx.smcObMitigation',
  'SMC.maxOrderBlocks': 'indx.smcMaxBlocks',
  'SMC.showSwings': 'indx.smcSwings',
};
const CHOICES: Record<string, string> = {
  fill: 'indx.mitFill',
  close: 'indx.mitClose',
  touch: 'indx.mitTouch',
  wick: 'indx.mitWick',
};

export const QUICK_BENCHMARKS: ReadonlyArray<[label: string, symbol: string]> = [
  ['SPY', 'US:ARCA:SPY'],
  ['QQQ', 'US:NASDAQ:QQQ'],
  ['BTC', 'CRYPTO:BINANCE:BTCUSDT'],
  ['ETH', 'CRYPTO:BINANCE:ETHUSDT'],
  ['000001', 'CN:SSE:000001'],
  ['510300', 'CN:SSE:510300'],
];

export function ParamField({
  kind,
  schema,
  value,
  onChange,
}: {
  kind: string;
  schema: IndicatorParamSchema;
  value: unknown;
  onChange: (value: unknown) => void;
}) {
  const { t } = useLocale();
  const own = LABELS[`${kind}.${schema.key}`];
  const label = own ? t(own) : schema.label || schema.key;
  const id = `kx-param-${schema.key}`;
  switch (schema.paramType) {
    case 'bool':
      return (
        <label className="kx-check" data-param={schema.key}>
          <input
            type="checkbox"
            checked={value === true || value === 'true' || value === 1}
            onChange={(e) => onChange(e.target.checked)}
          />
          {label}
        </label>
      );
    case 'source':
    case 'select': {
      const options =
        schema.paramType === 'source'
          ? SOURCES.map(([v, key, text]) => ({ value: v, label: key ? t(key) : (text ?? v) }))
          : (schema.options ?? []).map((o) => ({
              value: o.value,
              label: CHOICES[o.value] && own ? t(CHOICES[o.value]) : o.label,
            }));
      return (
        <label className="kx-field" htmlFor={id} data-param={schema.key}>
          {label}
          <select
            id={id}
            className="kx-input"
            value={String(value ?? schema.defaultValue ?? '')}
            onChange={(e) => onChange(e.target.value)}
          >
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
      );
    }
    case 'symbol':
      return (
        <BenchmarkField value={String(value ?? schema.defaultValue ?? '')} onChange={onChange} />
      );
    default:
      return (
        <NumberField
          id={id}
          label={label}
          schema={schema}
          value={value}
          hint={kind === 'RS' && schema.key === 'maPeriod' ? t('ind.maZeroHint') : null}
          onChange={onChange}
        />
      );
  }
}

function NumberField({
  id,
  label,
  schema,
  value,
  hint,
  onChange,
}: {
  id: string;
  label: string;
  schema: IndicatorParamSchema;
  value: unknown;
  hint: string | null;
  onChange: (value: number) => void;
}) {
  const shown = typeof value === 'number' ? value : Number(schema.defaultValue);
  // The text being typed; applied whenever it reads as a number in range.
  const [draft, setDraft] = useState(String(shown));
  useEffect(() => setDraft(String(shown)), [shown]);
  const range = [schema.min, schema.max].every((x) => typeof x === 'number')
    ? `${schema.min} – ${schema.max}`
    : null;
  return (
    <label className="kx-field" htmlFor={id} data-param={schema.key}>
      <span>
        {label} {range && <span className="kx-muted">({range})</span>}
      </span>
      <input
        id={id}
        type="number"
        className="kx-input"
        value={draft}
        min={schema.min}
        max={schema.max}
        step={schema.step ?? (schema.paramType === 'int' ? 1 : 0.1)}
        onChange={(e) => {
          setDraft(e.target.value);
          const v = e.target.valueAsNumber;
          if (!Number.isFinite(v)) return;
          if (typeof schema.min === 'number' && v < schema.min) return;
          if (typeof schema.max === 'number' && v > schema.max) return;
          onChange(schema.paramType === 'int' ? Math.round(v) : v);
        }}
      />
      {hint && <span className="kx-muted">{hint}</span>}
    </label>
  );
}

function BenchmarkField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const { t } = useLocale();
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SymbolInfo[] | null>(null);
  useEffect(() => {
    if (!query.trim()) {
      setResults(null);
      return;
    }
    let alive = true;
    setResults(null);
    const timer = setTimeout(() => {
      searchLocalSymbols(query.trim(), null).then(
        (list) => alive && setResults(list.slice(0, 12)),
        () => alive && setResults([]),
      );
    }, 150);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [query]);
  return (
    <div className="kx-field" data-param="benchmark">
      <span>
        {t('ind.benchmarkLabel')}: <b translate="no">{value}</b>
      </span>
      <div className="kx-ind-quick">
        {QUICK_BENCHMARKS.map(([label, symbol]) => (
          <button
            key={symbol}
            type="button"
            className={symbol === value ? 'kx-btn kx-btn-small active' : 'kx-btn kx-btn-small'}
            onClick={() => onChange(symbol)}
          >
            {label}
          </button>
        ))}
      </div>
      <input
        className="kx-input"
        value={query}
        placeholder={t('ind.benchmarkSearch')}
        aria-label={t('ind.benchmarkSearch')}
        onChange={(e) => setQuery(e.target.value)}
      />
      {query.trim() &&
        (results === null ? (
          <span className="kx-muted">{t('ind.benchmarkSearching')}</span>
        ) : results.length === 0 ? (
          <span className="kx-muted">{t('ind.benchmarkEmpty')}</span>
        ) : (
          <ul className="kx-ind-bench-results">
            {results.map((s) => (
              <li key={s.id}>
                <button
                  type="button"
                  className="kx-btn kx-btn-small"
                  onClick={() => {
                    onChange(s.id);
                    setQuery('');
                  }}
                >
                  <b translate="no">{symbolCode(s.id)}</b>{' '}
                  <span translate="no">{s.displayName}</span>
                </button>
              </li>
            ))}
          </ul>
        ))}
    </div>
  );
}
