// Simulated crypto bars of the browser preview: a seeded generator, so the same
// symbol and count always give the same shape, shifted to the current time.

import type { BarRecord } from '../packets/packets';
import type { BarFetchMeta, SymbolInfo } from '../core/types';

export const SIM_SEED = 1597463007;
export const MAX_SIM_BARS = 50000;

/** A 32-bit linear congruential generator yielding values in [-0.5, 0.5]. */
export function lcg(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967295 - 0.5;
  };
}

export function basePrice(symbolId: string): number {
  if (symbolId.includes('PEPE')) return 0.00001428;
  if (symbolId.includes('ETH')) return 3450;
  if (symbolId.includes('SOL')) return 195;
  return 92500;
}

export function simulateFirstPage(
  symbolId: string,
  stepMs: number,
  count: number,
  nowMs: number,
): BarRecord[] {
  const base = basePrice(symbolId);
  const start = Math.floor(nowMs / stepMs) * stepMs - count * stepMs;
  const f = base * 0.004;
  const rand = lcg(SIM_SEED);
  const bars: BarRecord[] = [];
  let prevClose = base;
  for (let y = 0; y < count; y += 1) {
    const r1 = rand();
    const r2 = rand();
    const r3 = rand();
    const r4 = rand();
    const open = prevClose;
    const close = Math.max(base * 0.05, open + r1 * f * 2 + Math.sin(y * 0.008) * f * 0.3);
    const high = Math.max(open, close) + Math.abs(r2) * f * 1.3;
    const low = Math.max(base * 0.01, Math.min(open, close) - Math.abs(r3) * f * 1.3);
    const volume = 100 + Math.abs(r4) * 1600;
    bars.push({ time: start + y * stepMs, open, high, low, close, volume });
    prevClose = close;
  }
  return bars;
}

/** Older bars before the first held bar; `n` of them, oldest first. */
export function simulateOlderBars(first: BarRecord, stepMs: number, n: number): BarRecord[] {
  const l = Math.max(0.00000001, first.open);
  const c = l * 0.004;
  const seed = (Math.floor(first.time / stepMs) ^ 2654435769) >>> 0;
  const rand = lcg(seed);
  const out: BarRecord[] = new Array(n);
  let p = first.open;
  for (let m = n - 1; m >= 0; m -= 1) {
    const r1 = rand();
    const r2 = rand();
    const r3 = rand();
    const r4 = rand();
    const close = p;
    const open = Math.max(l * 0.05, close - r1 * c * 2 - Math.sin(m * 0.009) * c * 0.25);
    const high = Math.max(open, close) + Math.abs(r2) * c * 1.3;
    const low = Math.max(l * 0.01, Math.min(open, close) - Math.abs(r3) * c * 1.3);
    const volume = 100 + Math.abs(r4) * 1600;
    out[m] = { time: first.time - (n - m) * stepMs, open, high, low, close, volume };
    p = open;
  }
  return out;
}

export const SIM_META: BarFetchMeta = {
  extendedVolumeIncomplete: false,
  reportedVolumes: [],
  sessionBands: [],
  supportsExtendedHours: false,
  fromCache: false,
  deltaPending: false,
  cacheNotice: null,
  providerId: 'browser-sim',
  supportsWebsocket: false,
  simulated: true,
};

const PAIRS: Array<[code: string, precision: number, tick: number]> = [
  ['BTCUSDT', 2, 0.01],
  ['ETHUSDT', 2, 0.01],
  ['SOLUSDT', 2, 0.01],
  ['PEPEUSDT', 8, 0.00000001],
];

export const SIM_PAIRS: readonly SymbolInfo[] = PAIRS.map(([code, precision, tick]) => {
  const base = code.replace('USDT', '');
  return {
    id: `CRYPTO:BINANCE:${code}`,
    displayName: `${base} / USDT`,
    baseAsset: base,
    quoteAsset: 'USDT',
    market: 'CRYPTO',
    timezone: 'UTC',
    pricePrecision: precision,
    tickSize: tick,
    sessions: [{ kind: 'CONTINUOUS', startMinute: 0, endMinute: 1440 }],
    supportsAdjustment: false,
  };
});

export const SIM_AAPL: SymbolInfo = {
  id: 'US:NASDAQ:AAPL',
  displayName: 'Apple Inc.',
  baseAsset: 'AAPL',
  quoteAsset: 'USD',
  market: 'US',
  timezone: 'America/New_York',
  pricePrecision: 2,
  tickSize: 0.01,
  sessions: [],
  supportsAdjustment: true,
};

function matches(info: SymbolInfo, query: string, market: string | null | undefined): boolean {
  if (market && info.market !== market) return false;
  return query === '' || info.id.includes(query) || info.displayName.toUpperCase().includes(query);
}

function normalizeQuery(query: string): string {
  if (query.includes('苹果') || query.includes('蘋果')) return 'AAPL';
  return query.trim().toUpperCase();
}

export function searchSimSymbols(query: string, market?: string | null): SymbolInfo[] {
  const q = normalizeQuery(query);
  return [SIM_AAPL, ...SIM_PAIRS].filter((s) => matches(s, q, market));
}

export function listSimSymbols(query: string, market?: string | null): SymbolInfo[] {
  const q = normalizeQuery(query);
  return SIM_PAIRS.filter((s) => matches(s, q, market));
}
