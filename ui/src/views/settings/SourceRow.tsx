// One endpoint row of the data sources manager: health and status, name and URL, tags, the
// switch, preference, removal, token entry and the diagnostics of the provider.

import { useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { ALPACA_ERROR_KEYS, maskAlpacaId, normalizeAlpacaKey } from './alpacaKey';
import { KEY_SECTION, type GuideSection } from './keyGuide';
import { requestBudget, rowHealth, sourceName, statusText, type EndpointRow } from './sourcesModel';

export const ALPACA_ID = 'us-alpaca';

/** What a row asks the manager to do; the manager runs it and reloads. */
export type RowAction =
  | { kind: 'toggle' }
  | { kind: 'prefer' }
  | { kind: 'remove' }
  | { kind: 'clearKey' }
  | { kind: 'saveKey'; token: string; keyId?: string };

export function SourceRow({
  row,
  busy,
  readOnly,
  savedKeyId,
  onAction,
  onGuide,
}: {
  row: EndpointRow;
  busy: boolean;
  readOnly: boolean;
  /** The Alpaca key ID saved in this session, for the masked display. */
  savedKeyId: string | null;
  onAction: (row: EndpointRow, action: RowAction) => void;
  /** Opens the key guide at the section of this provider's key. */
  onGuide: (section: GuideSection) => void;
}) {
  const { t, locale } = useLocale();
  const s = row.status;
  const health = rowHealth(row);
  const status = row.active ? statusText(s, t) : null;
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState(false);
  const [token, setToken] = useState('');
  const [secret, setSecret] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const alpaca = s.id === ALPACA_ID;
  const keyed = s.requiresApiKey || !row.preset;
  const disabled = busy || readOnly;
  const guideSection = s.requiresApiKey && row.market === 'US' ? KEY_SECTION[s.id] : undefined;

  const copy = () => {
    void navigator.clipboard?.writeText(row.url).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1500);
      },
      () => {},
    );
  };

  const save = () => {
    if (alpaca) {
      const entry = normalizeAlpacaKey(token, secret);
      if (!entry.ok) {
        setNote(t(ALPACA_ERROR_KEYS[entry.error]));
        return;
      }
      const notes = [
        entry.normalized ? t('ds.alpacaNormalized') : null,
        entry.liveKey ? t('ds.alpacaLiveKey') : null,
      ].filter(Boolean);
      setNote(notes.length ? notes.join(' ') : null);
      onAction(row, { kind: 'saveKey', token: entry.token, keyId: entry.token.split(':')[0] });
    } else {
      if (token.trim() === '') return;
      setNote(null);
      onAction(row, { kind: 'saveKey', token: token.trim() });
    }
    setToken('');
    setSecret('');
    setEditing(false);
  };

  return (
    <div
      className="kx-source-row"
      data-provider={s.id}
      data-url={row.url}
      data-health={health}
      data-active={row.active ? '1' : '0'}
      aria-busy={busy}
    >
      <div className="kx-source-head">
        <span className={`kx-health-dot kx-health-${health}`} aria-hidden />
        <b className="kx-source-name">{sourceName(s, locale)}</b>
        {row.preset && <span className="kx-tag">{t('sources.preset')}</span>}
        {row.bridge && <span className="kx-tag">{t('sources.bridge')}</span>}
        {!row.preset && !row.bridge && <span className="kx-tag">{t('ds.tagCustom')}</span>}
        {s.requiresApiKey && <span className="kx-tag">{t('ds.tagApiKey')}</span>}
        {row.url.startsWith('http://') && <span className="kx-tag">{t('ds.tagHttp')}</span>}
        {row.hasKey && <span className="kx-tag kx-tag-key">{t('sources.keySet')}</span>}
        <span className="kx-spacer" />
        {row.preferred && <span className="kx-tag kx-tag-pref">{t('sources.chartDefault')}</span>}
        {row.canPrefer && (
          <button
            type="button"
            className="kx-btn"
            data-action="prefer"
            title={t('sources.preferCharts')}
            disabled={disabled}
            onClick={() => onAction(row, { kind: 'prefer' })}
          >
            {t('ds.prefer')}
          </button>
        )}
        <button
          type="button"
          className="kx-btn"
          data-action="toggle"
          disabled={disabled}
          onClick={() => onAction(row, { kind: 'toggle' })}
        >
          {row.active ? t('sources.disable') : t('sources.enable')}
        </button>
        {row.canRemove && (
          <button
            type="button"
            className="kx-btn"
            data-action="remove"
            disabled={disabled}
            onClick={() => onAction(row, { kind: 'remove' })}
          >
            {t('sources.remove')}
          </button>
        )}
      </div>
      <div className="kx-source-url">
        <code>{row.url}</code>
        <button type="button" className="kx-btn kx-btn-small" onClick={copy}>
          {copied ? t('ds.copied') : t('ds.copyUrl')}
        </button>
      </div>
      {status && (
        <div
          className="kx-source-status"
          data-state={s.connection?.state ?? ''}
          title={status.hint}
        >
          {status.text}
        </div>
      )}
      {keyed && (
        <div className="kx-source-key">
          {row.hasKey && alpaca && (
            <code className="kx-masked">{maskAlpacaId(savedKeyId ?? '')}</code>
          )}
          {editing ? (
            <>
              <input
                type="password"
                name="token"
                autoComplete="off"
                aria-label={alpaca ? t('ds.alpacaId') : t('ds.tokenPlaceholder')}
                placeholder={alpaca ? t('ds.alpacaId') : t('ds.tokenPlaceholder')}
                value={token}
                onChange={(e) => setToken(e.target.value)}
              />
              {alpaca && (
                <input
                  type="password"
                  name="secret"
                  autoComplete="off"
                  aria-label={t('ds.alpacaSecret')}
                  placeholder={t('ds.alpacaSecret')}
                  value={secret}
                  onChange={(e) => setSecret(e.target.value)}
                />
              )}
              <button
                type="button"
                className="kx-btn kx-primary"
                data-action="save-key"
                disabled={disabled}
                onClick={save}
              >
                {t('sources.save')}
              </button>
            </>
          ) : (
            <button
              type="button"
              className="kx-btn"
              data-action="edit-key"
              disabled={disabled}
              onClick={() => setEditing(true)}
            >
              {row.hasKey ? t('ds.updateToken') : t('sources.setEquity')}
            </button>
          )}
          {row.canClearKey && (
            <button
              type="button"
              className="kx-btn"
              data-action="clear-key"
              disabled={disabled}
              onClick={() => onAction(row, { kind: 'clearKey' })}
            >
              {t('sources.clearKey')}
            </button>
          )}
          {note && <span className="kx-muted kx-key-note">{note}</span>}
          {guideSection && (
            <button
              type="button"
              className="kx-btn kx-btn-link"
              data-action="key-guide"
              onClick={() => onGuide(guideSection)}
            >
              {t('guide.rowLink')}
            </button>
          )}
        </div>
      )}
      {row.current && <Diagnostics row={row} />}
    </div>
  );
}

function Diagnostics({ row }: { row: EndpointRow }) {
  const { t, locale } = useLocale();
  const s = row.status;
  const budget = requestBudget(s);
  return (
    <dl className="kx-source-diag">
      <dt>{t('sources.channel')}</dt>
      <dd>{s.supportsWebsocket ? t('sources.upstreamWs') : t('ds.httpPolling')}</dd>
      <dd>{t('ds.liveStreams', { n: s.activeUpstreamStreams })}</dd>
      {budget && <dd>{t('sources.rateBudget', budget)}</dd>}
      <dd>
        {t('sources.lastSync', {
          time:
            s.lastSyncMs != null
              ? new Date(s.lastSyncMs).toLocaleString(locale)
              : t('sources.never'),
        })}
      </dd>
      <dd>
        {s.catalogSize != null && s.catalogSize > 0
          ? t('sources.pairCount', { n: s.catalogSize })
          : t('sources.waitingCatalog')}
      </dd>
      {s.lastError && <dd className="kx-error">{t('sources.lastError', { err: s.lastError })}</dd>}
    </dl>
  );
}
