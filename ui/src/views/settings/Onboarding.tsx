// The first-run dialog: the market cards this build can serve, all chosen at first, and one
// button that connects them and then waits on their connection check. "Later" remembers the
// choice; "Custom API / Bridge" opens the data sources manager.

import { useState } from 'react';
import { DATE_LOCALE } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { onboardingFailure, type CheckNotice } from './checkTexts';
import { checkConnected, connectMarkets, dismissOnboarding, offeredCards } from './onboarding';
import { failureText, sourceName, type SourceMarket, type SourceStatus } from './sourcesModel';

type Phase = 'idle' | 'connecting' | 'checking' | 'failed';

export function Onboarding({
  statuses,
  onConnected,
  onClose,
  onCustom,
}: {
  /** The provider statuses the shell loaded: only cards with a provider of them are offered. */
  statuses: readonly SourceStatus[];
  /**
   * Called with the symbol the active pane should show, and whether a connection check of the
   * switched-on sources passed (only then are they said to be connected).
   */
  onConnected: (symbolId: string, checked: boolean) => void;
  onClose: () => void;
  onCustom: () => void;
}) {
  const { t, locale } = useLocale();
  const offered = offeredCards(statuses);
  const [chosen, setChosen] = useState<SourceMarket[]>(offered.map((c) => c.card.market));
  const [phase, setPhase] = useState<Phase>('idle');
  const [error, setError] = useState<CheckNotice | null>(null);
  const busy = phase === 'connecting' || phase === 'checking';

  const toggle = (m: SourceMarket) =>
    setChosen((c) => (c.includes(m) ? c.filter((x) => x !== m) : [...c, m]));

  const connect = async () => {
    setPhase('connecting');
    setError(null);
    try {
      const connected = await connectMarkets(chosen);
      if (connected.providers.length === 0) {
        onConnected(connected.symbolId, false);
        return;
      }
      setPhase('checking');
      const { symbolId, outcome } = await checkConnected(connected);
      if (symbolId) {
        onConnected(symbolId, true);
        return;
      }
      setError(onboardingFailure(outcome, locale, t));
      setPhase('failed');
    } catch (e) {
      setError({ text: failureText(e, t), detail: null, error: true });
      setPhase('idle');
    }
  };

  const names = new Intl.ListFormat(DATE_LOCALE[locale], { type: 'conjunction' });
  const line = (present: readonly SourceStatus[]) =>
    `${names.format([...new Set(present.map((s) => sourceName(s, locale)))])} · ${
      present.some((s) => s.supportsWebsocket) ? t('firstRun.live') : t('firstRun.polled')
    }`;

  return (
    <Modal label={t('onboarding.title')} className="kx-onboarding" onClose={onClose}>
      <h2 className="kx-dialog-title">{t('onboarding.title')}</h2>
      <p className="kx-muted">{t('onboarding.subtitle')}</p>
      {offered.length === 0 && (
        <p className="kx-notice" data-no-markets>
          {t('firstRun.noMarkets', { custom: t('onboarding.custom') })}
        </p>
      )}
      <div className="kx-onboarding-cards">
        {offered.map(({ card: c, present }) => (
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
            <span className="kx-muted">{line(present)}</span>
            <small>{t(c.samplesKey)}</small>
          </button>
        ))}
      </div>
      {phase === 'checking' && (
        <p className="kx-muted" role="status">
          {t('firstRun.checking')}
        </p>
      )}
      {error && (
        <p className="kx-error" role="alert">
          {error.text}
          {error.detail && <small className="kx-notice-detail">{error.detail}</small>}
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
          {phase === 'connecting'
            ? t('onboarding.connecting')
            : phase === 'checking'
              ? t('firstRun.checking')
              : phase === 'failed'
                ? t('firstRun.retry')
                : chosen.length === 1
                  ? t('onboarding.connectOne')
                  : t('onboarding.connectMany', { n: chosen.length })}
        </button>
      </div>
    </Modal>
  );
}
