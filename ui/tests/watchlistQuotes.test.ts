import { describe, expect, it } from 'vitest';
import {
  ISSUES_EVERY_MS,
  ROUND_EVERY_MS,
  VIEWPORT_DELAY_MS,
  WatchlistQuotes,
  type BoardTimers,
  type WatchlistQuoteCore,
} from '../src/pane/watchlistQuotes';
import { translate, type Translate } from '../src/locale/locale';
import {
  activeGroupOf,
  availableMeasures,
  moveSymbol,
  nextSort,
  stepSymbol,
  withoutGroup,
} from '../src/views/watchlist/groups';
import type { WatchlistGroup } from '../src/core/types';

const en: Translate = (key, params) => translate('en', key, params);

/** Timers and frames run only when the test says. */
class ManualTimers implements BoardTimers {
  now = 0;
  private timers: Array<{ at: number; fn: () => void; id: number }> = [];
  frames: Array<() => void> = [];
  private next = 1;
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.timers.push({ at: this.now + ms, fn, id });
    return id;
  }
  clearTimeout(id: unknown) {
    this.timers = this.timers.filter((x) => x.id !== id);
  }
  requestFrame(fn: () => void) {
    this.frames.push(fn);
    return fn;
  }
  cancelFrame(h: unknown) {
    this.frames = this.frames.filter((f) => f !== h);
  }
  pending() {
    return this.timers.length;
  }
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.now = due.at;
      this.timers = this.timers.filter((x) => x !== due);
      due.fn();
      await settle();
    }
    this.now = end;
  }
  frame() {
    const list = this.frames;
    this.frames = [];
    list.forEach((f) => f());
  }
}

const settle = async () => {
  for (let i = 0; i < 30; i += 1) await Promise.resolve();
};

/** A row as the board sees it: cells found by their data-q names, classes and a title. */
class FakeRow {
  title = '';
  readonly cells: Record<string, { textContent: string; classList: FakeClasses }> = {};
  readonly classList = new FakeClasses();
  writes = 0;
  querySelector(sel: string) {
    const name = /data-q="(\w+)"/.exec(sel)![1];
    const cell = { text: '', classList: new FakeClasses() };
    const wrote = () => (this.writes += 1);
    return (this.cells[name] ??= {
      get textContent() {
        return cell.text;
      },
      set textContent(v: string) {
        wrote();
        cell.text = v;
      },
      classList: cell.classList,
    });
  }
  text(name: string) {
    return this.cells[name]?.textContent ?? '';
  }
}
class FakeClasses {
  readonly set = new Set<string>();
  toggle(c: string, on: boolean) {
    if (on) this.set.add(c);
    else this.set.delete(c);
  }
  contains(c: string) {
    return this.set.has(c);
  }
  add(...c: string[]) {
    c.forEach((x) => this.set.add(x));
  }
  remove(...c: string[]) {
    c.forEach((x) => this.set.delete(x));
  }
}

function fakeCore() {
  const calls = {
    viewport: [] as string[][],
    issues: [] as string[][],
    rounds: [] as string[][],
    unsubscribed: 0,
  };
  let push: ((raw: unknown) => void) | null = null;
  const answers = {
    viewport: async (symbols: string[]): Promise<unknown[]> =>
      symbols.map((s) => ({ symbol: s, last: 1, ts: 1 })),
    issues: async (): Promise<Record<string, string>> => ({}),
    round: async (symbols: string[]): Promise<unknown[]> =>
      symbols.map((s) => ({ symbol: s, last: 2, ts: 2 })),
  };
  const core: WatchlistQuoteCore = {
    subscribe: async (_w, onQuote) => {
      push = onQuote;
      return () => {
        calls.unsubscribed += 1;
        push = null;
      };
    },
    setViewport: (_w, symbols) => {
      calls.viewport.push(symbols);
      return answers.viewport(symbols);
    },
    issues: (symbols) => {
      calls.issues.push(symbols);
      return answers.issues();
    },
    round: (symbols) => {
      calls.rounds.push(symbols);
      return answers.round(symbols);
    },
  };
  return { core, calls, answers, push: (raw: unknown) => push?.(raw) };
}

function board(symbols: string[]) {
  const timers = new ManualTimers();
  const f = fakeCore();
  const b = new WatchlistQuotes('main', f.core, en, timers);
  b.start();
  b.setSymbols(symbols, false);
  return { b, timers, ...f };
}

