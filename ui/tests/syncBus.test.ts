import { afterAll, describe, expect, it, vi } from 'vitest';
import { publishCrosshairSync, publishViewportSync, subscribeSyncBus } from '../src/core/commands';
import { SYNC_BUS_CHANNEL, syncBusChannel } from '../src/preview/browserStore';
import { SyncCoordinator } from '../src/workspace/sync';

afterAll(() => syncBusChannel()?.close());

function collect(): { events: Array<Record<string, unknown>>; close: () => void } {
  const other = new BroadcastChannel(SYNC_BUS_CHANNEL);
  const events: Array<Record<string, unknown>> = [];
  other.onmessage = (e) => events.push(e.data);
  return { events, close: () => other.close() };
}
const settle = () => new Promise((r) => setTimeout(r, 50));

describe('preview sync bus', () => {
  it('posts crosshair and viewport events, rounded, and nothing for the group NONE', async () => {
    const peer = collect();
    const base = { sourceWindowId: 'main', sourcePaneId: 'p1' };
    publishCrosshairSync({ ...base, linkGroup: 'RED', utcMs: 1000.6, visible: true });
    publishCrosshairSync({ ...base, linkGroup: 'RED', utcMs: 5, visible: false });
    publishCrosshairSync({ ...base, linkGroup: 'NONE', utcMs: 5, visible: true });
    publishViewportSync({ ...base, linkGroup: 'BLUE', centerUtcMs: NaN });
    publishViewportSync({ ...base, linkGroup: 'BLUE', centerUtcMs: 2000.4 });
    await settle();
    peer.close();
    expect(
      peer.events.map((e) => [e.type, 'utcMs' in e ? e.utcMs : e.centerUtcMs, typeof e.sentAtMs]),
    ).toEqual([
      ['CrosshairMoved', 1001, 'number'],
      ['CrosshairMoved', null, 'number'],
      ['ViewportCenterMoved', 2000, 'number'],
    ]);
  });

  it('passes on messages from other windows only', async () => {
    const seen: unknown[] = [];
    const unsubscribe = await subscribeSyncBus('kx-win-2', (e) => seen.push(e.sourceWindowId));
    const peer = new BroadcastChannel(SYNC_BUS_CHANNEL);
    peer.postMessage({ type: 'WatchlistUpdated', sourceWindowId: 'main' });
    peer.postMessage({ type: 'WatchlistUpdated', sourceWindowId: 'kx-win-2' });
    await settle();
    unsubscribe();
    peer.close();
    expect(seen).toEqual(['main']);
  });
});

describe("the core's sync-bus events", () => {
  // Texts exactly as the core writes them on a window's sync-bus channel.
  const fromCore = (text: string) => JSON.parse(text) as Record<string, unknown>;

  it('a closed window hides its linked crosshair; link-group changes may leave out symbol and timeframe', () => {
    const crosshairs: Array<[number | null, boolean | undefined]> = [];
    const sync = new SyncCoordinator(
      'main',
      { crosshair: () => {}, viewport: () => {} },
      () => 0,
      () => {},
    );
    sync.bind({
      paneId: 'a',
      target: {
        setExternalCrosshair: (time, force) => crosshairs.push([time, force]),
        setExternalViewportCenter: () => {},
      },
      symbol: () => 'US:NASDAQ:AAPL',
      linkGroup: () => 'RED',
      timeframe: () => '5m',
      syncCrosshair: () => true,
      syncTimeframe: () => true,
      syncViewport: () => true,
    });
    crosshairs.length = 0;
    sync.receive(
      fromCore(
        '{"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"p1","linkGroup":"RED",' +
          '"utcMs":1699999999000,"visible":true,"sentAtMs":1700000000000}',
      ),
    );
    // The window's clean-up after "kx-win-2" was destroyed.
    sync.receive(
      fromCore(
        '{"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"p1","linkGroup":"RED",' +
          '"utcMs":null,"visible":false,"sentAtMs":1700000000250}',
      ),
    );
    expect(crosshairs).toEqual([
      [1699999999000, true],
      [null, false],
    ]);

    const changed = vi.fn();
    sync.handlers.linkGroupChanged = changed;
    sync.receive(
      fromCore(
        '{"type":"LinkGroupChanged","sourceWindowId":"kx-win-20","sourcePaneId":"p","linkGroup":"GREEN",' +
          '"symbolId":"US:NASDAQ:AAPL","timeframe":"5m"}',
      ),
    );
    sync.receive(
      fromCore(
        '{"type":"LinkGroupChanged","sourceWindowId":"main","sourcePaneId":"p","linkGroup":"PURPLE"}',
      ),
    );
    sync.receive(
      fromCore(
        '{"type":"LinkGroupChanged","sourceWindowId":"kx-win-2","sourcePaneId":"p","linkGroup":"RED"}',
      ),
    );
    expect(changed.mock.calls).toEqual([
      ['GREEN', 'US:NASDAQ:AAPL', '5m'],
      ['RED', null, null],
    ]);
  });
});
