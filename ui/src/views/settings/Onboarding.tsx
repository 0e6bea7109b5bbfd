// The first-run dialog: three market cards, all chosen at first, and one button that connects
// them. "Later" remembers the choice; "Custom API / Bridge" opens the data sources manager.

import { useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { connectMarkets, dismissOnboarding, ONBOARDING_CARDS } from './onboarding';
import { failureText, type SourceMarket } from './sourcesModel';

export function Onboarding({
  onConnected,
  onClose,
  onCustom,
}: {
  /** Called with the symbol the active pane should show. */
  onConnected: (symbolId: string) => void;
  onClose: () => void;
  onCustom: () => void;
}) {
  const { t } = useLocale();
  const [chosen, setChosen] = useState<SourceMarket[]>(ONBOARDING_CARDS.map((c) => c.market));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const toggle = (m: SourceMarket) =>
    setChosen((c) => (c.includes(m) ? c.filter((x) => x !== m) : [...c, m]));

  const connect = async () => {
    setBusy(true);
    setError(null);
    try {
      onConnected(await connectMarkets(chosen));
    } catch (e) {
      setError(failureText(e, t));
      setBusy(false);
    }
  };

  return (
    <Modal label={t('onboarding.title')} className="kx-onboarding" onClose={onClose}>
      <h2 className="kx-dialog-title">{t('onboarding.title')}</h2>
      <p className="kx-muted">{t('onboarding.subtitle')}</p>
      <div className="kx-onboarding-cards">
        {ONBOARDING_CARDS.map((c) => (
          <button
            key={c.market}
            type="button"
            className={chosen.includes(c.market) ? 'kx-card active' : 'kx-card'}
            data-market={c.market}
            aria-pressed={chosen.includes(c.market)}
            disabled={busy}
            onClick={() => toggle(c.market)}
          >
            <b>{t(c.titleKey)}</b>
            <span className="kx-muted">{t(c.sourceKey)}</span>
            <small>{t(c.samplesKey)}</small>
          </button>
        ))}
      </div>
      {error && (
        <p className="kx-error" role="alert">
          {error}
        </p>
      )}
      <div className="kx-dialog-actions">
        <button
          type="button"
          className="kx-btn"
          data-action="onboarding-custom"
          disabled={busy}
          onClick={onCustom}
        >
          {t('onboarding.custom')}
        </button>
        <span className="kx-spacer" />
        <button
          type="button"
          className="kx-btn"
          data-action="onboarding-later"
          disabled={busy}
          onClick={() => {
            dismissOnboarding();
            onClose();
          }}
        >
          {t('onboarding.later')}
        </button>
        <button
          type="button"
          className="kx-btn kx-primary"
          data-action="onboarding-connect"
          disabled={busy || chosen.length === 0}
          onClick={() => void connect()}
        >
          {busy
            ? t('onboarding.connecting')
            : chosen.length === 1
              ? t('onboarding.connectOne')
              : t('onboarding.connectMany', { n: chosen.length })}
        </button>
      </div>
    </Modal>
  );
}
