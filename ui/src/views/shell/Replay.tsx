// Bar replay across the panes of the active tab: start and pick mode, stepping and
// playing, panes in sync by time, paper trading on the replayed close, and the exit
// that puts every pane's bars back.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { ChartEngine } from '../../chart/engine';
import { useLocale } from '../../locale/LocaleProvider';
import { CheckRow } from '../common/CheckRow';
import {
  barStep,
  lowerBound,
  NO_TRADES,
  paperFlat,
  paperOpen,
  paperSummary,
  replayCut,
  type PaperTrades,
  type ReplayData,
} from '../../chart/replay';

export interface ReplayState {
  driving: string;
  picked: boolean;
  picking: boolean;
  shown: number;
  total: number;
  playing: boolean;
  speed: number;
  sync: boolean;
  trades: PaperTrades;
}

export const REPLAY_SPEEDS = [0.5, 1, 2, 5, 10];

/** Milliseconds per bar while playing at `speed`. */
export const replayInterval = (speed: number) => Math.max(80, Math.round(700 / speed));

interface Options {
  engineOf: (paneId: string) => ChartEngine | null;
  paneIds: () => string[];
  symbolOf: (paneId: string) => string | undefined;
  toast: (text: string) => void;
}

export function useReplay({ engineOf, paneIds, symbolOf, toast }: Options) {
  const { t } = useLocale();
  const [state, setState] = useState<ReplayState | null>(null);
  const store = useRef(new Map<string, ReplayData>());
  const stateRef = useRef(state);
  stateRef.current = state;

  const show = useCallback(
    (driving: string, shown: number, sync: boolean) => {
      const data = store.current.get(driving);
      if (!data) return;
      engineOf(driving)?.showReplay(data, shown);
      for (const [id, other] of store.current) {
        if (id === driving) continue;
        const e = engineOf(id);
        if (!e) continue;
        if (!sync) {
          e.restoreReplay(other);
          continue;
        }
        const same = symbolOf(id) === symbolOf(driving);
        const cut = replayCut(other.bars, data.bars, shown, same);
        e.showReplay(other, cut.count, cut.partial);
      }
    },
    [engineOf, symbolOf],
  );

  const exit = useCallback(() => {
    for (const [id, data] of store.current) {
      const e = engineOf(id);
      if (!e) continue;
      e.setReplayPickMode(false);
      e.events.replayPicked = undefined;
      e.restoreReplay(data);
    }
    store.current.clear();
    setState(null);
  }, [engineOf]);

  const pickMode = useCallback(
    (driving: string) => {
      const e = engineOf(driving);
      if (!e) return;
      e.setReplayPickMode(true);
      e.events.replayPicked = (time) => {
        const s = stateRef.current;
        const data = store.current.get(driving);
        if (!s || !data) return;
        e.setReplayPickMode(false);
        const at = Math.min(
          data.bars.count - 1,
          lowerBound(data.bars.timestamps, data.bars.count, time),
        );
        show(driving, at + 1, s.sync);
        setState({ ...s, picked: true, picking: false, shown: at + 1, playing: false });
      };
    },
    [engineOf, show],
  );

  const start = useCallback(
    (activePaneId: string) => {
      if (stateRef.current) {
        exit();
        return;
      }
      const active = engineOf(activePaneId);
      if (!active || active.buffer.length < 5) {
        toast(t('shell.replayNeedBars'));
        return;
      }
      store.current.clear();
      for (const id of paneIds()) {
        const e = engineOf(id);
        if (e && e.buffer.length > 0) store.current.set(id, e.exportReplay());
      }
      pickMode(activePaneId);
      setState({
        driving: activePaneId,
        picked: false,
        picking: true,
        shown: 0,
        total: store.current.get(activePaneId)!.bars.count,
        playing: false,
        speed: 1,
        sync: true,
        trades: NO_TRADES,
      });
      toast(t('shell.replayPick'));
    },
    [engineOf, exit, paneIds, pickMode, t, toast],
  );

  const step = useCallback(
    (delta: number) => {
      const s = stateRef.current;
      if (!s || !s.picked) return;
      const shown = Math.max(1, Math.min(s.total, s.shown + delta));
      if (shown === s.shown) {
        if (s.playing) setState({ ...s, playing: false });
        return;
      }
      show(s.driving, shown, s.sync);
      setState({ ...s, shown, playing: s.playing && shown < s.total });
    },
    [show],
  );

  useEffect(() => {
    if (!state?.playing) return;
    const timer = setInterval(() => step(1), replayInterval(state.speed));
    return () => clearInterval(timer);
  }, [state?.playing, state?.speed, step]);

  const lastPrice = () => {
    const s = stateRef.current;
    const data = s && store.current.get(s.driving);
    return s && data && s.shown > 0 ? data.bars.closes[s.shown - 1] : NaN;
  };

  const update = (fn: (s: ReplayState) => ReplayState) => {
    const s = stateRef.current;
    if (s) setState(fn(s));
  };

  return {
    state,
    start,
    exit,
    step,
    repick: () => {
      const s = stateRef.current;
      if (!s) return;
      pickMode(s.driving);
      setState({ ...s, picking: true, playing: false });
    },
    setPlaying: (playing: boolean) =>
      update((s) => ({ ...s, playing: playing && s.picked && s.shown < s.total })),
    setSpeed: (speed: number) => update((s) => ({ ...s, speed })),
    setSync: (sync: boolean) => {
      const s = stateRef.current;
      if (!s) return;
      if (s.picked) show(s.driving, s.shown, sync);
      setState({ ...s, sync });
    },
    trade: (kind: 'buy' | 'sell' | 'flat') =>
      update((s) => {
        const p = lastPrice();
        const trades =
          kind === 'flat'
            ? paperFlat(s.trades, p)
            : paperOpen(s.trades, kind === 'buy' ? 1 : -1, p);
        return { ...s, trades };
      }),
    resetTrades: () => update((s) => ({ ...s, trades: NO_TRADES })),
    /** The time of the last bar shown, as the driving pane writes a bar's time ("—" before a pick). */
    cutText: () => {
      const s = stateRef.current;
      const data = s && store.current.get(s.driving);
      if (!s || !data || s.shown <= 0) return '—';
      const ms = data.bars.timestamps[s.shown - 1];
      return engineOf(s.driving)?.barTimeText(ms, barStep(data.bars)) ?? '—';
    },
    summary: () => {
      const s = stateRef.current;
      return s ? paperSummary(s.trades, lastPrice()) : null;
    },
  };
}

