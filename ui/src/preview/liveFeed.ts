// The simulated live feed of the preview: a tick every 20 ms, every 250th
// closing the bar, each event sent through the fallback worker one at a time.

import { timeframeDurationMs } from '../market/vocabulary';
import type { ChartLiveStreamEvent, MarketBarEvent } from '../core/types';
import { workerTick } from '../worker/client';
import { heldSeries } from './heldSeries';

export const TICK_MS = 20;
export const TICKS_PER_BAR = 250;

export interface LiveFeedRequest {
  subKey: string;
  symbolId: string;
  timeframe: string;
  sessionKey?: string;
}

export function startSimulatedFeed(
  req: LiveFeedRequest,
  onEvent: (event: ChartLiveStreamEvent) => void,
  random: () => number = Math.random,
): () => void {
  const sessionKey = req.sessionKey ?? req.subKey;
  const step = timeframeDurationMs(req.timeframe);
  const last = heldSeries.get(sessionKey)?.bars.at(-1);
  const startClose = last ? last.close : 92500;
  const bar = last
    ? { ...last }
    : {
        time: Math.floor(Date.now() / step) * step,
        open: 92500,
        high: 92500,
        low: 92500,
        close: 92500,
        volume: 0,
      };
  let price = bar.close;
  let ticks = 0;
  let stopped = false;
  const queue: MarketBarEvent[] = [];
  let inFlight = false;

  const pump = () => {
    if (stopped || inFlight) return;
    const event = queue.shift();
    if (!event) return;
    const closed = event.type === 'BarClosed';
    const pending = workerTick(
      sessionKey,
      { ...event.bar, volume: event.bar.volume ?? NaN },
      closed,
    );
    if (!pending) {
      onEvent({ event, indicatorPoints: [], requiresResync: false });
      pump();
      return;
    }
    inFlight = true;
    void pending.then((answer) => {
      inFlight = false;
      if (stopped) return;
      onEvent({
        event,
        indicatorPoints: answer.points,
        marketRevision: answer.marketRevision,
        requiresResync: answer.requiresResync,
      });
      pump();
    });
  };

  const hold = (b: typeof bar) => {
    const held = heldSeries.get(sessionKey);
    if (!held) return;
    const tail = held.bars.at(-1);
    if (tail && tail.time === b.time) held.bars[held.bars.length - 1] = { ...b };
    else if (!tail || b.time > tail.time) held.bars.push({ ...b });
  };

  const timer = setInterval(() => {
    const u = random();
    price = Math.max(startClose * 0.05, price + (u - 0.498) * startClose * 0.00045);
    bar.close = price;
    bar.high = Math.max(bar.high, price);
    bar.low = Math.min(bar.low, price);
    bar.volume += random() * 8;
    ticks += 1;
    const closing = ticks % TICKS_PER_BAR === 0;
    const event: MarketBarEvent = {
      type: closing ? 'BarClosed' : 'BarUpdated',
      symbol: req.symbolId,
      timeframe: req.timeframe,
      bar: { ...bar },
    };
    hold(bar);
    const tail = queue.at(-1);
    if (!closing && tail && tail.type === 'BarUpdated') queue[queue.length - 1] = event;
    else queue.push(event);
    if (closing) {
      bar.time += step;
      bar.open = bar.high = bar.low = price;
      bar.volume = 0;
    }
    pump();
  }, TICK_MS);

  return () => {
    stopped = true;
    clearInterval(timer);
    queue.length = 0;
  };
}
