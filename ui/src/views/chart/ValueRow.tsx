// The value row above a pane's chart: chain badge (single pane), code and timeframe, the
// session and New York time of a US intraday bar, O H L C V and the bar's change, the quote
// line and the bridge studies chip.

import type { Readout } from '../../chart/engine';
import { formatCompact } from '../../chart/scales';
import { factsLine, quotePriceText, sessionLine, type QuoteSnapshot } from '../../market/quote';
import { symbolCode, timeframeDurationMs } from '../../market/vocabulary';
import type { PaneConfig } from '../../workspace/workspace';
import { ChainBadge } from './ChainBadge';
import type { PaneAction } from './paneActions';
import { defaultPrecision } from './paneLogic';

const formatVolume = (v: number) => (Number.isFinite(v) ? formatCompact(v) : '—');

function volumeText(r: Readout): string {
  if (r.reportedVolume !== null && Number.isFinite(r.volume) && r.reportedVolume !== r.volume)
    return `≈${formatVolume(r.volume)} (source reported ${formatVolume(r.reportedVolume)})`;
  if (!Number.isFinite(r.volume) && r.reportedVolume !== null)
    return `— (conflict, reported ${formatVolume(r.reportedVolume)})`;
  if (r.compressed) return String(Math.round(r.volume));
  return formatVolume(r.volume);
}

const SESSION_LABEL: Record<string, string> = {
  PRE: 'Pre',
  POST: 'Post',
  OVERNIGHT: 'Overnight',
  REGULAR: 'Regular',
};

const NY_TIME = new Intl.DateTimeFormat('en-US', {
  timeZone: 'America/New_York',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});
const nyTime = (ms: number) => NY_TIME.format(ms);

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
          {SESSION_LABEL[r.sessionKind] ?? 'Regular'} {nyTime(r.time)} ET
        </span>
      )}
      {r && (
        <>
          {(['open', 'high', 'low', 'close'] as const).map((k) => (
            <span key={k} className="kx-value">
              {k[0].toUpperCase()}{' '}
              <b className={r.up ? 'up' : 'down'} data-field={k}>
                {r[k].toFixed(precision)}
              </b>
            </span>
          ))}
          <span
            className="kx-value"
            title={`Reported volume ${formatVolume(r.reportedVolume ?? r.volume)}`}
          >
            V <b data-field="volume">{volumeText(r)}</b>
          </span>
          <span className="kx-value">
            Bar{' '}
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
                  [quote.symbol, quote.facts?.provider].filter(Boolean).join(' · '),
                  sessionLine(quote),
                  factsLine(quote, pane.symbolId),
                  quote.ts ? `Quote time ${new Date(quote.ts).toLocaleString()}` : '',
                  quote.facts?.error ?? '',
                ]
                  .filter(Boolean)
                  .join('\n')
              : undefined
          }
        >
          Last{' '}
          {quote ? (
            <>
              <b>{quotePriceText(quote.last, pane.symbolId, precision)}</b>
              {[factsLine(quote, pane.symbolId), sessionLine(quote)]
                .filter(Boolean)
                .map((x) => ` · ${x}`)
                .join('')}
            </>
          ) : (
            <>— · {quoteIssue === 'DISABLED' ? 'Source disabled' : 'Source connection error'}</>
          )}
        </span>
      )}
      {bridgeCount > 0 && (
        <button
          type="button"
          className="kx-bridge-chip"
          title="Bridge studies"
          onClick={onBridgeRefresh}
        >
          🐍 Py ({bridgeCount}) ↻
        </button>
      )}
    </div>
  );
}
