// Onboarding's markets and the one step that connects them: every provider of the chosen
// markets is switched on at its current or preset endpoint (a provider this build lacks is
// skipped), and the dismissed flag is stored, so a first run never asks again. The markets
// count as connected once a connection check of one of them has passed; a card is offered only
// when the core reports a provider of it.

import { listProviderStatuses, updateProviderConfig } from '../../core/commands';
import { storageGet, storageSet } from '../../locale/locale';
import {
  awaitChecks,
  liveDeps,
  restCheck,
  type CheckDeps,
  type CheckOutcome,
} from './connectionCheck';
import { readSourceStatus, type SourceMarket, type SourceStatus } from './sourcesModel';

export const ONBOARDING_DISMISSED_KEY = 'nuvor.onboarding.dismissed.v1';

export interface OnboardingCard {
  market: SourceMarket;
  titleKey: string;
  samplesKey: string;
  providers: readonly string[];
  firstSymbol: string;
}

export const ONBOARDING_CARDS: readonly OnboardingCard[] = [
  {
    market: 'CRYPTO',
    titleKey: 'onboarding.crypto',
    samplesKey: 'onboarding.cryptoSamples',
    providers: ['binance', 'binance-usdm', 'okx'],
    firstSymbol: 'CRYPTO:BINANCE:BTCUSDT',
  },
  {
    market: 'US',
    titleKey: 'onboarding.us',
    samplesKey: 'onboarding.usSamples',
    providers: ['us-equities'],
    firstSymbol: 'US:NASDAQ:NVDA',
  },
  {
    market: 'CN',
    titleKey: 'onboarding.cn',
    samplesKey: 'onboarding.cnSamples',
    providers: ['cn-equities'],
    firstSymbol: 'CN:SSE:600519',
  },
];

/** Whether the shell opens onboarding after its first status load. */
export function onboardingDue(
  statuses: readonly { enabled?: unknown }[],
  firstRun: boolean,
): boolean {
  if (statuses.some((s) => s.enabled === true)) return false;
  return firstRun || storageGet(ONBOARDING_DISMISSED_KEY) !== '1';
}

export function dismissOnboarding(): void {
  storageSet(ONBOARDING_DISMISSED_KEY, '1');
}

export interface Connected {
  /** The symbol of the first chosen card. */
  symbolId: string;
  /** The providers switched on, in the cards' order. */
  providers: readonly string[];
}

/** Enables the chosen markets' providers; answers them and the symbol the first chosen card opens. */
export async function connectMarkets(chosen: readonly SourceMarket[]): Promise<Connected> {
  const cards = ONBOARDING_CARDS.filter((c) => chosen.includes(c.market));
  const statuses = (await listProviderStatuses()).map(readSourceStatus);
  const providers: string[] = [];
  for (const card of cards)
    for (const id of card.providers) {
      const status = statuses.find((s) => s.id === id);
      if (!status) continue;
      await updateProviderConfig({
        providerId: id,
        enabled: true,
        endpointUrl: status.endpointUrl ?? status.presetEndpoint,
      });
      providers.push(id);
    }
  dismissOnboarding();
  return { symbolId: cards[0]?.firstSymbol ?? ONBOARDING_CARDS[0].firstSymbol, providers };
}

export interface ConnectionChecked {
  /** The symbol of the first card whose source passed its check; null when none did. */
  symbolId: string | null;
  outcome: CheckOutcome;
}

/**
 * Waits on the connection checks of the switched-on providers until one passes its REST probe
 * (its charts can load) or all have failed.
 */
export async function checkConnected(
  connected: Connected,
  deps: CheckDeps = liveDeps,
): Promise<ConnectionChecked> {
  const ids = connected.providers;
  const outcome = await awaitChecks(
    (all) => ids.flatMap((id) => all.filter((s) => s.id === id)),
    restCheck,
    deps,
  );
  const passed = outcome.passed;
  const card = passed ? ONBOARDING_CARDS.find((c) => c.providers.includes(passed.id)) : null;
  return { symbolId: card?.firstSymbol ?? null, outcome };
}

/** The cards this build can serve, each with the providers of it that the core reports. */
export function offeredCards(
  statuses: readonly SourceStatus[],
): { card: OnboardingCard; present: SourceStatus[] }[] {
  return ONBOARDING_CARDS.map((card) => ({
    card,
    present: card.providers.flatMap((id) => statuses.filter((s) => s.id === id)),
  })).filter((c) => c.present.length > 0);
}
