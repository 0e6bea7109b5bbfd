// The value row above a pane's chart: chain badge (single pane), code and timeframe, the
// session and New York time of a US intraday bar, O H L C V and the bar's change, the quote
// line and the bridge studies chip.

import { formatCompact, type Readout } from '../../chart/engine';
import { DATE_LOCALE, type Translate } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { factsLine, quotePriceText, sessionLine, type QuoteSnapshot } from '../../market/quote';
import { symbolCode, timeframeDurationMs } from '../../market/vocabulary';
import type { PaneConfig } from '../../workspace/workspace';
import { ChainBadge } from './ChainBadge';
import type { PaneAction } from './paneActions';
import { defaultPrecision } from '../../pane/paneLogic';

const formatVolume = (v: number) => (Number.isFinite(v) ? formatCompact(v) : '—');

function volumeText(r: Readout, t: Translate): string {
  if (r.reportedVolume !== null && Number.isFinite(r.volume) && r.reportedVolume !== r.volume)
    return t('pane.volumeEstimate', {
      volume: formatVolume(r.volume),
      reported: formatVolume(r.reportedVolume),
    });
  if (!Number.isFinite(r.volume) && r.reportedVolume !== null)
    return t('pane.volumeConflict', { reported: formatVolume(r.reportedVolume) });
  if (r.compressed) return String(Math.round(r.volume));
  return formatVolume(r.volume);
}

const SESSION_KEY: Record<string, string> = {
  PRE: 'pane.barPre',
  POST: 'pane.barPost',
  OVERNIGHT: 'pane.barOvernight',
  REGULAR: 'pane.barRegular',
};

const OHLC = [
  ['open', 'pane.valOpen'],
  ['high', 'pane.valHigh'],
  ['low', 'pane.valLow'],
  ['close', 'pane.valClose'],
] as const;

// Made when first asked for, not as the start bundle is evaluated: a formatter with a time zone
// costs the start some milliseconds, and only a US intraday chart's readout writes this time.
let nyFormat: Intl.DateTimeFormat | null = null;
const nyTime = (ms: number) =>
  (nyFormat ??= new Intl.DateTimeFormat('en-US', {
    timeZone: 'America/New_York',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  })).format(ms);

export function ValueRow({
  pane,
  multi,
  readout: r,
  quote,
  quoteIssue,
  bridgeCount,
  onBridgeRefresh,
  act,
}: {
  pane: PaneConfig;
  multi: boolean;
  readout: Readout | null;
  quote: QuoteSnapshot | null;
  quoteIssue: string | null;
  bridgeCount: number;
  onBridgeRefresh: () => void;
  act: (a: PaneAction) => void;
}) {
  const { t, locale } = useLocale();
  const usIntraday =
    pane.symbolId.startsWith('US:') && timeframeDurationMs(pane.timeframe) < 86_400_000;
  const code = symbolCode(pane.symbolId);
  const precision = defaultPrecision(pane.symbolId);
  return (
    <div className="kx-value-row">
      {!multi && <ChainBadge pane={pane} onAction={act} />}
      <span className="kx-value-code">
        {code} · {pane.timeframe}
      </span>
      {r && usIntraday && (
        <span className="kx-value" data-field="session">
          {t(SESSION_KEY[r.sessionKind] ?? 'pane.barRegular')}{' '}
          {t('pane.nyTime', { time: nyTime(r.time) })}
        </span>
      )}
      {r && (
        <>
          {OHLC.map(([k, key]) => (
            <span key={k} className="kx-value">
              {t(key)}{' '}
              <b className={r.up ? 'up' : 'down'} data-field={k}>
                {r[k].toFixed(precision)}
              </b>
            </span>
          ))}
          <span
            className="kx-value"
            title={t('pane.volumeReported', {
              volume: formatVolume(r.reportedVolume ?? r.volume),
            })}
          >
            {t('pane.valVolume')} <b data-field="volume">{volumeText(r, t)}</b>
          </span>
          <span className="kx-value">
            {t('pane.valBar')}{' '}
            <b className={r.change >= 0 ? 'up' : 'down'}>
              {r.changePct >= 0 ? '+' : ''}
              {r.changePct.toFixed(2)}%
            </b>
          </span>
        </>
      )}
      {(quote || quoteIssue) && (
        <span
          className="kx-quote-line"
          title={
            quote
              ? [
                  [symbolCode(quote.symbol), quote.facts?.provider].filter(Boolean).join(' · '),
                  sessionLine(quote, t),
                  factsLine(quote, pane.symbolId, t),
                  quote.ts
                    ? t('pane.quoteTime', {
                        time: new Date(quote.ts).toLocaleString(DATE_LOCALE[locale]),
                      })
                    : '',
                  quote.facts?.error ?? '',
                ]
                  .filter(Boolean)
                  .join('\n')
              : undefined
          }
        >
          {t('pane.quoteLast')}{' '}
          {quote ? (
            <>
              <b>{quotePriceText(quote.last, pane.symbolId, precision)}</b>
              {[factsLine(quote, pane.symbolId, t), sessionLine(quote, t)]
                .filter(Boolean)
                .map((x) => ` · ${x}`)
                .join('')}
            </>
          ) : (
            <>— · {t(quoteIssue === 'DISABLED' ? 'pane.quoteDisabled' : 'pane.quoteError')}</>
          )}
        </span>
      )}
      {bridgeCount > 0 && (
        <button
          type="button"
          className="kx-bridge-chip"
          title={t('pane.bridgeTitle')}
          onClick={onBridgeRefresh}
        >
          {t('pane.bridgeChip', { n: bridgeCount })}
        </button>
      )}
    </div>
  );
}