export type ReplayControls = ReturnType<typeof useReplay>;

// The paper-trading buttons: the trade, its colour and its text.
const TRADES = [
  ['buy', ' up', 'shell.replayBuy'],
  ['sell', ' down', 'shell.replaySell'],
  ['flat', '', 'shell.replayFlat'],
] as const;

export function ReplayBar({ replay }: { replay: ReplayControls }) {
  const { t } = useLocale();
  const s = replay.state;
  if (!s) return null;
  const cut = replay.cutText();
  const sum = replay.summary();
  return (
    <div
      className="kx-replay-bar"
      role="toolbar"
      aria-label={t('shell.replayBar')}
      data-shown={s.shown}
    >
      <button type="button" className="kx-btn" onClick={replay.repick}>
        {s.picking ? t('shell.replayPicking') : t('shell.replayJump')}
      </button>
      <button
        type="button"
        className="kx-btn"
        title={t('shell.replayBack')}
        disabled={!s.picked}
        onClick={() => replay.step(-1)}
      >
        ◀
      </button>
      <button
        type="button"
        className="kx-btn"
        data-action="play"
        title={s.playing ? t('shell.replayPause') : t('shell.replayPlay')}
        disabled={!s.picked}
        onClick={() => replay.setPlaying(!s.playing)}
      >
        {s.playing ? '❚❚' : '▶'}
      </button>
      <button
        type="button"
        className="kx-btn"
        title={t('shell.replayForward')}
        disabled={!s.picked}
        onClick={() => replay.step(1)}
      >
        ▶|
      </button>
      <select
        className="kx-select"
        value={s.speed}
        aria-label={t('shell.replaySpeed')}
        onChange={(e) => replay.setSpeed(Number(e.target.value))}
      >
        {REPLAY_SPEEDS.map((v) => (
          <option key={v} value={v}>
            {v}x
          </option>
        ))}
      </select>
      <CheckRow checked={s.sync} onChange={replay.setSync}>
        {t('shell.replaySync')}
      </CheckRow>
      {s.picked && (
        <>
          <span className="kx-muted" data-field="cut">
            {cut}
          </span>
          <span data-field="index">
            {s.shown}/{s.total}
          </span>
          {TRADES.map(([kind, look, key]) => (
            <button
              key={kind}
              type="button"
              className={`kx-btn${look}`}
              data-action={kind}
              onClick={() => replay.trade(kind)}
            >
              {t(key)}
            </button>
          ))}
          {sum && (
            <span
              data-field="pnl"
              className={sum.totalPct >= 0 ? 'up' : 'down'}
              title={t('shell.replayReturn')}
            >
              {sum.totalPct >= 0 ? '+' : ''}
              {sum.totalPct.toFixed(2)}%
              {sum.winRate !== null && (
                <span className="kx-muted">
                  {' '}
                  · {t('shell.replayWins', { rate: sum.winRate.toFixed(0), trades: sum.trades })}
                </span>
              )}
            </span>
          )}
          <button
            type="button"
            className="kx-btn"
            title={t('shell.replayReset')}
            onClick={replay.resetTrades}
          >
            ↺
          </button>
        </>
      )}
      <button type="button" className="kx-btn" onClick={replay.exit}>
        {t('shell.replayExit')}
      </button>
    </div>
  );
}
