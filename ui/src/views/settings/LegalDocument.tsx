// The body of a legal page other than the overview: a shipped document in Chinese or English, or
// the open-source notices, which load on demand. It comes with the later views, as the documents
// and their Markdown renderer do; the first-run notice opens on the overview without them.

import { lazy, Suspense } from 'react';
import { documentText } from '../../legal/documents';
import type { DocLanguage, LegalPage } from '../../legal/pages';
import { useLocale } from '../../locale/LocaleProvider';
import { Markdown, type MarkdownLinks } from '../common/Markdown';

const ThirdPartyNotices = lazy(() => import('../../legal/ThirdPartyNotices'));

export function LegalDocument({
  page,
  lang,
  links,
}: {
  page: LegalPage;
  lang: DocLanguage;
  links: MarkdownLinks;
}) {
  const { t } = useLocale();
  const text = documentText(page, lang);
  return (
    <>
      {text !== null && <Markdown source={text} links={links} />}
      {page === 'thirdParty' && (
        <Suspense fallback={<p className="kx-muted">{t('legal.loadingLicenses')}</p>}>
          <ThirdPartyNotices />
        </Suspense>
      )}
    </>
  );
}
