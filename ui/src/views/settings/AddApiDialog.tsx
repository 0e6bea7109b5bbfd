// "Add Custom API or Gateway": an address for one market, the product expected there (or
// "Auto-detect") and an optional bearer token. The core probes the address, recognises the
// provider and enables it; the dialog says "Identifying…" meanwhile and shows why nothing was
// added otherwise. Choosing a product with a public address fills that address in, with the
// notice on market-data rights while it stands unchanged. Outside the desktop app it only says so.

import { useState } from 'react';
import { backendKind } from '../../core/backend';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { ADD_API_PRODUCTS, FORMATS_KEY, productAddress, productName } from './bridge';
import type { SourceMarket } from './sourcesModel';
import { useAddMarketApi } from './useAddMarketApi';

export function AddApiDialog({
  market,
  onClose,
  onAdded,
}: {
  market: SourceMarket;
  onClose: () => void;
  /** Called with the success line once the core enabled the recognised source. */
  onAdded: (text: string) => void;
}) {
  const { t, locale } = useLocale();
  const [url, setUrl] = useState('');
  const [product, setProduct] = useState('');
  const [token, setToken] = useState('');
  // The address a product choice filled in; the notice stands while the field still holds it.
  const [prefilled, setPrefilled] = useState<string | null>(null);
  const { busy, error, submit } = useAddMarketApi(onAdded);
  const readOnly = backendKind() !== 'shell';

  const choose = (id: string) => {
    setProduct(id);
    // A typed address stays; one filled in by the previous choice follows the new one.
    if (url.trim() !== '' && url !== prefilled) return;
    const address = id ? productAddress(id) : null;
    setUrl(address ?? '');
    setPrefilled(address);
  };

  const save = () => {
    if (readOnly || url.trim() === '') return;
    void submit({ market, endpointUrl: url, apiKey: token, providerHint: product || null });
  };

  return (
    <Modal label={t('addApi.title')} className="kx-add-api" onClose={onClose}>
      <h2 className="kx-dialog-title">
        {t('addApi.title')} <span className="kx-tag">{t(`ds.page${market}`)}</span>
      </h2>
      {readOnly && <p className="kx-notice kx-preview-note">{t('sources.desktopOnly')}</p>}
      <p className="kx-muted">{t(FORMATS_KEY[market])}</p>
      <form
        className="kx-add-api-form"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <label className="kx-field">
          <span>{t('sources.apiAddress')}</span>
          <input
            type="text"
            name="endpointUrl"
            spellCheck={false}
            autoComplete="off"
            placeholder={t('sources.endpointPlaceholder')}
            value={url}
            onChange={(e) => setUrl(e.target.value)}
          />
        </label>
        {prefilled !== null && url === prefilled && (
          <p className="kx-notice" data-rights-notice>
            {t('sources.presetRights')}
          </p>
        )}
        <label className="kx-field">
          <span>{t('addApi.product')}</span>
          <select name="product" value={product} onChange={(e) => choose(e.target.value)}>
            <option value="">{t('sources.autoFormat')}</option>
            {ADD_API_PRODUCTS[market].map((id) => (
              <option key={id} value={id}>
                {productName(id, locale, t)}
              </option>
            ))}
          </select>
        </label>
        <label className="kx-field">
          <span>{t('sources.apiKeyOptional')}</span>
          <input
            type="password"
            name="apiKey"
            autoComplete="off"
            value={token}
            onChange={(e) => setToken(e.target.value)}
          />
        </label>
        {error && (
          <p className="kx-error" role="alert" data-add-error>
            {error}
          </p>
        )}
        <div className="kx-dialog-actions">
          <span className="kx-spacer" />
          <button type="button" className="kx-btn" onClick={onClose}>
            {t('sources.close')}
          </button>
          <button
            type="submit"
            className="kx-btn kx-primary"
            data-action="add-api-save"
            disabled={readOnly || busy || url.trim() === ''}
          >
            {busy ? t('sources.detecting') : t('sources.saveEnable')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
