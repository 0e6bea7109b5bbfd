// The messages of one live chart stream as the core's own test writes them
// (testdata/replies/live_chart_stream.json), delivered through the shell's channels: the pane
// receives every event as sent and reads every status text.

import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { shellChart } from '../src/core/shell/shellChart';
import type { ChartLiveStreamEvent, LiveStreamStatus } from '../src/core/types';
import { statusFromChannel } from '../src/pane/paneLogic';
import { leaveShell } from './fakeBridge';

const dir =
  process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
const recorded = JSON.parse(
  readFileSync(`${dir.replace(/\/?$/, '/')}live_chart_stream.json`, 'utf8'),
) as unknown[];
const events = recorded.slice(0, -1) as ChartLiveStreamEvent[];
const statuses = (recorded[recorded.length - 1] as { statuses: LiveStreamStatus[] }).statuses;

const MEMBERS = [
  'event',
  'reportedVolume',
  'indicatorPoints',
  'sessionKind',
  'marketRevision',
  'requiresResync',
];

// A shell whose channel callbacks can be called as the core pushes messages.
function shellWithChannels() {
  const callbacks = new Map<number, (raw: unknown) => void>();
  const invoked: Array<[string, Record<string, unknown>]> = [];
  let next = 1;
  Object.defineProperty(globalThis, 'window', {
    value: {
      __NUVOR_IPC__: {
        invoke: async (cmd: string, args: Record<string, unknown>) => {
          invoked.push([cmd, JSON.parse(JSON.stringify(args))]);
          return cmd === 'subscribe_live_chart_stream' ? 42 : null;
        },
        transformCallback: (fn: (raw: unknown) => void) => {
          const id = next++;
          callbacks.set(id, fn);
          return id;
        },
        unregisterCallback: (id: number) => callbacks.delete(id),
      },
    },
    configurable: true,
  });
  const push = (channel: unknown, messages: unknown[]) => {
    const id = Number(String(channel).split(':')[1]);
    messages.forEach((message, index) => callbacks.get(id)?.({ index, message }));
  };
  return { invoked, push };
}

afterEach(leaveShell);

describe('live chart stream', () => {
  it('holds only the members the core writes, in its order', () => {
    expect(events.length).toBeGreaterThan(0);
    for (const e of events) {
      const keys = Object.keys(e);
      expect(keys).toEqual(MEMBERS.filter((k) => keys.includes(k)));
      expect(e.sessionKind).not.toBeNull();
      expect(e.reportedVolume).not.toBeNull();
      expect(typeof e.marketRevision).toBe('number');
      expect(typeof e.requiresResync).toBe('boolean');
    }
  });

  it('delivers the events and statuses and unsubscribes with the reply id', async () => {
    const shell = shellWithChannels();
    const got: ChartLiveStreamEvent[] = [];
    const texts: string[] = [];
    const stop = await shellChart.subscribeLiveChartStream(
      { subKey: 'main:p1', symbolId: 'US:NASDAQ:AAPL', timeframe: '1m' },
      (m) => got.push(m),
      (s) => texts.push(s),
    );
    const [cmd, args] = shell.invoked[0];
    expect(cmd).toBe('subscribe_live_chart_stream');
    shell.push(args.onEvent, events);
    shell.push(args.onStatus, statuses);
    expect(got).toEqual(events);
    expect(got.map((m) => m.event.bar.time)).toEqual(events.map((m) => m.event.bar.time));
    expect(texts).toEqual(statuses);

    const effects = texts.map((s) => statusFromChannel(s, 'LIVE', false));
    expect(effects[0]).toEqual({ kind: 'status', status: 'LOADING' });
    expect(effects).toContainEqual({ kind: 'status', status: 'LIVE' });
    expect(effects[effects.length - 1]).toEqual({ kind: 'disconnected' });

    stop();
    await Promise.resolve();
    expect(shell.invoked[1]).toEqual(['unsubscribe_live_bars', { subKey: 'main:p1', subId: 42 }]);
  });

  it('reads every status text of the core', () => {
    expect(statusFromChannel('quiet', 'LIVE', false)).toEqual({ kind: 'status', status: 'QUIET' });
    expect(statusFromChannel('stale', 'LIVE', false)).toEqual({ kind: 'status', status: 'STALE' });
    expect(statusFromChannel('gap:1000:5000', 'LIVE', false)).toEqual({
      kind: 'gap',
      from: 1000,
      to: 5000,
    });
  });
});
