// What a failure of the core means for the user. The core's text is read for the kinds of
// network trouble its layers name (libcurl's messages inside "upstream network error: …", the
// hub's "upstream request timed out", the WebSocket layer's Asio and CONNECT-tunnel texts, the
// dispatcher's "Command … not found"), and said in the user's language with what to try; the
// core's own text stays beside it as the detail.

import type { Translate } from '../../locale/locale';
import { sentences } from '../../locale/sentences';
import type { Locale } from '../../market/vocabulary';

export type Trouble =
  'offline' | 'dns' | 'refused' | 'proxy' | 'proxyDown' | 'timeout' | 'tls' | 'missingCommand';

/** Whether the trouble lies in the network path (so the data sources and the proxy may help). */
export const isNetworkTrouble = (kind: Trouble | null): boolean =>
  kind !== null && kind !== 'missingCommand';

export interface TroubleFound {
  kind: Trouble;
  /** The host the text names (the name not found, the address nothing answers at). */
  host: string;
  port: string;
}

/** The trouble kinds, first match wins: a proxy failure before the name and connect ones. */
const PATTERNS: ReadonlyArray<[RegExp, Trouble]> = [
  [/^Command \S+ not found$/, 'missingCommand'],
  [
    /Could not resolve proxy|proxy CONNECT failed|proxy closed connection before CONNECT|from proxy after CONNECT|CONNECT tunnel failed|Proxy CONNECT aborted|invalid proxy url|proxy missing host/i,
    'proxy',
  ],
  [
    /Could not resolve host|Host not found|could not resolve to any address|Name or service not known|name resolution/i,
    'dns',
  ],
  [/Network is unreachable|No route to host/i, 'offline'],
  [/Failed to connect to|Couldn't connect to server|Connection refused/i, 'refused'],
  [/timed out|Timeout was reached/i, 'timeout'],
  [/\bSSL\b|\bTLS\b|certificate/i, 'tls'],
];

/** The text of a failure: an error's message, or the value's text. */
export function failureMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null) {
    const m = (error as { message?: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return String(error);
}

/** The "host:port" of a proxy URL, lower-cased; "" when it is not one. */
function proxyAddress(proxy: string | null | undefined): string {
  if (!proxy) return '';
  try {
    const u = new URL(proxy);
    const port = u.port || (u.protocol === 'https:' ? '443' : '80');
    return `${u.hostname.replace(/^\[|\]$/g, '')}:${port}`.toLowerCase();
  } catch {
    return '';
  }
}

/**
 * The network trouble a core text shows, or null. `online` is the page's view of the network
 * (a name that cannot be looked up while offline is no network at all); `proxy` the proxy in
 * force when known, so a connection refused at its address is named as the proxy's.
 */
export function troubleOf(
  message: string,
  { online = true, proxy = null }: { online?: boolean; proxy?: string | null } = {},
): TroubleFound | null {
  const hit = PATTERNS.find(([re]) => re.test(message));
  if (!hit) return null;
  let kind = hit[1];
  const connect = /Failed to connect to (\S+) port (\d+)/i.exec(message);
  const named = /(?:resolve host|resolve proxy): (\S+)/i.exec(message);
  const host = connect?.[1] ?? named?.[1] ?? '';
  const port = connect?.[2] ?? '';
  if (kind === 'dns' && !online) kind = 'offline';
  if (kind === 'refused' && connect && proxyAddress(proxy) === `${host}:${port}`.toLowerCase())
    kind = 'proxyDown';
  return { kind, host, port };
}

export interface FailureView {
  /** What failed and why, in the user's language, with what to try. */
  text: string;
  /** The core's own text. */
  detail: string;
  trouble: Trouble | null;
}

/** Whether the page believes it is online (true where the browser cannot tell). */
export function pageOnline(): boolean {
  return typeof navigator === 'undefined' || navigator.onLine !== false;
}

/**
 * The user's sentence for a trouble: what went wrong and what to try. `source` names the data
 * source it happened with; `where` the place of the proxy setting, by default the way to it
 * from the settings menu.
 */
export function troubleText(
  found: TroubleFound,
  source: string,
  t: Translate,
  where = [t('topbar.settings'), t('settings.dataSources'), t('ds.proxyButton')].join(' → '),
): string {
  const host = found.host || source;
  return t(`failure.${found.kind}`, { source, host, port: found.port, where });
}

/**
 * A failure as the user reads it: `what` (the user's words for what failed), then the reason
 * when the core's text shows one; the core's text as the detail.
 */
export function explainFailure(
  what: string,
  error: unknown,
  opts: {
    source: string;
    locale: Locale;
    t: Translate;
    online?: boolean;
    proxy?: string | null;
  },
): FailureView {
  const detail = failureMessage(error);
  const found = troubleOf(detail, { online: opts.online ?? pageOnline(), proxy: opts.proxy });
  const reason = found ? troubleText(found, opts.source, opts.t) : '';
  return {
    text: sentences(opts.locale, what, reason),
    detail,
    trouble: found?.kind ?? null,
  };
}
