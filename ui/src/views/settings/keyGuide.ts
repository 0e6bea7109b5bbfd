// The US data-key guide: its sections, the pages it links to and which of them the program may
// open in the system browser (the shell's opener admits only its allow-list; any other link is
// shown as its address, for the user to copy).

export const GUIDE_SECTIONS = ['OVERVIEW', 'FINNHUB', 'ALPACA', 'PROXY_FAQ', 'SECURITY'] as const;
export type GuideSection = (typeof GUIDE_SECTIONS)[number];

/** The section a caller names, trimmed and upper-cased; anything else is the overview. */
export function guideSection(name: string | null | undefined): GuideSection {
  const s = (name ?? '').trim().toUpperCase();
  return (GUIDE_SECTIONS as readonly string[]).includes(s) ? (s as GuideSection) : 'OVERVIEW';
}

/** The section that explains a keyed provider's key. */
export const KEY_SECTION: Readonly<Record<string, GuideSection>> = {
  'us-finnhub': 'FINNHUB',
  'us-alpaca': 'ALPACA',
};

/** The US sources the guide compares, with their key and live-data texts, in its order. */
export const US_SOURCES = [
  { id: 'us-equities', key: 'guide.yahooKey', live: 'guide.yahooLive' },
  { id: 'us-eastmoney', key: 'guide.eastmoneyKey', live: 'guide.eastmoneyLive' },
  { id: 'us-finnhub', key: 'guide.finnhubKey', live: 'guide.finnhubLive' },
  { id: 'us-alpaca', key: 'guide.alpacaKey', live: 'guide.alpacaLive' },
] as const;

/**
 * The sections the guide shows when the core reports the providers `present`: a key's section
 * only with its provider.
 */
export function guideSections(present: ReadonlySet<string>): GuideSection[] {
  const keyed = new Map(Object.entries(KEY_SECTION).map(([id, s]) => [s, id]));
  return GUIDE_SECTIONS.filter((s) => !keyed.has(s) || present.has(keyed.get(s)!));
}

/** Whether the guide has anything to explain: a keyed US source is present. */
export function guideOffered(present: ReadonlySet<string>): boolean {
  return Object.keys(KEY_SECTION).some((id) => present.has(id));
}

/** Hosts whose every page the opener's allow-list admits, as the guide uses them. */
const OPENABLE_HOSTS = ['finnhub.io', 'app.alpaca.markets', 'docs.alpaca.markets'];

/** Whether the program may open the address: https, on a host of the allow-list. */
export function isOpenable(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return (
    parsed.protocol === 'https:' &&
    parsed.username === '' &&
    parsed.password === '' &&
    OPENABLE_HOSTS.includes(parsed.hostname)
  );
}

export interface GuideLink {
  labelKey: string;
  url: string;
}

export const GUIDE_LINKS = {
  finnhubSignup: { labelKey: 'guide.finnhubSignup', url: 'https://finnhub.io/register' },
  finnhubDashboard: { labelKey: 'guide.finnhubDashboard', url: 'https://finnhub.io/dashboard' },
  alpacaSignup: { labelKey: 'guide.alpacaSignup', url: 'https://app.alpaca.markets/signup' },
  alpacaPaper: {
    labelKey: 'guide.alpacaPaper',
    url: 'https://app.alpaca.markets/paper/dashboard/overview',
  },
  alpacaDocs: {
    labelKey: 'guide.alpacaDocs',
    url: 'https://docs.alpaca.markets/docs/about-market-data-api',
  },
} satisfies Record<string, GuideLink>;

/** The proxy address the troubleshooting section offers to copy. */
export const GUIDE_PROXY_SNIPPET = 'http://127.0.0.1:7890';
