// The Alpaca key pair: a key ID and a secret kept by the core as one token "ID:SECRET". The
// entry is checked before it is sent, and a saved token is only ever shown masked.

export type AlpacaEntry =
  | { ok: true; token: string; normalized: boolean; liveKey: boolean }
  | { ok: false; error: 'missing' | 'whitespace' | 'colon' };

/** Checks the two fields; a first field holding "id:secret" with the second empty is split. */
export function normalizeAlpacaKey(idField: string, secretField: string): AlpacaEntry {
  let id = idField.trim();
  let secret = secretField.trim();
  let normalized = false;
  if (secret === '' && id.includes(':')) {
    const at = id.indexOf(':');
    [id, secret] = [id.slice(0, at).trim(), id.slice(at + 1).trim()];
    normalized = true;
  }
  if (id === '' || secret === '') return { ok: false, error: 'missing' };
  if (/\s/.test(id) || /\s/.test(secret)) return { ok: false, error: 'whitespace' };
  if (id.includes(':') || secret.includes(':')) return { ok: false, error: 'colon' };
  // Live-trading key IDs start with "AK"; paper-trading ones with "PK".
  return { ok: true, token: `${id}:${secret}`, normalized, liveKey: /^AK/i.test(id) };
}

/** The dictionary key of an entry's refusal. */
export const ALPACA_ERROR_KEYS = {
  missing: 'ds.alpacaMissing',
  whitespace: 'ds.alpacaWhitespace',
  colon: 'ds.alpacaColon',
} as const;

/** A saved key ID shown masked: its first six characters, then the hidden rest and secret. */
export function maskAlpacaId(keyId: string): string {
  return `${keyId.slice(0, 6)}••••:${'•'.repeat(12)}`;
}
