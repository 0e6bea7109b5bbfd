// "Software Updates": the running version and platform, the last check's result with the
// release notes, the download offered for this system and the user's update preferences. Only
// trusted release links are opened; other links in the notes are shown as text.

import { useMemo, useState } from 'react';
import { APP_RELEASES_URL, openExternal } from '../../core/commands';
import { useLocale } from '../../locale/LocaleProvider';
import { CheckRow } from '../common/CheckRow';
import { Markdown, type MarkdownLinks } from '../common/Markdown';
import { Modal } from '../common/Modal';
import { formatSize, isTrustedReleaseUrl, platformLabel } from './updates';
import type { UpdateCheck } from './useUpdateCheck';

/** The calendar's language tag of each interface language. */
const DATE_LOCALES = { zh: 'zh-CN', en: 'en-US' } as const;

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function UpdatesDialog({
  update,
  onClose,
  onProxy,
}: {
  update: UpdateCheck;
  onClose: () => void;
  /** Opens the data sources manager, where the proxy is set. */
  onProxy: () => void;
}) {
  const { t, locale } = useLocale();
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const open = (url: string) => {
    if (!isTrustedReleaseUrl(url)) return;
    openExternal(url).then(
      () => setFailedUrl(null),
      () => setFailedUrl(url),
    );
  };
  const links = useMemo<MarkdownLinks>(
    () => ({
      follow: isTrustedReleaseUrl,
      open: (href) =>
        openExternal(href).then(
          () => setFailedUrl(null),
          () => setFailedUrl(href),
        ),
    }),
    [],
  );
  const { result, version, prefs, checking, error } = update;
  const running = text(version?.version ?? result?.currentVersion);
  const status = result ? text(result.status) : null;
  const latest = text(result?.latestVersion);
  const releasesUrl = text(version?.releasesUrl) || APP_RELEASES_URL;
  const releaseUrl = text(result?.releaseUrl) || releasesUrl;
  const asset = result?.recommendedAsset as
    { name?: unknown; size?: unknown; downloadUrl?: unknown } | null | undefined;
  const published = text(result?.publishedAt);
  const publishedDate = published
    ? new Date(published).toLocaleDateString(DATE_LOCALES[locale], {
        month: 'short',
        day: 'numeric',
        year: 'numeric',
      })
    : '';
  const skipped = prefs.skippedVersion !== null && prefs.skippedVersion === latest;
  return (
    <Modal
      label={t('updates.title')}
      className="kx-updates-dialog"
      onClose={onClose}
      returnFocus=".kx-settings-btn"
    >
      <h2 className="kx-dialog-title">{t('updates.title')}</h2>
      <p className="kx-updates-running">
        {t('updates.running', { version: running })}{' '}
        <span className="kx-muted">{platformLabel(version?.os, version?.arch)}</span>
      </p>
      <section className="kx-settings-section" data-status={checking ? 'checking' : (status ?? '')}>
        {checking && (
          <p role="status">
            {t('updates.checking')} <span className="kx-muted">{t('updates.proxyNote')}</span>
          </p>
        )}
        {!checking && error && (
          <div role="alert" className="kx-updates-failed">
            <p className="kx-error-text">
              {t('updates.failed')}: {error}
            </p>
            <div className="kx-dialog-actions">
              <button
                type="button"
                className="kx-btn"
                data-action="retry"
                onClick={() => void update.check(true)}
              >
                {t('updates.retry')}
              </button>
              <button
                type="button"
                className="kx-btn"
                data-action="failed-releases"
                onClick={() => open(releasesUrl)}
              >
                {t('updates.openReleases')}
              </button>
              <button type="button" className="kx-btn" data-action="proxy" onClick={onProxy}>
                {t('updates.configureProxy')}
              </button>
            </div>
          </div>
        )}
        {!checking && !error && status === 'update_available' && (
          <div className="kx-updates-release">
            <h3>{text(result?.releaseName) || `v${latest}`}</h3>
            {publishedDate && (
              <p className="kx-muted">
                {t('updates.released')} {publishedDate}
              </p>
            )}
            {text(result?.releaseNotes) && (
              <>
                <h4>{t('updates.notes')}</h4>
                <Markdown
                  className="kx-updates-notes"
                  source={text(result?.releaseNotes)}
                  links={links}
                />
              </>
            )}
            <div className="kx-dialog-actions">
              {asset && isTrustedReleaseUrl(text(asset.downloadUrl)) && (
                <button
                  type="button"
                  className="kx-btn primary"
                  data-action="download"
                  onClick={() => open(text(asset.downloadUrl))}
                >
                  {t('updates.download')} · {text(asset.name)} (
                  {formatSize(Number(asset.size) || 0)})
                </button>
              )}
              <button type="button" className="kx-btn" onClick={() => open(releaseUrl)}>
                {t('updates.allDownloads')}
              </button>
              <button
                type="button"
                className="kx-btn"
                data-action="skip"
                onClick={() => update.setSkipped(skipped ? null : latest)}
              >
                {skipped ? t('updates.unskip') : t('updates.skip')}
              </button>
            </div>
          </div>
        )}
        {!checking && !error && status === 'up_to_date' && (
          <div>
            <p>{t('updates.upToDate', { version: running })}</p>
            {prefs.lastCheckedAtMs !== null && (
              <p className="kx-muted">
                {t('updates.lastChecked')}
                {new Date(prefs.lastCheckedAtMs).toLocaleString(DATE_LOCALES[locale])}
              </p>
            )}
            <div className="kx-dialog-actions">
              <button type="button" className="kx-btn" onClick={() => void update.check(true)}>
                {t('updates.checkAgain')}
              </button>
              <button type="button" className="kx-btn" onClick={() => open(releasesUrl)}>
                {t('updates.viewReleases')}
              </button>
            </div>
          </div>
        )}
        {!checking && !error && status === 'no_releases' && (
          <div>
            <p>{t('updates.noReleases')}</p>
            <button type="button" className="kx-btn" onClick={() => open(releasesUrl)}>
              {t('updates.openReleases')}
            </button>
          </div>
        )}
        {failedUrl && (
          <p className="kx-legal-failed" role="alert">
            {t('updates.openFailed')}
            <code>{failedUrl}</code>
          </p>
        )}
      </section>
      <section className="kx-settings-section">
        <CheckRow checked={prefs.autoCheckEnabled} onChange={update.setAutoCheck}>
          {t('updates.auto')}
        </CheckRow>
        <p className="kx-muted">{t('updates.autoNote')}</p>
      </section>
      <div className="kx-dialog-actions">
        <button
          type="button"
          className="kx-btn primary"
          data-action="check"
          disabled={checking}
          onClick={() => void update.check(true)}
        >
          {checking ? t('updates.checkingShort') : t('updates.checkNow')}
        </button>
        <span className="kx-spacer" />
        <button type="button" className="kx-btn" data-action="close" onClick={onClose}>
          {t('dialog.close')}
        </button>
      </div>
    </Modal>
  );
}
