// Onboarding's markets and the one step that connects them: every provider of the chosen
// markets is switched on at its current or preset endpoint (a provider this build lacks is
// skipped), and the dismissed flag is stored, so a first run never asks again.

import { listProviderStatuses, updateProviderConfig } from '../../core/commands';
import { storageGet, storageSet } from '../../locale/locale';
import { readSourceStatus, type SourceMarket } from './sourcesModel';

export const ONBOARDING_DISMISSED_KEY = 'nuvor.onboarding.dismissed.v1';

export interface OnboardingCard {
  market: SourceMarket;
  titleKey: string;
  sourceKey: string;
  samplesKey: string;
  providers: readonly string[];
  firstSymbol: string;
}

export const ONBOARDING_CARDS: readonly OnboardingCard[] = [
  {
    market: 'CRYPTO',
    titleKey: 'onboarding.crypto',
    sourceKey: 'onboarding.cryptoSource',
    samplesKey: 'onboarding.cryptoSamples',
    providers: ['binance', 'binance-usdm', 'okx'],
    firstSymbol: 'CRYPTO:BINANCE:BTCUSDT',
  },
  {
    market: 'US',
    titleKey: 'onboarding.us',
    sourceKey: 'onboarding.usSource',
    samplesKey: 'onboarding.usSamples',
    providers: ['us-equities'],
    firstSymbol: 'US:NASDAQ:NVDA',
  },
  {
    market: 'CN',
    titleKey: 'onboarding.cn',
    sourceKey: 'onboarding.cnSource',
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

/** Enables the chosen markets' providers; answers the symbol the first chosen card opens. */
export async function connectMarkets(chosen: readonly SourceMarket[]): Promise<string> {
  const cards = ONBOARDING_CARDS.filter((c) => chosen.includes(c.market));
  const statuses = (await listProviderStatuses()).map(readSourceStatus);
  for (const card of cards)
    for (const id of card.providers) {
      const status = statuses.find((s) => s.id === id);
      if (!status) continue;
      await updateProviderConfig({
        providerId: id,
        enabled: true,
        endpointUrl: status.endpointUrl ?? status.presetEndpoint,
      });
    }
  dismissOnboarding();
  return cards[0]?.firstSymbol ?? ONBOARDING_CARDS[0].firstSymbol;
}
