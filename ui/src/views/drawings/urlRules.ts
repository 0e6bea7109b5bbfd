// The link rules of the two link annotations: an XPost holds a status post of the X service,
// a TradingIdea a chart idea on TradingView. Both are https links without user name, password
// or port; the link is shown as text and never opened by the chart.

export type LinkKind = 'XPost' | 'TradingIdea';

const X_HOSTS = new Set(['x.com', 'www.x.com', 'twitter.com', 'www.twitter.com']);
const IDEA_HOSTS = new Set(['tradingview.com', 'www.tradingview.com']);

function parse(text: string): URL | null {
  try {
    return new URL(text.trim());
  } catch {
    return null;
  }
}

/** Whether `text` is a link the annotation of `kind` may hold. */
export function isPostUrl(kind: LinkKind, text: string): boolean {
  const u = parse(text);
  if (!u || u.protocol !== 'https:' || u.username || u.password || u.port) return false;
  // A port the parser drops because it is the default one is still a port in the text.
  if (/^\s*https:\/\/[^/?#]*:\d*(?:[/?#]|\s*$)/i.test(text)) return false;
  // The path's segments, one closing slash allowed.
  const parts = u.pathname.replace(/\/$/, '').split('/').slice(1);
  if (parts.length !== 3 || parts.some((p) => p === '')) return false;
  if (kind === 'XPost')
    return (
      X_HOSTS.has(u.hostname) &&
      /^[A-Za-z0-9_]{1,15}$/.test(parts[0]) &&
      parts[1] === 'status' &&
      /^\d+$/.test(parts[2])
    );
  return IDEA_HOSTS.has(u.hostname) && parts[0] === 'chart';
}
