// Adding a market API and the local bridge, as the data sources manager shows them: the products
// the add dialog offers per market, the address a product fills in, the texts of a detection's
// outcome, the bridge rows of every market, and the starter bridge program the user may copy or
// save (the program never runs it). Framework-free, so the rules are tested as tables.

import { CRYPTO_VENUES, PRESET_SOURCES, venueLabel, type Locale } from '../../market/vocabulary';
import type { ProviderStatus } from '../../core/types';
import type { Translate } from '../../locale/locale';
import bridgeScript from './examples/nuvor_bridge_example.py?raw';
import {
  addApiOutcomeKey,
  marketRows,
  maskSecrets,
  readSourceStatus,
  sourceName,
  SOURCE_MARKETS,
  type EndpointRow,
  type SourceMarket,
  type SourceStatus,
} from './sourcesModel';

export const BRIDGE_SCRIPT = bridgeScript;
export const BRIDGE_SCRIPT_NAME = 'nuvor_bridge_example.py';
/** Where the starter bridge listens, and what quick connect offers first. */
export const BRIDGE_DEFAULT_URL = 'http://127.0.0.1:8787';

/** The bridge provider of each market. */
export const BRIDGE_PROVIDER: Record<SourceMarket, string> = {
  CRYPTO: 'bridge-crypto',
  US: 'bridge-us',
  CN: 'bridge-cn',
};

/**
 * The products the core can recognise at an address, per market, in the order it tries them;
 * the chosen one is the detection's hint, "Auto-detect" none.
 */
export const ADD_API_PRODUCTS: Record<SourceMarket, readonly string[]> = {
  CRYPTO: [...CRYPTO_VENUES.map((v) => v.id), BRIDGE_PROVIDER.CRYPTO],
  US: ['us-equities', 'us-eastmoney', 'us-finnhub', 'us-alpaca', BRIDGE_PROVIDER.US],
  CN: ['cn-equities', BRIDGE_PROVIDER.CN],
};

/** A product's name in the list: the venue or preset source, or the local bridge. */
export function productName(id: string, locale: Locale, t: Translate): string {
  if (id.startsWith('bridge-')) return t('sources.bridge');
  const venue = CRYPTO_VENUES.find((v) => v.id === id);
  if (venue) return venueLabel(venue.exchange, locale);
  return PRESET_SOURCES.find((s) => s.id === id)?.name ?? id;
}

/** The public address a product's choice fills in; none for a bridge or an unknown product. */
export function productAddress(id: string): string | null {
  return PRESET_SOURCES.find((s) => s.id === id)?.endpoint ?? null;
}

/** The line of the dialog that names what the market accepts. */
export const FORMATS_KEY: Record<SourceMarket, string> = {
  CRYPTO: 'sources.formatsCrypto',
  US: 'sources.formatsUs',
  CN: 'sources.formatsCn',
};

/**
 * The text of a failed `add_market_api`: an outcome code in the user's language, any other
 * error as the core said it, a secret of the request never shown even if echoed back.
 */
export function addApiErrorText(error: unknown, t: Translate, secrets: readonly string[]): string {
  const message = error instanceof Error ? error.message : String(error);
  const key = addApiOutcomeKey(message);
  return key ? t(key) : maskSecrets(message, secrets);
}

/** The success line, naming the source that was recognised and enabled. */
export function addedText(status: ProviderStatus, locale: Locale, t: Translate): string {
  return t('sources.added', { format: sourceName(readSourceStatus(status), locale) });
}

/** Every bridge row of every market, market by market. */
export function bridgeRows(statuses: readonly SourceStatus[]): EndpointRow[] {
  return SOURCE_MARKETS.flatMap((m) => marketRows(statuses, m)).filter((r) => r.bridge);
}

/** The form of the bridge's "/studies" reply, as the schema beside the starter program. */
export const STUDIES_SCHEMA = `{
  "studies": [
    {
      "id": "ema-cross",              // required, not blank
      "name": "EMA 9 / EMA 21",       // required, not blank
      "placement": "MAIN",            // "MAIN" (price pane) or "SUB_PANE"; default "MAIN"
      "series": [
        {
          "key": "ema9",              // required, not blank
          "label": "EMA 9",           // required, may be empty
          "color": "#f59e0b",         // CSS colour; default "#22d3ee"
          "lineWidth": 1.5,           // 0.5 to 6; default 1.5
          "lineDash": [4, 4],         // optional dash pattern, or null
          "points": [[1700000000000, 101.25]]  // [time ms, value]
        }
      ]
    }
  ],
  "markers": [
    {
      "time": 1700000000000,          // integer, ms of the bar
      "price": 100.5,                 // required
      "label": "EMA 9 ↑ 21",          // required, not blank
      "side": "LONG",                 // "LONG" or "SHORT"; default "LONG"
      "color": null                   // CSS colour, or null for the rise / fall colour
    }
  ]
}
// At most 16 studies of 6 series, 20000 points per series (the last ones) and 500 markers.`;
