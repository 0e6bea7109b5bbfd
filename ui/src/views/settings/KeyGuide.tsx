// The guide to the free keys of the US sources: the four sources compared, how to get a Finnhub
// token and an Alpaca key pair, what to do when they cannot be reached, and how the keys are
// kept. Its links open in the system browser where the program's allow-list admits them;
// otherwise, or when opening fails, the address is shown for the user to copy.

import { useState } from 'react';
import { openExternal } from '../../core/commands';
import { useLocale } from '../../locale/LocaleProvider';
import { PRESET_SOURCES } from '../../market/vocabulary';
import { Modal } from '../common/Modal';
import { Segmented } from '../common/Segmented';
import {
  GUIDE_LINKS,
  GUIDE_PROXY_SNIPPET,
  GUIDE_SECTIONS,
  isOpenable,
  type GuideLink,
  type GuideSection,
} from './keyGuide';

const COMPARED = [
  { id: 'us-equities', key: 'guide.yahooKey', live: 'guide.yahooLive' },
  { id: 'us-eastmoney', key: 'guide.eastmoneyKey', live: 'guide.eastmoneyLive' },
  { id: 'us-finnhub', key: 'guide.finnhubKey', live: 'guide.finnhubLive' },
  { id: 'us-alpaca', key: 'guide.alpacaKey', live: 'guide.alpacaLive' },
];

interface SectionTexts {
  steps: string[];
  /** Steps to follow in order, rather than notes. */
  numbered?: boolean;
  links: GuideLink[];
  provider?: string;
}

// The proxy address to copy follows the text that names it.
const PROXY_SNIPPET_AFTER = 'guide.proxy2';

const SECTION_TEXTS: Record<GuideSection, SectionTexts> = {
  OVERVIEW: { steps: ['guide.overviewNote'], links: [] },
  FINNHUB: {
    steps: ['guide.finnhubStep1', 'guide.finnhubStep2', 'guide.finnhubStep3'],
    numbered: true,
    links: [GUIDE_LINKS.finnhubSignup, GUIDE_LINKS.finnhubDashboard],
    provider: 'us-finnhub',
  },
  ALPACA: {
    steps: ['guide.alpacaStep1', 'guide.alpacaStep2', 'guide.alpacaStep3', 'guide.alpacaStep4'],
    numbered: true,
    links: [GUIDE_LINKS.alpacaSignup, GUIDE_LINKS.alpacaPaper, GUIDE_LINKS.alpacaDocs],
    provider: 'us-alpaca',
  },
  PROXY_FAQ: { steps: ['guide.proxy1', 'guide.proxy2', 'guide.proxy3'], links: [] },
  SECURITY: {
    steps: ['guide.security1', 'guide.security2', 'guide.security3', 'guide.security4'],
    links: [],
  },
};

const sourceLabel = (id: string) => PRESET_SOURCES.find((s) => s.id === id)?.name ?? id;

/** The guide in a dialog over the data sources manager. */
export function KeyGuide({
  section,
  onClose,
  onOpenProvider,
}: {
  section: GuideSection;
  onClose: () => void;
  /** Shows the provider in the data sources manager. */
  onOpenProvider: (providerId: string) => void;
}) {
  const { t } = useLocale();
  return (
    <Modal label={t('guide.title')} className="kx-key-guide" onClose={onClose}>
      <h2 className="kx-dialog-title">{t('guide.title')}</h2>
      <GuideBody section={section} onOpenProvider={onOpenProvider} onClose={onClose} />
    </Modal>
  );
}

/** The guide as a page of its own; there is no manager to show a provider in. */
export function KeyGuidePage({ section }: { section: GuideSection }) {
  const { t } = useLocale();
  return (
    <main className="kx-key-guide kx-guide-page">
      <h1 className="kx-dialog-title">{t('guide.title')}</h1>
      <GuideBody section={section} />
    </main>
  );
}

function GuideBody({
  section,
  onOpenProvider,
  onClose,
}: {
  section: GuideSection;
  onOpenProvider?: (providerId: string) => void;
  onClose?: () => void;
}) {
  const { t } = useLocale();
  const [shown, setShown] = useState<GuideSection>(section);
  const texts = SECTION_TEXTS[shown];
  return (
    <>
      <Segmented
        name="guide-section"
        label={t('guide.title')}
        value={shown}
        onChange={setShown}
        options={GUIDE_SECTIONS.map((s) => ({ value: s, label: t(`guide.section${s}`) }))}
      />
      <div className="kx-guide-body" data-section={shown}>
        {shown === 'OVERVIEW' && (
          <table className="kx-guide-table">
            <thead>
              <tr>
                <th>{t('guide.colSource')}</th>
                <th>{t('guide.colKey')}</th>
                <th>{t('guide.colLive')}</th>
              </tr>
            </thead>
            <tbody>
              {COMPARED.map((c) => (
                <tr key={c.id} data-provider={c.id}>
                  <td>{sourceLabel(c.id)}</td>
                  <td>{t(c.key)}</td>
                  <td>{t(c.live)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {texts.numbered ? (
          <ol className="kx-guide-steps">
            {texts.steps.map((k) => (
              <li key={k}>{t(k)}</li>
            ))}
          </ol>
        ) : (
          texts.steps.map((k) => (
            <div key={k} className="kx-guide-para">
              <p>{t(k)}</p>
              {k === PROXY_SNIPPET_AFTER && <Snippet text={GUIDE_PROXY_SNIPPET} />}
            </div>
          ))
        )}
        {texts.links.length > 0 && (
          <ul className="kx-guide-links">
            {texts.links.map((l) => (
              <li key={l.url}>
                <ExternalLink link={l} />
              </li>
            ))}
          </ul>
        )}
      </div>
      {onClose && (
        <div className="kx-dialog-actions">
          {texts.provider && onOpenProvider && (
            <button
              type="button"
              className="kx-btn kx-primary"
              data-action="guide-open-provider"
              onClick={() => onOpenProvider(texts.provider!)}
            >
              {t('guide.openProvider', { name: sourceLabel(texts.provider) })}
            </button>
          )}
          <span className="kx-spacer" />
          <button type="button" className="kx-btn" onClick={onClose}>
            {t('sources.close')}
          </button>
        </div>
      )}
    </>
  );
}

/** A text to copy, with its copy button. */
function Snippet({ text }: { text: string }) {
  const { t } = useLocale();
  const [copied, setCopied] = useState(false);
  const copy = () =>
    void navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      },
      () => {},
    );
  return (
    <div className="kx-guide-snippet">
      <code>{text}</code>
      <button type="button" className="kx-btn kx-btn-small" data-action="copy" onClick={copy}>
        {copied ? t('ds.copied') : t('guide.copy')}
      </button>
    </div>
  );
}

/**
 * A page of a provider: a button that opens it in the system browser when the allow-list
 * admits it, otherwise its name and address as text. A failed opening shows the address.
 */
function ExternalLink({ link }: { link: GuideLink }) {
  const { t } = useLocale();
  const [failed, setFailed] = useState(false);
  if (!isOpenable(link.url) || failed)
    return (
      <div className="kx-guide-link" data-openable="0">
        {t(link.labelKey)} <Snippet text={link.url} />
      </div>
    );
  return (
    <button
      type="button"
      className="kx-btn kx-guide-link"
      data-openable="1"
      data-url={link.url}
      onClick={() => void openExternal(link.url).catch(() => setFailed(true))}
    >
      {t(link.labelKey)} ↗
    </button>
  );
}
