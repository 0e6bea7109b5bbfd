// The chart's live stream: bar and indicator events on one channel, the
// stream's status texts on another.

import { via } from './backend';

export type { LiveStreamRequest } from './types';
export { normalizeLiveMessage } from './shell/shellChart';

/** Subscribes to the live stream of a chart; resolves with the unsubscribe function. */
export const subscribeLiveChartStream = via('subscribeLiveChartStream');
