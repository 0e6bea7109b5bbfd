// What the proxy dialog and onboarding say once the connection checks they waited on have
// answered: a pass only when a check passed, otherwise what failed in the user's language.

import type { Translate } from '../../locale/locale';
import { sentences } from '../../locale/sentences';
import type { Locale } from '../../market/vocabulary';
import { troubleOf, troubleText, pageOnline } from '../common/failureReason';
import type { CheckOutcome } from './connectionCheck';
import { sourceName, type SourceStatus } from './sourcesModel';

export interface CheckNotice {
  text: string;
  /** The core's text of the failed check, when there is one. */
  detail: string | null;
  error: boolean;
}

/** Why a source's check failed, in the user's words; the core's text as the detail. */
export function checkFailure(
  s: SourceStatus,
  locale: Locale,
  t: Translate,
  opts: { proxy?: string | null; where?: string } = {},
): { reason: string; detail: string | null } {
  const source = sourceName(s, locale);
  const error = s.connection?.error ?? null;
  const found = error ? troubleOf(error, { online: pageOnline(), proxy: opts.proxy }) : null;
  if (found) return { reason: troubleText(found, source, t, opts.where), detail: error };
  // A check that timed out twice carries no text.
  if (!error)
    return {
      reason: troubleText({ kind: 'timeout', host: '', port: '' }, source, t, opts.where),
      detail: null,
    };
  return { reason: '', detail: error };
}

/** The proxy dialog's notice after `url` was applied and the checks through it were awaited. */
export function proxyNotice(
  outcome: CheckOutcome,
  url: string,
  locale: Locale,
  t: Translate,
): CheckNotice {
  const active = t('proxy.active', { url });
  if (!outcome.any) return { text: t('proxyTest.untested', { url }), detail: null, error: false };
  if (outcome.passed) {
    const s = outcome.passed;
    const ms = s.connection?.latencyMs;
    const passed = t('proxyTest.passed', {
      source: sourceName(s, locale),
      ms: ms == null ? '—' : Math.round(ms),
    });
    return { text: sentences(locale, active, passed), detail: null, error: false };
  }
  const where = t('proxy.title');
  const failed = outcome.failed[0];
  if (!failed) return { text: t('proxyTest.unfinished', { url }), detail: null, error: false };
  const { reason, detail } = checkFailure(failed, locale, t, { proxy: url, where });
  const source = sourceName(failed, locale);
  // HTTP went through; the stream through the proxy's tunnel did not.
  const key =
    failed.connection?.state === 'streamUnavailable'
      ? 'proxyTest.streamFailed'
      : 'proxyTest.failed';
  return { text: t(key, { url, source, reason }).trim(), detail, error: true };
}

/** Onboarding's text when no chosen market's source could be reached. */
export function onboardingFailure(
  outcome: CheckOutcome,
  locale: Locale,
  t: Translate,
): CheckNotice {
  const failed = outcome.failed[0] ?? outcome.pending[0];
  const { reason, detail } = failed
    ? outcome.failed[0]
      ? checkFailure(failed, locale, t)
      : {
          reason: troubleText(
            { kind: 'timeout', host: '', port: '' },
            sourceName(failed, locale),
            t,
          ),
          detail: null,
        }
    : { reason: '', detail: null };
  return { text: t('firstRun.failed', { reason }).trim(), detail, error: true };
}
