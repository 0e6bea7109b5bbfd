// The application's network proxy: one URL for HTTP and WebSocket, three presets of common
// local proxy tools, "Apply & Test" and "Direct". The core answers a stored password as "***";
// the field shows it so, and sending it back unchanged keeps the password.

import { useEffect, useRef, useState } from 'react';
import { getNetworkProxy, setNetworkProxy } from '../../core/commands';
import { backendKind } from '../../core/backend';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { failureText } from './sourcesModel';

export const PROXY_PRESETS = [
  { key: 'proxy.clash', url: 'http://127.0.0.1:7890', hintKey: 'proxy.clashHint' },
  { key: 'proxy.surge', url: 'http://127.0.0.1:6152', hintKey: null },
  { key: 'proxy.v2rayn', url: 'http://127.0.0.1:10809', hintKey: null },
] as const;

export function ProxyDialog({
  onClose,
  onApplied,
}: {
  onClose: () => void;
  /** Called after the proxy changed, so the statuses are checked again. */
  onApplied: () => void;
}) {
  const { t } = useLocale();
  const [url, setUrl] = useState('');
  // Once the user typed or picked an address, a late answer of the stored one leaves it.
  const edited = useRef(false);
  const edit = (next: string) => {
    edited.current = true;
    setUrl(next);
  };
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);
  const preview = backendKind() === 'preview';

  useEffect(() => {
    let alive = true;
    getNetworkProxy()
      .then((p) => alive && !edited.current && setUrl(p ?? ''))
      .catch((e) => alive && setNotice({ text: failureText(e, t), error: true }));
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const apply = async (next: string) => {
    setBusy(true);
    setNotice(null);
    try {
      const stored = await setNetworkProxy(next);
      edit(stored ?? '');
      setNotice({
        text: stored ? t('proxy.active', { url: stored }) : t('proxy.cleared'),
        error: false,
      });
      onApplied();
    } catch (e) {
      // A refused address changes nothing: the field keeps what the user typed.
      setNotice({ text: failureText(e, t), error: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal label={t('proxy.title')} className="kx-proxy-dialog" onClose={onClose}>
      <h2 className="kx-dialog-title">
        {t('proxy.title')}
        {preview && <span className="kx-tag kx-preview-tag">{t('ds.previewLabel')}</span>}
      </h2>
      <label className="kx-field">
        <span>{t('proxy.url')}</span>
        <input
          type="text"
          name="proxyUrl"
          spellCheck={false}
          autoComplete="off"
          placeholder={t('proxy.placeholder')}
          value={url}
          onChange={(e) => edit(e.target.value)}
        />
      </label>
      <div className="kx-proxy-presets">
        {PROXY_PRESETS.map((p) => (
          <button
            key={p.key}
            type="button"
            className="kx-btn"
            data-url={p.url}
            title={p.hintKey ? t(p.hintKey) : p.url}
            onClick={() => edit(p.url)}
          >
            {t(p.key)}
          </button>
        ))}
      </div>
      <p className="kx-muted">{t('proxy.note')}</p>
      {notice && (
        <p className={notice.error ? 'kx-error' : 'kx-notice'} role="status">
          {notice.text}
        </p>
      )}
      <div className="kx-dialog-actions">
        <button
          type="button"
          className="kx-btn"
          data-action="proxy-direct"
          disabled={busy}
          onClick={() => void apply('')}
        >
          {t('proxy.direct')}
        </button>
        <span className="kx-spacer" />
        <button type="button" className="kx-btn" onClick={onClose}>
          {t('sources.close')}
        </button>
        <button
          type="button"
          className="kx-btn kx-primary"
          data-action="proxy-apply"
          disabled={busy}
          onClick={() => void apply(url)}
        >
          {busy ? t('proxy.applying') : t('proxy.apply')}
        </button>
      </div>
    </Modal>
  );
}
