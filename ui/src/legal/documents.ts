// The legal documents the program ships: each document's Markdown in Chinese and English (the
// pages and their links are in ./pages).

import termsEn from './docs/TERMS.md?raw';
import termsZh from './docs/TERMS.zh-CN.md?raw';
import riskEn from './docs/RISK.md?raw';
import riskZh from './docs/RISK.zh-CN.md?raw';
import privacyEn from './docs/PRIVACY.md?raw';
import privacyZh from './docs/PRIVACY.zh-CN.md?raw';
import dataEn from './docs/DATA_SOURCES.md?raw';
import dataZh from './docs/DATA_SOURCES.zh-CN.md?raw';
import type { DocLanguage, LegalPage } from './pages';
import { PUBLISHER } from './publisher';

const DOCUMENTS: Record<
  Exclude<LegalPage, 'overview' | 'thirdParty'>,
  Record<DocLanguage, string>
> = {
  terms: { en: termsEn, zh: termsZh },
  risk: { en: riskEn, zh: riskZh },
  privacy: { en: privacyEn, zh: privacyZh },
  data: { en: dataEn, zh: dataZh },
};

/** The page's Markdown in `lang`, with the publisher's data put in; null for the built pages. */
export function documentText(page: LegalPage, lang: DocLanguage): string | null {
  if (page === 'overview' || page === 'thirdParty') return null;
  return DOCUMENTS[page][lang]
    .replaceAll('{publisher}', PUBLISHER.name)
    .replaceAll('{contact}', PUBLISHER.contact)
    .replaceAll('{license}', PUBLISHER.license);
}
