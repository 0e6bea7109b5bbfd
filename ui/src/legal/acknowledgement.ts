// The first-run legal acknowledgement: which version of the legal documents the user accepted
// and when, kept in browser storage. Only an acknowledgement of the current version with a time
// that parses counts; anything else shows the first-run legal view again.

/** The version and effective date of the legal documents the program ships. */
export const LEGAL_VERSION = '2026-12-03.1';
export const LEGAL_EFFECTIVE_DATE = '2026-12-03';
export const ACKNOWLEDGEMENT_KEY = 'nuvor.legal.acknowledgement';

export interface Acknowledgement {
  version: string;
  acknowledgedAt: string;
}

/** Whether the stored text is an acknowledgement of the current legal version. */
export function acknowledgementValid(stored: string | null): boolean {
  if (stored === null) return false;
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return false;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const { version, acknowledgedAt } = value as Record<string, unknown>;
  return (
    version === LEGAL_VERSION &&
    typeof acknowledgedAt === 'string' &&
    acknowledgedAt.trim() !== '' &&
    !Number.isNaN(Date.parse(acknowledgedAt))
  );
}

export function readAcknowledged(storage: Storage | null = safeStorage()): boolean {
  try {
    return acknowledgementValid(storage?.getItem(ACKNOWLEDGEMENT_KEY) ?? null);
  } catch {
    return false;
  }
}

/**
 * Stores the acknowledgement (the version and the time only); false when the storage cannot be
 * written, so the view can offer to continue for this session.
 */
export function storeAcknowledgement(now: Date, storage: Storage | null = safeStorage()): boolean {
  const record: Acknowledgement = { version: LEGAL_VERSION, acknowledgedAt: now.toISOString() };
  try {
    if (!storage) return false;
    storage.setItem(ACKNOWLEDGEMENT_KEY, JSON.stringify(record));
    return storage.getItem(ACKNOWLEDGEMENT_KEY) !== null;
  } catch {
    return false;
  }
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
