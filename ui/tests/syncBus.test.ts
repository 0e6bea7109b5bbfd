import { afterAll, describe, expect, it } from 'vitest';
import { publishCrosshairSync, publishViewportSync, subscribeSyncBus } from '../src/core/commands';
import { SYNC_BUS_CHANNEL, syncBusChannel } from '../src/preview/browserStore';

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
