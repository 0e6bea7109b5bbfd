// The services that every view of a window shares, handed down once by the shell instead of
// through long prop lists: the window's identity, its sync coordinator, the catalogs, the
// provider revision and the toast. The locale has its own provider (`useLocale`).
//
// The views reach the core through the command wrappers of `core/`; when those are gathered
// into one backend object it becomes a member here, so a test can hand the views another one.

import { createContext, useContext } from 'react';
import type { IndicatorMetadata } from '../../core/types';
import type { SyncCoordinator } from '../../workspace/sync';

export interface ShellServices {
  /** This window's label ("main" or a detached window's). */
  windowId: string;
  detached: boolean;
  /** Carries crosshair, viewport and drawing moves between panes and windows. */
  sync: SyncCoordinator;
  /** The indicator catalog the core answered (empty until it does). */
  indicatorCatalog: readonly IndicatorMetadata[];
  /** Grows on every change of the market-data sources; views reload on a change. */
  providerRevision: number;
  /** Shows one toast, replacing the one before. */
  toast: (text: string) => void;
}

const ServicesContext = createContext<ShellServices | null>(null);

export const ServicesProvider = ServicesContext.Provider;

/** The window's shared services; only views inside the shell may ask. */
export function useServices(): ShellServices {
  const services = useContext(ServicesContext);
  if (!services) throw new Error('useServices outside the shell');
  return services;
}
