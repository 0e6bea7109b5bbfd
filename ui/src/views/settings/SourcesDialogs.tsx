// The shell's part in connecting data: onboarding after the first status load of a first run
// (main window, desktop app, no provider enabled, not dismissed before), and the data sources
// manager opened from the settings menu, a pane's failed load or onboarding itself.

import { useCallback, useEffect, useState } from 'react';
import { backendKind } from '../../core/backend';
import type { ProviderStatus } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { onboardingDue } from './onboarding';
import { Onboarding } from './Onboarding';
import { later } from '../common/later';
import { readSourceStatus } from './sourcesModel';

const SourcesManager = later('SourcesManager');

/** "pending" until the first statuses decide; the end-to-end test waits on it. */
export type OnboardingState = 'pending' | 'open' | 'closed' | 'none';

export function useSourcesDialogs({
  detached,
  firstStatuses,
  firstRun = false,
  openSymbol,
  toast,
}: {
  detached: boolean;
  /** The shell's first status load: the list, "failed", or null while it runs. */
  firstStatuses: readonly ProviderStatus[] | 'failed' | null;
  firstRun?: boolean;
  openSymbol: (symbolId: string) => void;
  toast: (text: string) => void;
}) {
  const { t } = useLocale();
  const [onboarding, setOnboarding] = useState<OnboardingState>('pending');
  const [manager, setManager] = useState<string | null>(null);

  useEffect(() => {
    if (onboarding !== 'pending' || firstStatuses === null) return;
    const due =
      !detached &&
      backendKind() === 'shell' &&
      firstStatuses !== 'failed' &&
      onboardingDue(firstStatuses, firstRun);
    setOnboarding(due ? 'open' : 'none');
  }, [detached, firstRun, firstStatuses, onboarding]);

  const dialogs = (
    <>
      {onboarding === 'open' && Array.isArray(firstStatuses) && (
        <Onboarding
          statuses={firstStatuses.map(readSourceStatus)}
          onClose={() => setOnboarding('closed')}
          onCustom={() => {
            setOnboarding('closed');
            setManager('ALL');
          }}
          onConnected={(symbolId, checked) => {
            setOnboarding('closed');
            openSymbol(symbolId);
            // Said only once a connection check passed; otherwise the pane says what it meets.
            if (checked) toast(t('onboarding.connected'));
          }}
        />
      )}
      {manager !== null && <SourcesManager market={manager} onClose={() => setManager(null)} />}
    </>
  );
  const openManager = useCallback((market: string) => setManager(market), []);
  return { onboarding, openManager, dialogs };
}
