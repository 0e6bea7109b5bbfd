// The legal pages: an overview of four points, the shipped documents in Chinese or English, and
// the open-source notices. Shown on the first run in place of the whole application until the
// user accepts, and later from the settings menu as a dialog. The overview is part of the start
// bundle, so that a first run paints its notice without waiting for the later views; the
// documents come with those (LegalDocument), fetched once the notice has been painted.

import { useEffect, useMemo, useState } from 'react';
import { openExternal } from '../../core/commands';
import {
  ACKNOWLEDGEMENT_KEY,
  LEGAL_EFFECTIVE_DATE,
  LEGAL_VERSION,
  storeAcknowledgement,
} from '../../legal/acknowledgement';
import { LEGAL_PAGES, legalLink, type DocLanguage, type LegalPage } from '../../legal/pages';
import { useLocale } from '../../locale/LocaleProvider';
import { later, loadLaterViewsAfterPaint } from '../common/later';
import type { MarkdownLinks } from '../common/Markdown';
import { Modal } from '../common/Modal';
import { Segmented } from '../common/Segmented';

const LegalDocument = later('LegalDocument');

const PAGE_TITLES: Record<LegalPage, string> = {
  overview: 'legal.pageOverview',
  terms: 'legal.pageTerms',
  risk: 'legal.pageRisk',
  privacy: 'legal.pagePrivacy',
  data: 'legal.pageData',
  thirdParty: 'legal.pageThirdParty',
};

const PAGE_SUMMARIES: Partial<Record<LegalPage, string>> = {
  terms: 'legal.sumTerms',
  risk: 'legal.sumRisk',
  privacy: 'legal.sumPrivacy',
  data: 'legal.sumData',
  thirdParty: 'legal.sumThirdParty',
};

const POINTS = [
  ['legal.pointAdvice', 'legal.pointAdviceText'],
  ['legal.pointOrders', 'legal.pointOrdersText'],
  ['legal.pointLocal', 'legal.pointLocalText'],
  ['legal.pointKeys', 'legal.pointKeysText'],
] as const;

/** The pages, the chosen document and its links, shared by both forms of the view. */
function LegalPages() {
  const { t, locale } = useLocale();
  const [page, setPage] = useState<LegalPage>('overview');
  const [lang, setLang] = useState<DocLanguage>(locale);
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const links = useMemo<MarkdownLinks>(
    () => ({
      follow: (href) => legalLink(href).kind !== 'text',
      open: (href) => {
        const link = legalLink(href);
        if (link.kind === 'page') setPage(link.page);
        else if (link.kind === 'external')
          openExternal(link.url).then(
            () => setFailedUrl(null),
            () => setFailedUrl(link.url),
          );
      },
    }),
    [],
  );
  return (
    <div className="kx-legal-pages">
      <div className="kx-legal-meta">
        <span>{t('legal.version', { version: LEGAL_VERSION })}</span>
        <span>{t('legal.effective', { date: LEGAL_EFFECTIVE_DATE })}</span>
        <Segmented
          name="legal-language"
          label={t('legal.docLanguage')}
          value={lang}
          onChange={setLang}
          options={[
            { value: 'zh', label: '中文' },
            { value: 'en', label: <span lang="en">English</span> },
          ]}
        />
      </div>
      <nav className="kx-legal-nav" aria-label={t('legal.pagesAria')}>
        {LEGAL_PAGES.map((p) => (
          <button
            key={p}
            type="button"
            className={`kx-btn ${p === page ? 'active' : ''}`}
            aria-current={p === page ? 'page' : undefined}
            data-page={p}
            onClick={() => setPage(p)}
          >
            {t(PAGE_TITLES[p])}
          </button>
        ))}
      </nav>
      <div className="kx-legal-body" data-page={page} lang={lang === 'zh' ? 'zh-CN' : 'en'}>
        {page === 'overview' && (
          <>
            <ul className="kx-legal-points">
              {POINTS.map(([title, body]) => (
                <li key={title} data-point={title}>
                  <strong>{t(title)}</strong>
                  <p>{t(body)}</p>
                </li>
              ))}
            </ul>
            <ul className="kx-legal-summaries">
              {LEGAL_PAGES.filter((p) => PAGE_SUMMARIES[p]).map((p) => (
                <li key={p}>
                  <button type="button" className="kx-btn kx-btn-link" onClick={() => setPage(p)}>
                    {t(PAGE_TITLES[p])}
                  </button>
                  <span className="kx-muted"> — {t(PAGE_SUMMARIES[p]!)}</span>
                </li>
              ))}
            </ul>
          </>
        )}
        {page !== 'overview' && <LegalDocument page={page} lang={lang} links={links} />}
        {failedUrl && (
          <p className="kx-legal-failed" role="alert">
            {t('legal.openFailed')}
            <code>{failedUrl}</code>
          </p>
        )}
      </div>
    </div>
  );
}

/**
 * The first-run form: the whole window, ending with the consent sentence and "Accept & Continue".
 * When the acknowledgement cannot be stored it says so and offers to continue for this session.
 */
export function LegalFirstRun({ onAccepted }: { onAccepted: () => void }) {
  const { t } = useLocale();
  const [unsaved, setUnsaved] = useState(false);
  // The documents behind the overview's links come once the notice is on screen.
  useEffect(() => loadLaterViewsAfterPaint(), []);
  return (
    <main className="kx-legal kx-legal-first-run" data-acknowledgement={ACKNOWLEDGEMENT_KEY}>
      <h1 className="kx-dialog-title">{t('legal.firstRunTitle')}</h1>
      <p className="kx-muted">{t('legal.firstRunIntro')}</p>
      <LegalPages />
      <footer className="kx-legal-consent">
        <p>{t('legal.consent')}</p>
        {unsaved ? (
          <>
            <p role="alert">{t('legal.storageFailed')}</p>
            <button
              type="button"
              className="kx-btn primary"
              data-action="legal-continue"
              onClick={onAccepted}
            >
              {t('legal.continueSession')}
            </button>
          </>
        ) : (
          <button
            type="button"
            className="kx-btn primary"
            data-action="legal-accept"
            // The gate's first focus, so the notice is usable from the keyboard alone.
            autoFocus
            onClick={() => (storeAcknowledgement(new Date()) ? onAccepted() : setUnsaved(true))}
          >
            {t('legal.accept')}
          </button>
        )}
      </footer>
    </main>
  );
}

/** The legal pages from the settings menu: "Done" or Escape closes them. */
export function LegalDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  return (
    <Modal
      label={t('shell.legal')}
      className="kx-legal kx-legal-dialog"
      onClose={onClose}
      returnFocus=".kx-settings-btn"
    >
      <h2 className="kx-dialog-title">{t('shell.legal')}</h2>
      <LegalPages />
      <div className="kx-dialog-actions">
        <span className="kx-spacer" />
        <button type="button" className="kx-btn primary" data-action="close" onClick={onClose}>
          {t('legal.done')}
        </button>
      </div>
    </Modal>
  );
}