const SYMS = ['CRYPTO:BINANCE:BTCUSDT', 'US:NASDAQ:AAPL', 'CN:SSE:600519'];

describe('watchlist quotes', () => {
  it('writes the newest quote of each row once per animation frame, ignoring others', async () => {
    const { b, timers, push } = board(SYMS);
    await settle();
    const row = new FakeRow();
    b.attach(SYMS[0], row as unknown as HTMLElement);
    expect(row.text('price')).toBe('—');
    const writes = row.writes;
    for (let k = 1; k <= 50; k += 1) push({ symbol: SYMS[0], last: 100 + k, ts: k });
    push({ symbol: SYMS[0], last: 1, ts: 3 });
    push({ symbol: 'CRYPTO:BINANCE:DOGEUSDT', last: 5, ts: 99 });
    push({ symbol: SYMS[0], last: 'x' });
    expect(row.writes).toBe(writes);
    expect(timers.frames).toHaveLength(1);
    timers.frame();
    expect(row.text('price')).toBe('150.00');
    expect(row.classList.contains('kx-flash-up-a')).toBe(true);
    push({ symbol: SYMS[0], last: 151, ts: 51 });
    timers.frame();
    // A repeated rise restarts the flash with the other class.
    expect(row.classList.contains('kx-flash-up-b')).toBe(true);
    expect(row.classList.contains('kx-flash-up-a')).toBe(false);
    // A quote of a symbol outside the group, or older, queues nothing.
    push({ symbol: SYMS[0], last: 1, ts: 2 });
    push({ symbol: 'X:Y:Z', last: 1, ts: 100 });
    expect(timers.frames).toHaveLength(0);
  });

  it('tells the viewport 120 ms after it changes, and at once after a group change', async () => {
    const { b, timers, calls } = board(SYMS);
    b.setViewport([SYMS[0], SYMS[1]]);
    b.setViewport([SYMS[1], SYMS[2]]);
    await timers.advance(VIEWPORT_DELAY_MS - 1);
    expect(calls.viewport).toEqual([]);
    await timers.advance(1);
    expect(calls.viewport).toEqual([[SYMS[1], SYMS[2]]]);
    // Its answer is painted.
    const row = new FakeRow();
    b.attach(SYMS[1], row as unknown as HTMLElement);
    expect(row.text('price')).toBe('1.00');
    b.setViewport([SYMS[0]]);
    b.setSymbols(['US:NASDAQ:MSFT', SYMS[0]], true);
    expect(calls.viewport).toEqual([[SYMS[1], SYMS[2]], [SYMS[0]]]);
    // The new group's rows start empty.
    expect(b.quote(SYMS[1])).toBeUndefined();
    await timers.advance(VIEWPORT_DELAY_MS);
    expect(calls.viewport).toHaveLength(2);
  });

  it('asks the issues of rows in view without a quote every 5 s and shows them as titles', async () => {
    const { b, timers, calls, answers } = board(SYMS);
    answers.viewport = async () => [];
    answers.issues = async () => ({ [SYMS[1]]: 'DISABLED', [SYMS[2]]: 'timeout' });
    b.setViewport(SYMS);
    const rows = SYMS.map((s) => {
      const r = new FakeRow();
      b.attach(s, r as unknown as HTMLElement);
      return r;
    });
    await timers.advance(VIEWPORT_DELAY_MS);
    b.take({ symbol: SYMS[0], last: 5, ts: 1 });
    await timers.advance(ISSUES_EVERY_MS);
    expect(calls.issues).toEqual([[SYMS[1], SYMS[2]]]);
    timers.frame();
    expect(rows.map((r) => r.title)).toEqual(['', 'Source disabled', 'Source connection error']);
    await timers.advance(ISSUES_EVERY_MS);
    expect(calls.issues).toHaveLength(2);
    // The same issues again paint nothing.
    expect(timers.frames).toHaveLength(0);
  });

  it('fetches the whole group in rounds of 20 every 30 s while sorted, and only then', async () => {
    const many = Array.from({ length: 45 }, (_, i) => `US:NASDAQ:S${i}`);
    const { b, timers, calls } = board(many);
    await timers.advance(ROUND_EVERY_MS * 2);
    expect(calls.rounds).toEqual([]);
    let orders = 0;
    b.onOrderChange = () => (orders += 1);
    b.setSorting('last');
    await timers.advance(0);
    expect(calls.rounds.map((r) => r.length)).toEqual([20, 20, 5]);
    timers.frame();
    expect(orders).toBe(1);
    expect(b.figure(many[44], 'last')).toBe(2);
    await timers.advance(ROUND_EVERY_MS);
    expect(calls.rounds).toHaveLength(6);
    b.setSorting(null);
    await timers.advance(ROUND_EVERY_MS * 3);
    expect(calls.rounds).toHaveLength(6);
  });

  it('leaves the rows as they are when a request fails, and stops everything on stop', async () => {
    const { b, timers, calls, answers, push } = board(SYMS);
    answers.viewport = () => Promise.reject(new Error('down'));
    answers.round = () => Promise.reject(new Error('down'));
    b.take({ symbol: SYMS[0], last: 7, ts: 1 });
    b.setViewport(SYMS);
    b.setSorting('day');
    await timers.advance(VIEWPORT_DELAY_MS);
    expect(b.quote(SYMS[0])?.last).toBe(7);
    b.stop();
    expect(calls.unsubscribed).toBe(1);
    expect(timers.pending()).toBe(0);
    expect(timers.frames).toHaveLength(0);
    push({ symbol: SYMS[0], last: 9, ts: 9 });
    await timers.advance(ROUND_EVERY_MS * 2);
    expect(timers.frames).toHaveLength(0);
  });
});

