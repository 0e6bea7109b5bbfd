// Loads that a window repeats against a core that may be slow or refuse: the data sources
// manager's poll (one call at a time, however slow the core), the window's provider statuses
// after source changes (only the newest answer applies), its indicator catalog and the
// listening for source changes (a refusal is a problem the window shows).

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IndicatorMetadata, ProviderStatus } from '../src/core/types';
import { SourceStatusPoll, STATUS_POLL_MS } from '../src/views/settings/sourceStatusPoll';
import {
  CUSTOM_INDICATORS_CHANGED_EVENT,
  followWindowFeeds,
  PROVIDER_CHANGED_EVENT,
  type WindowProblem,
} from '../src/views/shell/windowFeeds';
import { providerStatus } from './providerStatus';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** Calls that answer when the test says, each recorded with the (fake) time it was made. */
function heldCalls<T>() {
  const made: Array<{ at: number; resolve(v: T): void; reject(e: unknown): void }> = [];
  const call = () =>
    new Promise<T>((resolve, reject) => made.push({ at: Date.now(), resolve, reject }));
  return { made, call };
}

describe('the data sources manager poll', () => {
  it('with a core slower than the poll, makes one call at a time and applies every answer', async () => {
    const SLOW = 4000;
    const made: number[] = [];
    let n = 0;
    const applied: string[] = [];
    const poll = new SourceStatusPoll(
      () => {
        made.push(Date.now());
        const name = `answer ${++n}`;
        return new Promise<ProviderStatus[]>((r) =>
          setTimeout(() => r([providerStatus({ displayName: name })]), SLOW),
        );
      },
      {
        statuses: (s) => applied.push(s[0].displayName),
        loadError: () => {},
        refreshing: () => {},
      },
    );
    const t0 = Date.now();
    poll.start();
    await vi.advanceTimersByTimeAsync(3 * (SLOW + STATUS_POLL_MS));
    poll.stop();
    expect(made.map((t) => t - t0)).toEqual([0, 6500, 13000, 19500]);
    expect(applied).toEqual(['answer 1', 'answer 2', 'answer 3']);
  });

  it('applies the newest of a refresh and a poll, and a failure only when newest', async () => {
    const core = heldCalls<ProviderStatus[]>();
    const applied: string[] = [];
    const errors: Array<string | null> = [];
    const poll = new SourceStatusPoll(core.call, {
      statuses: (s) => applied.push(s[0].displayName),
      loadError: (e) => errors.push(e),
      refreshing: () => {},
    });
    poll.start();
    const refresh = poll.reload(true);
    core.made[1].resolve([providerStatus({ displayName: 'refresh' })]);
    await refresh;
    core.made[0].reject(new Error('late failure'));
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual(['refresh']);
    expect(errors).toEqual([null]);
    // the poll goes on 2500 ms after its own answer
    await vi.advanceTimersByTimeAsync(STATUS_POLL_MS);
    expect(core.made).toHaveLength(3);
    core.made[2].reject(new Error('Core unavailable'));
    await vi.advanceTimersByTimeAsync(0);
    expect(errors).toEqual([null, 'Core unavailable']);
    poll.stop();
  });
});

/** A window's feeds against scripted core calls; the event handler is kept for the test. */
function windowFeeds(over: { catalog?: () => Promise<IndicatorMetadata[]>; listen?: boolean }) {
  const statuses = heldCalls<ProviderStatus[]>();
  let fire: (() => void) | null = null;
  let formulas: (() => void) | null = null;
  const seen = {
    catalog: [] as string[][],
    statuses: [] as Array<[string, boolean]>,
    problems: [] as WindowProblem[],
  };
  const stop = followWindowFeeds(
    {
      listIndicators: over.catalog ?? (async () => []),
      listProviderStatuses: statuses.call,
      listen: async (event, handler) => {
        if (over.listen === false) throw 'Command plugin:event|listen not allowed';
        if (event === PROVIDER_CHANGED_EVENT) fire = handler;
        if (event === CUSTOM_INDICATORS_CHANGED_EVENT) formulas = handler;
        return () => (event === PROVIDER_CHANGED_EVENT ? (fire = null) : (formulas = null));
      },
    },
    {
      catalog: (c) => seen.catalog.push(c.map((m) => m.kind)),
      statuses: (s, changed) => seen.statuses.push([s[0].displayName, changed]),
      statusesFailed: () => {},
      problem: (p) => seen.problems.push(p),
    },
  );
  return { statuses, seen, stop, fire: () => fire?.(), formulasChanged: () => formulas?.() };
}

const answer = (name: string) => [providerStatus({ displayName: name })];

describe("the window's provider statuses", () => {
  it('apply only the newest of the reloads after source changes, whatever order they answer in', async () => {
    const w = windowFeeds({});
    await vi.advanceTimersByTimeAsync(0);
    w.fire();
    w.fire();
    expect(w.statuses.made).toHaveLength(3);
    w.statuses.made[2].resolve(answer('newest'));
    await vi.advanceTimersByTimeAsync(0);
    w.statuses.made[1].resolve(answer('second'));
    w.statuses.made[0].resolve(answer('first'));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.seen.statuses).toEqual([['newest', true]]);
    w.stop();
  });

  it('apply the first load alone as no change', async () => {
    const w = windowFeeds({});
    w.statuses.made[0].resolve(answer('first'));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.seen.statuses).toEqual([['first', false]]);
    w.stop();
  });
});

describe("the window's catalog and events", () => {
  const rsi = { kind: 'RSI' } as IndicatorMetadata;

  it("take the core's catalog", async () => {
    const w = windowFeeds({ catalog: async () => [rsi] });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.seen.catalog).toEqual([['RSI']]);
    expect(w.seen.problems).toEqual([]);
    w.stop();
  });

  it('reload the catalog after a formula changed, applying only the newest answer', async () => {
    const calls = heldCalls<IndicatorMetadata[]>();
    const w = windowFeeds({ catalog: calls.call });
    await vi.advanceTimersByTimeAsync(0);
    w.formulasChanged();
    expect(calls.made).toHaveLength(2);
    calls.made[1].resolve([rsi, { kind: 'CUSTOM:cf_a' } as IndicatorMetadata]);
    calls.made[0].resolve([rsi]);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.seen.catalog).toEqual([['RSI', 'CUSTOM:cf_a']]);
    w.stop();
    expect(w.formulasChanged()).toBeUndefined();
  });

  it('show a refused catalog and a refused listening as problems', async () => {
    const w = windowFeeds({
      catalog: () => Promise.reject(new Error('Command list_indicators not found')),
      listen: false,
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.seen.catalog).toEqual([]);
    expect(w.seen.problems).toEqual([
      { key: 'catalog', detail: 'Command list_indicators not found' },
      { key: 'providerEvents', detail: 'Command plugin:event|listen not allowed' },
    ]);
    w.stop();
  });
});
