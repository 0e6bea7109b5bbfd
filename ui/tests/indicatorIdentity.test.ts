import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { formatDecimal } from '../src/packets/decimal';
import {
  indicatorSpecHash,
  indicatorValueRef,
  type CustomIndicatorMeta,
} from '../src/packets/indicatorIdentity';

const vectors = (name: string) =>
  JSON.parse(readFileSync(new URL(`../../testdata/ui/${name}`, import.meta.url), 'utf8'));

describe('decimal texts shared with the core', () => {
  const { cases, notFinite } = vectors('decimal_vectors.json') as {
    cases: Array<{ input: number; text: string }>;
    notFinite: string[];
  };
  it.each(cases)('writes $input as $text', ({ input, text }) => {
    expect(formatDecimal(input)).toBe(text);
  });
  it('writes values that are not finite as 0', () => {
    expect(notFinite.map((t) => formatDecimal(Number(t)))).toEqual(notFinite.map(() => '0'));
  });
});

describe('spec hashes shared with the core', () => {
  const { cases } = vectors('spec_hash_vectors.json') as {
    cases: Array<{
      kind: string;
      params: Record<string, unknown>;
      metadata?: CustomIndicatorMeta;
      specHash: string | null;
    }>;
  };
  it.each(cases)('$kind $params -> $specHash', ({ kind, params, metadata, specHash }) => {
    expect(indicatorSpecHash(kind, params, metadata)).toBe(specHash);
  });

  it('treats absent params as the defaults', () => {
    expect(indicatorSpecHash('EMA_RIBBON', null)).toBe('ema_ribbon_8_13_21_55_close');
  });

  it('builds value references from the hash and the output key', () => {
    expect(indicatorValueRef('macd_12_26_9', 'dea')).toBe('indicator:macd_12_26_9:dea');
  });
});
