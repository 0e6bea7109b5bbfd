// The push-channel setup guide: an overview comparing the kinds, a section per kind with its
// address form, steps and callouts, the generic webhook's payload and example receiver, then
// troubleshooting and security. It opens over the push dialog (Escape closes it) or as a page of
// its own, which has no close button. The example receiver is shown, copied or saved; the
// program never runs it.

import { useState } from 'react';
import { saveTextDownload } from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal, ModalClose } from '../common/Modal';
import { isChannelKind, KIND_LABEL_KEYS, type ChannelKind } from './push';
import {
  KIND_GUIDES,
  OVERVIEW_ROWS,
  PUSH_GUIDE_SECTIONS,
  RECEIVER_FILE_NAME,
  RECEIVER_SOURCE,
  WEBHOOK_PAYLOAD_EXAMPLE,
  type PushGuideSection,
} from './pushGuide';

const CALLOUT_TITLES = { warn: 'pg.important', tip: 'pg.tip', info: 'pg.info' } as const;

/** A block of code with its copy button ("✓ Copied", or `copiedText`, for a moment after). */
export function CodeBlock({
  code,
  label,
  copyText,
  copiedText,
  action = 'copy',
}: {
  code: string;
  label?: string;
  copyText?: string;
  copiedText?: string;
  /** The button's `data-action`. */
  action?: string;
}) {
  const { t } = useLocale();
  const [copied, setCopied] = useState(false);
  const copy = () =>
    void navigator.clipboard?.writeText(code).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      },
      () => {},
    );
  return (
    <div className="kx-code-block">
      <div className="kx-code-head">
        {label && <span className="kx-muted">{label}</span>}
        <span className="kx-spacer" />
        <button type="button" className="kx-btn kx-btn-small" data-action={action} onClick={copy}>
          {copied ? (copiedText ?? t('pg.copied')) : (copyText ?? t('pg.copy'))}
        </button>
      </div>
      <pre translate="no">
        <code>{code}</code>
      </pre>
    </div>
  );
}

/** Saves the example receiver to Downloads; says where, or the error. */
function SaveReceiver() {
  const { t } = useLocale();
  const [note, setNote] = useState<string | null>(null);
  const save = () =>
    saveTextDownload(RECEIVER_FILE_NAME, RECEIVER_SOURCE, 'text/x-python').then(
      (info) => {
        const path = (info as { path?: unknown } | null)?.path;
        setNote(typeof path === 'string' ? t('pg.savedTo', { path }) : null);
      },
      (e: unknown) => setNote(e instanceof Error ? e.message : String(e)),
    );
  return (
    <p>
      <button
        type="button"
        className="kx-btn"
        data-action="save-receiver"
        onClick={() => void save()}
      >
        {t('pg.save')} ({RECEIVER_FILE_NAME})
      </button>{' '}
      {note && <span role="status">{note}</span>}
    </p>
  );
}

