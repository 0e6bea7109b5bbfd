// A provider status with every member the core writes; a test names only what it changes.

import type { ProviderStatus } from '../src/core/types';

export function providerStatus(over: Partial<ProviderStatus> = {}): ProviderStatus {
  return {
    chartRoutes: [{ market: 'US', exchange: 'NASDAQ', selected: true, selectable: true }],
    timeframeRanges: [],
    id: 'us-equities',
    displayName: 'Yahoo Finance',
    markets: ['US'],
    supportsWebsocket: true,
    requiresApiKey: false,
    supportsEndpointConfig: true,
    enabled: true,
    endpointUrl: 'https://api.example.com',
    hasApiKey: false,
    savedEndpoints: [],
    presetEndpoint: 'https://api.example.com',
    connection: { state: 'healthy', latencyMs: 120, error: null },
    activeUpstreamStreams: 0,
    rateLimitRemaining: 10,
    rateLimitCapacity: 20,
    lastError: null,
    lastSyncMs: null,
    catalogSize: 0,
    ...over,
  };
}
