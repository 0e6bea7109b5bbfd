// A detached window's page as the core opens it (testdata/replies/detached_windows.json, written
// by the core's own tests): the page reads its window id and its chart from the start URL and
// names itself as the core named the window; the shell's detach asks the core with the pane's
// settings.

import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { openDetachedWindow } from '../src/core/commands';
import { detachedWindowTitle, readWindowIdentity } from '../src/views/shell/identity';
import { calls, leaveShell, shellAnswering } from './fakeBridge';

interface Case {
  args: Record<string, unknown>;
  reply: { label: string; title: string; isMain: boolean };
  url: string;
}

const dir =
  process.env.KX_REPLIES_DIR ?? new URL('../../testdata/replies/', import.meta.url).pathname;
const cases = JSON.parse(
  readFileSync(`${dir.replace(/\/?$/, '/')}detached_windows.json`, 'utf8'),
) as Case[];

afterEach(leaveShell);

// The magnet mode the window starts with, from the mode the pane had.
const magnetOf = (mode: unknown) => {
  const m = typeof mode === 'string' ? mode.trim().toUpperCase() : '';
  return m === 'STRONG' || m === 'OFF' ? m : 'WEAK';
};

describe('detached windows', () => {
  it.each(cases)('$reply.label opens the chart of its start URL', ({ args, reply, url }) => {
    const [page, query] = url.split('?');
    expect(page).toBe('index.html');
    const identity = readWindowIdentity(`?${query}`);
    const upper = (args.symbolId as string).toUpperCase();
    expect(identity).toEqual({
      windowId: reply.label,
      detached: true,
      pane: {
        symbolId: upper,
        timeframe: args.timeframe,
        linkGroup: args.linkGroup,
        adjustment: args.adjustment ?? 'QFQ',
        scaleMode: args.scaleMode ?? 'LINEAR',
        magnetMode: magnetOf(args.magnetMode),
        ...(args.regularHours === true ? { regularHours: true } : {}),
      },
    });
    expect(detachedWindowTitle('Nuvor', upper, args.timeframe as string)).toBe(reply.title);
  });

  it("asks the core with the pane's settings and hands back its summary", async () => {
    const first = cases[0];
    shellAnswering({ open_detached_window: () => first.reply });
    const pane = {
      symbolId: 'CRYPTO:BINANCE:BTCUSDT',
      timeframe: '1h',
      linkGroup: 'RED',
      adjustment: 'QFQ',
      scaleMode: 'LINEAR',
      regularHours: false,
      magnetMode: 'WEAK',
    };
    expect(await openDetachedWindow(pane)).toEqual(first.reply);
    expect(calls.filter(([c]) => c === 'open_detached_window').map(([, a]) => a)).toEqual([pane]);
  });
});
