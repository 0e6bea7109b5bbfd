// The Alpaca key texts the interface saves, shared with the core's credential split
// (testdata/ui/alpaca_key_vectors.json): the same entries give the same saved text here, and
// the core splits that text back into the same key id and secret.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { normalizeAlpacaKey } from '../src/views/settings/alpacaKey';

const { cases } = JSON.parse(
  readFileSync(new URL('../../testdata/ui/alpaca_key_vectors.json', import.meta.url), 'utf8'),
) as {
  cases: Array<{
    idField: string;
    secretField: string;
    token: string | null;
    keyId?: string;
    secretKey?: string;
  }>;
};

describe('Alpaca key texts shared with the core', () => {
  it.each(cases)(
    '"$idField" and "$secretField" save $token',
    ({ idField, secretField, token, keyId, secretKey }) => {
      const entry = normalizeAlpacaKey(idField, secretField);
      if (token === null) {
        expect(entry.ok).toBe(false);
        return;
      }
      expect(entry).toMatchObject({ ok: true, token });
      expect(`${keyId}:${secretKey}`).toBe(token);
    },
  );
});
