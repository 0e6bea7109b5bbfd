// One `add_market_api` call at a time from a form: busy while the core probes the address, then
// the success line for the caller, or the error text for the form.

import { useCallback, useRef, useState } from 'react';
import { addMarketApi } from '../../core/commands';
import { useLocale } from '../../locale/LocaleProvider';
import { addApiErrorText, addedText } from './bridge';

export interface AddRequest {
  market: string;
  endpointUrl: string;
  apiKey: string;
  /** The product the user expects; null lets the core try every one of the market. */
  providerHint: string | null;
}

export function useAddMarketApi(onAdded: (text: string) => void) {
  const { t, locale } = useLocale();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const submit = useCallback(
    async (r: AddRequest): Promise<boolean> => {
      if (running.current) return false;
      running.current = true;
      setBusy(true);
      setError(null);
      try {
        const status = await addMarketApi(
          r.market,
          r.endpointUrl,
          r.apiKey,
          r.providerHint ?? undefined,
        );
        onAdded(addedText(status, locale, t));
        return true;
      } catch (e) {
        const key = r.apiKey.trim();
        setError(addApiErrorText(e, t, [key, ...key.split(':')]));
        return false;
      } finally {
        running.current = false;
        setBusy(false);
      }
    },
    [locale, onAdded, t],
  );
  return { busy, error, submit };
}
