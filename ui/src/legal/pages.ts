// The pages of the legal view and how a link inside a document is followed (another document's
// file name switches the page; an address with a scheme goes to the opener; anything else is
// text): what the first-run notice needs without the documents themselves.

export const LEGAL_PAGES = ['overview', 'terms', 'risk', 'privacy', 'data', 'thirdParty'] as const;
export type LegalPage = (typeof LEGAL_PAGES)[number];
export type DocLanguage = 'zh' | 'en';

/** Document file names (either language) and the page each one is. */
const FILE_PAGES: Record<string, LegalPage> = {
  TERMS: 'terms',
  LICENSE: 'terms',
  RISK: 'risk',
  PRIVACY: 'privacy',
  DATA_SOURCES: 'data',
  THIRD_PARTY_NOTICES: 'thirdParty',
};

export type LegalLink =
  { kind: 'page'; page: LegalPage } | { kind: 'external'; url: string } | { kind: 'text' };

/**
 * What a link of a legal document does: a document's file name ("RISK.zh-CN.md", "./TERMS.md",
 * "LICENSE") switches the page; an https or mailto address opens outside; any other target is
 * shown as plain text.
 */
export function legalLink(href: string): LegalLink {
  const target = href.trim();
  const file = target
    .replace(/^\.\//, '')
    .replace(/#.*$/, '')
    .match(/^([A-Z_]+)(?:\.zh-CN)?(?:\.md)?$/);
  if (file && FILE_PAGES[file[1]]) return { kind: 'page', page: FILE_PAGES[file[1]] };
  const scheme = target.match(/^([a-z][a-z0-9+.-]*):/i)?.[1].toLowerCase();
  if (scheme === 'https' || scheme === 'mailto') return { kind: 'external', url: target };
  return { kind: 'text' };
}
