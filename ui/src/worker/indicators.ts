// The built-in indicators of the fallback worker. Each one offers reset,
// update-live (the outputs as if the bar were the newest, state untouched) and
// commit (the same outputs, then the bar joins the history). Both run through
// one `step`, which computes the outputs and returns the state change to apply.

import {
  normalizeBenchmark,
  numberParam,
  periodParam,
  roundedParam,
  sourceParam,
  type IndicatorParams,
} from '../packets/indicatorIdentity';
import { dayKeyFor, type Indicator, type IndicatorContext } from './indicatorKit';
import { Boll, EmaIndicator, Sma, Vol, Vwap, Wma } from './averages';
import { Adx, Kdj, Macd, Obv, Rs, Rsi } from './oscillators';
import { Atr, Donchian, SessionHl, SuperTrend } from './channels';
import { Fvg, Smc } from './structure';

export {
  Ema,
  dayKeyFor,
  sourcePrice,
  type Indicator,
  type IndicatorContext,
  type WorkerBar,
} from './indicatorKit';

/** Builds the indicator of a kind, or null for a kind without outputs here. */
export function createIndicator(
  kind: string,
  params: IndicatorParams,
  ctx: IndicatorContext,
): Indicator | null {
  const p = params ?? {};
  const period = (key: string, fallback: number) => periodParam(p, key, fallback);
  const source = sourceParam(p);
  const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));
  switch (kind) {
    case 'SMA':
      return new Sma(period('period', 20), source);
    case 'EMA':
      return new EmaIndicator([period('period', 20)], source, ['value']);
    case 'WMA':
      return new Wma(period('period', 20), source);
    case 'BOLL':
      return new Boll(period('period', 20), clamp(numberParam(p, 'stdDev', 2), 0, 20), source);
    case 'VWAP':
      return new Vwap(dayKeyFor(ctx.market));
    case 'VOL':
      return new Vol(period('maPeriod', 20));
    case 'MACD':
      return new Macd(period('fast', 12), period('slow', 26), period('signal', 9), source);
    case 'RSI':
      return new Rsi(period('period', 14), source);
    case 'RS':
      return new Rs(
        normalizeBenchmark(p.benchmark),
        roundedParam(p, 'maPeriod', 20, 0, 2000),
        source,
        ctx.symbolId,
      );
    case 'KDJ':
      return new Kdj(period('period', 9), period('kSmooth', 3), period('dSmooth', 3));
    case 'ATR':
      return new Atr(period('period', 14));
    case 'OBV':
      return new Obv();
    case 'ADX':
      return new Adx(period('period', 14));
    case 'SUPERTREND':
      return new SuperTrend(period('period', 10), clamp(numberParam(p, 'multiplier', 3), 0.1, 20));
    case 'EMA_RIBBON':
      return new EmaIndicator(
        [period('fast', 8), period('mid1', 13), period('mid2', 21), period('slow', 55)],
        source,
        ['e1', 'e2', 'e3', 'e4'],
      );
    case 'SESSION_HL':
      return new SessionHl(dayKeyFor(ctx.market));
    case 'DONCHIAN':
      return new Donchian(period('period', 20));
    case 'FVG': {
      const m = typeof p.mitigation === 'string' ? p.mitigation.trim().toLowerCase() : 'fill';
      return new Fvg(
        clamp(numberParam(p, 'minGapPct', 0), 0, 10),
        ['fill', 'close', 'touch'].includes(m) ? m : 'fill',
      );
    }
    case 'SMC':
      return new Smc(roundedParam(p, 'swingLength', 5, 2, 50));
    default:
      return null;
  }
}
