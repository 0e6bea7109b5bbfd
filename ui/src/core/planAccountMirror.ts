// The plan-account profile kept in local storage: the preview's only copy, and
// inside the shell the last profile the core answered, read when it cannot answer.

import type { PlanAccount } from './types';

export const PLAN_ACCOUNT_KEY = 'nuvor.planAccountProfile.v1';

function readStored(): unknown {
  try {
    const text = localStorage.getItem(PLAN_ACCOUNT_KEY);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}

const DEFAULT_PROFILE: PlanAccount = { equity: 10000, currency: 'USD', maxRiskPct: 2 };

function normalizeCurrency(value: unknown): string {
  const text = typeof value === 'string' ? value.trim().toUpperCase() : '';
  return text === '' ? 'USD' : text;
}

/** The profile as it is saved: equity in cents, currency upper-cased, a risk of (0, 100]. */
export function normalizePlanAccount(profile: PlanAccount): PlanAccount {
  const risk = profile.maxRiskPct;
  return {
    equity: Math.round(profile.equity * 100) / 100,
    currency: normalizeCurrency(profile.currency),
    maxRiskPct: Number.isFinite(risk) && risk > 0 ? Math.min(risk, 100) : 2,
  };
}

export function readPlanAccount(): PlanAccount {
  const stored = readStored() as Partial<PlanAccount> | undefined;
  if (
    !stored ||
    typeof stored.equity !== 'number' ||
    !Number.isFinite(stored.equity) ||
    stored.equity <= 0
  ) {
    return { ...DEFAULT_PROFILE };
  }
  const risk = stored.maxRiskPct;
  return {
    equity: stored.equity,
    currency: normalizeCurrency(stored.currency),
    maxRiskPct: typeof risk === 'number' && Number.isFinite(risk) && risk > 0 ? risk : 2,
  };
}

export function writePlanAccount(profile: PlanAccount): void {
  try {
    localStorage.setItem(PLAN_ACCOUNT_KEY, JSON.stringify(profile));
  } catch {
    // The mirror is best effort.
  }
}
