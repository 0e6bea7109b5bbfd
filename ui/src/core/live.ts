// Live chart streams: the core's channels inside the shell, the simulated feed outside.

import { startSimulatedFeed } from '../preview/liveFeed';
import { Channel, inShell, invoke } from './bridge';
import { noteRejection, rejectionText } from './rejections';
import type { ChartLiveStreamEvent } from './types';

export interface LiveStreamRequest {
  subKey: string;
  symbolId: string;
  timeframe: string;
  adjustment?: string;
  sessionKey?: string;
}

/** Gives bar events whose volume is null a NaN volume, as the chart pane expects. */
export function normalizeLiveMessage(message: ChartLiveStreamEvent): ChartLiveStreamEvent {
  const event = message?.event;
  if (
    event &&
    (event.type === 'BarClosed' || event.type === 'BarUpdated') &&
    event.bar &&
    event.bar.volume === null
  ) {
    return { ...message, event: { ...event, bar: { ...event.bar, volume: NaN } } };
  }
  return message;
}

export async function subscribeLiveChartStream(
  req: LiveStreamRequest,
  onEvent: (event: ChartLiveStreamEvent) => void,
  onStatus: (status: string) => void,
): Promise<() => void> {
  if (!inShell()) return startSimulatedFeed(req, onEvent);
  const eventChannel = new Channel<ChartLiveStreamEvent>((m) => onEvent(normalizeLiveMessage(m)));
  const statusChannel = new Channel<string>(onStatus);
  let subId: number;
  try {
    subId = await invoke<number>('subscribe_live_chart_stream', {
      subKey: req.subKey,
      symbolId: req.symbolId,
      timeframe: req.timeframe,
      adjustment: req.adjustment,
      onEvent: eventChannel,
      onStatus: statusChannel,
    });
  } catch (e) {
    // Nothing will write to the channels: their callbacks (and the pane they hold) go.
    eventChannel.close();
    statusChannel.close();
    throw new Error(rejectionText(e), { cause: e });
  }
  return () => {
    invoke('unsubscribe_live_bars', { subKey: req.subKey, subId }).catch((e) =>
      noteRejection('unsubscribe_live_bars', e),
    );
  };
}