describe('watchlist groups and sorting', () => {
  const g = (id: string, symbols: string[] = []): WatchlistGroup => ({
    id,
    name: id,
    sortOrder: 0,
    symbols,
    updatedAtMs: 0,
  });

  it('never removes the last group and moves the active one to the first left', () => {
    expect(withoutGroup([g('a')], 'a', 'a')).toEqual({ groups: [g('a')], activeId: 'a' });
    expect(withoutGroup([g('a'), g('b')], 'a', 'a')).toEqual({ groups: [g('b')], activeId: 'b' });
    expect(withoutGroup([g('a'), g('b'), g('c')], 'b', 'c').activeId).toBe('c');
    expect(activeGroupOf([g('x'), g('wl-crypto-core')], null)?.id).toBe('wl-crypto-core');
    expect(activeGroupOf([g('x'), g('y')], 'gone')?.id).toBe('x');
  });

  it('steps through a group, wrapping, from its first symbol when the pane is elsewhere', () => {
    const list = ['A', 'B', 'C'];
    expect([
      stepSymbol(list, 'A', 1),
      stepSymbol(list, 'C', 1),
      stepSymbol(list, 'A', -1),
      stepSymbol(list, 'Z', -1),
      stepSymbol([], 'A', 1),
    ]).toEqual(['B', 'A', 'C', 'A', null]);
    expect(moveSymbol(list, 0, 2)).toEqual(['B', 'C', 'A']);
    expect(moveSymbol(list, 2, 0)).toEqual(['C', 'A', 'B']);
  });

  it('sorts descending, ascending, then back to the manual order', () => {
    const s1 = nextSort(null, 'day');
    const s2 = nextSort(s1, 'day');
    expect([s1, s2, nextSort(s2, 'day')]).toEqual([
      { key: 'day', desc: true },
      { key: 'day', desc: false },
      null,
    ]);
    expect(nextSort(s2, 'last')).toEqual({ key: 'last', desc: true });
    expect(availableMeasures(['US:NASDAQ:AAPL'])).toEqual([
      'last',
      'day',
      'pre',
      'post',
      'overnight',
    ]);
    expect(availableMeasures(['CRYPTO:BINANCE:BTCUSDT', 'US:BRIDGE:X'])).toEqual([
      'last',
      'day',
      'rolling',
    ]);
  });
});

describe('a core without quote subscriptions', () => {
  it('is not polled for issues or rounds', async () => {
    const timers = new ManualTimers();
    const f = fakeCore();
    f.core.subscribe = () =>
      Promise.reject(new Error('Command subscribe_watchlist_quotes not found'));
    const b = new WatchlistQuotes('main', f.core, en, timers);
    b.start();
    b.setSymbols(SYMS, false);
    b.setViewport(SYMS);
    b.setSorting('day');
    await settle();
    await timers.advance(ROUND_EVERY_MS * 2);
    expect(f.calls.issues).toEqual([]);
    expect(timers.pending()).toBe(0);
  });
});