function GuideBody({
  section,
  onUseKind,
}: {
  section: PushGuideSection;
  onUseKind?: (kind: ChannelKind) => void;
}) {
  const { t } = useLocale();
  const [shown, setShown] = useState<PushGuideSection>(section);
  const title = (s: PushGuideSection) =>
    isChannelKind(s) ? t(KIND_LABEL_KEYS[s]) : t(`pg.sec${s}`);
  const kind = isChannelKind(shown) ? shown : null;
  return (
    <>
      <nav className="kx-legal-nav" aria-label={t('pg.title')}>
        {PUSH_GUIDE_SECTIONS.map((s) => (
          <button
            key={s}
            type="button"
            className={`kx-btn ${s === shown ? 'active' : ''}`}
            aria-current={s === shown ? 'page' : undefined}
            data-section={s}
            onClick={() => setShown(s)}
          >
            {title(s)}
          </button>
        ))}
      </nav>
      <div className="kx-guide-body kx-push-guide-body" data-section={shown}>
        <h3>{title(shown)}</h3>
        {shown === 'OVERVIEW' && (
          <>
            <table className="kx-guide-table">
              <thead>
                <tr>
                  <th>{t('pg.colKind')}</th>
                  <th>{t('pg.colReach')}</th>
                  <th>{t('pg.colAuth')}</th>
                  <th>{t('pg.colUse')}</th>
                </tr>
              </thead>
              <tbody>
                {OVERVIEW_ROWS.map((r) => (
                  <tr key={r.kind} data-kind={r.kind}>
                    <td>{t(KIND_LABEL_KEYS[r.kind])}</td>
                    <td>{t(r.reach)}</td>
                    <td>{t(r.auth)}</td>
                    <td>{t(r.use)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <Callout tone="warn" text={t('pg.overview1')} />
          </>
        )}
        {kind && (
          <>
            <CodeBlock code={KIND_GUIDES[kind].urlForm} label={t('pg.urlForm')} />
            <h4>{t('pg.steps')}</h4>
            <ol className="kx-guide-steps">
              {KIND_GUIDES[kind].steps.map((k) => (
                <li key={k}>{t(k)}</li>
              ))}
            </ol>
            {KIND_GUIDES[kind].callouts.map((c) => (
              <Callout key={c.key} tone={c.tone} text={t(c.key)} />
            ))}
            {kind === 'WEBHOOK' && (
              <>
                <CodeBlock code={WEBHOOK_PAYLOAD_EXAMPLE} label={t('pg.payload')} />
                <CodeBlock code={RECEIVER_SOURCE} label={t('pg.receiver')} />
                <SaveReceiver />
              </>
            )}
            {onUseKind && (
              <p>
                <button
                  type="button"
                  className="kx-btn primary"
                  data-action="guide-use-kind"
                  onClick={() => onUseKind(kind)}
                >
                  {t('pg.useKind', { kind: t(KIND_LABEL_KEYS[kind]) })}
                </button>
              </p>
            )}
          </>
        )}
        {shown === 'TROUBLESHOOTING' && (
          <ul>
            {['pg.trouble1', 'pg.trouble2', 'pg.trouble3', 'pg.trouble4'].map((k) => (
              <li key={k}>{t(k)}</li>
            ))}
          </ul>
        )}
        {shown === 'SECURITY' && (
          <ul>
            {['pg.security1', 'pg.security2', 'pg.security3', 'pg.security4'].map((k) => (
              <li key={k}>{t(k)}</li>
            ))}
          </ul>
        )}
      </div>
    </>
  );
}

function Callout({ tone, text }: { tone: 'warn' | 'tip' | 'info'; text: string }) {
  const { t } = useLocale();
  return (
    <div className={`kx-callout kx-callout-${tone}`} data-tone={tone}>
      <strong>{t(CALLOUT_TITLES[tone])}</strong> {text}
    </div>
  );
}

/** The guide over the push dialog; Escape closes it. */
export function PushGuide({
  section,
  onClose,
  onUseKind,
}: {
  section: PushGuideSection;
  onClose: () => void;
  onUseKind: (kind: ChannelKind) => void;
}) {
  const { t } = useLocale();
  return (
    <Modal label={t('pg.title')} className="kx-key-guide kx-push-guide" onClose={onClose}>
      <h2 className="kx-dialog-title">{t('pg.title')}</h2>
      <GuideBody section={section} onUseKind={onUseKind} />
      <ModalClose onClose={onClose} />
    </Modal>
  );
}

/** The guide as a page of its own (`?page=push-guide&section=…`): no close button. */
export function PushGuidePage({ section }: { section: PushGuideSection }) {
  const { t } = useLocale();
  return (
    <main className="kx-key-guide kx-guide-page kx-push-guide">
      <h1 className="kx-dialog-title">{t('pg.title')}</h1>
      <GuideBody section={section} />
    </main>
  );
}
