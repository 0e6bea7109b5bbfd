// The drawing events of the sync bus in the texts the core writes (testdata/drawings/sync_*.json,
// written by the core's own tests): each reads as its TypeScript type with every member, and the
// window's sync coordinator hands it to the attached drawing handlers.

import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  readDrawingSyncEvent,
  type DrawingCommittedEvent,
  type DrawingPreviewClearedEvent,
  type DrawingPreviewEvent,
  type DrawingSyncEvent,
  type DrawingSyncHandlers,
} from '../src/workspace/drawingSync';
import { SyncCoordinator } from '../src/workspace/sync';

const dir =
  process.env.KX_DRAWINGS_DIR ?? new URL('../../testdata/drawings/', import.meta.url).pathname;
const golden = (name: string) =>
  JSON.parse(readFileSync(`${dir.replace(/\/?$/, '/')}${name}`, 'utf8')) as Record<string, unknown>;
const goldenNames = readdirSync(dir)
  .filter((f) => f.startsWith('sync_') && f.endsWith('.json'))
  .sort();

// The members of each type, in the core's order; the compiler checks that each list names
// exactly the type's members.
type Exactly<T, K extends readonly (keyof T)[]> =
  Exclude<keyof T, K[number]> extends never ? K : never;
const keys =
  <T>() =>
  <const K extends readonly (keyof T)[]>(k: Exactly<T, K>) =>
    k;
const MEMBERS: Record<DrawingSyncEvent['type'], readonly string[]> = {
  DrawingPreview: keys<DrawingPreviewEvent>()([
    'type',
    'sourceWindowId',
    'sourcePaneId',
    'symbolId',
    'drawing',
    'sentAtMs',
  ]),
  DrawingPreviewCleared: keys<DrawingPreviewClearedEvent>()([
    'type',
    'sourceWindowId',
    'sourcePaneId',
    'symbolId',
    'drawingId',
  ]),
  DrawingCommitted: keys<DrawingCommittedEvent>()([
    'type',
    'sourceWindowId',
    'symbolId',
    'action',
    'sentAtMs',
  ]),
};

const coordinator = (windowId: string) =>
  new SyncCoordinator(
    windowId,
    { crosshair: () => {}, viewport: () => {} },
    () => 0,
    () => {},
  );

function recorder() {
  const seen: Array<[string, DrawingSyncEvent]> = [];
  const handlers: DrawingSyncHandlers = {
    preview: (e) => seen.push(['preview', e]),
    previewCleared: (e) => seen.push(['previewCleared', e]),
    committed: (e) => seen.push(['committed', e]),
  };
  return { seen, handlers };
}

describe("the core's drawing events", () => {
  it('has a golden text of each event and of each committed action', () => {
    expect(goldenNames).toEqual([
      'sync_committed_batch_upsert.json',
      'sync_committed_clear_symbol.json',
      'sync_committed_delete.json',
      'sync_committed_reorder.json',
      'sync_committed_upsert.json',
      'sync_drawing_preview.json',
      'sync_drawing_preview_cleared.json',
    ]);
    const kinds = goldenNames.map((n) => {
      const e = golden(n);
      return e.type === 'DrawingCommitted' ? (e.action as { kind: string }).kind : e.type;
    });
    expect(new Set(kinds)).toEqual(
      new Set([
        'DrawingPreview',
        'DrawingPreviewCleared',
        'Upsert',
        'BatchUpsert',
        'Delete',
        'Reorder',
        'ClearSymbol',
      ]),
    );
  });

  it.each(goldenNames)('%s reads as its type with every member kept', (name) => {
    const text = golden(name);
    const read = readDrawingSyncEvent(text);
    expect(read).not.toBeNull();
    // Exactly the members the type declares, and nothing the core sent is lost or changed.
    expect(Object.keys(text)).toEqual(MEMBERS[read!.type]);
    expect(read).toEqual(text);
  });

  it('routes every golden event of another window to the attached handlers, in order', () => {
    const sync = coordinator('kx-win-7');
    const a = recorder();
    const b = recorder();
    sync.attachDrawings(a.handlers);
    const detachB = sync.attachDrawings(b.handlers);
    const events = goldenNames.map(golden);
    for (const e of events) sync.receive(e);
    const route = { DrawingPreview: 'preview', DrawingPreviewCleared: 'previewCleared' };
    const want = events.map((e) => [
      route[e.type as keyof typeof route] ?? 'committed',
      readDrawingSyncEvent(e),
    ]);
    expect(a.seen).toEqual(want);
    expect(b.seen).toEqual(want);

    // Detached, B hears nothing more; A still does.
    detachB();
    sync.receive(golden('sync_committed_delete.json'));
    expect(a.seen).toHaveLength(want.length + 1);
    expect(b.seen).toHaveLength(want.length);
  });

  it("a window's own drawing events reach none of its handlers", () => {
    // The preview goldens come from "kx-win-2", the committed ones from "main".
    const sync = coordinator('kx-win-2');
    const r = recorder();
    sync.attachDrawings(r.handlers);
    for (const name of goldenNames) sync.receive(golden(name));
    expect(r.seen.map(([h]) => h)).toEqual([
      'committed',
      'committed',
      'committed',
      'committed',
      'committed',
    ]);
  });

  it('handlers may take only some events, and one attached twice hears each event once', () => {
    const sync = coordinator('main');
    const previews: string[] = [];
    const handlers: DrawingSyncHandlers = { preview: (e) => previews.push(e.drawing.id) };
    sync.attachDrawings(handlers);
    const detach = sync.attachDrawings(handlers);
    for (const name of goldenNames) sync.receive(golden(name));
    expect(previews).toEqual(['trend-1']);
    detach();
    sync.receive(golden('sync_drawing_preview.json'));
    expect(previews).toEqual(['trend-1']);
  });

  it('a handler that detaches another during delivery keeps the event from it', () => {
    const sync = coordinator('kx-win-5');
    const seen: string[] = [];
    let detachSecond = () => {};
    sync.attachDrawings({ committed: () => (seen.push('first'), detachSecond()) });
    detachSecond = sync.attachDrawings({ committed: () => seen.push('second') });
    sync.receive(golden('sync_committed_upsert.json'));
    expect(seen).toEqual(['first']);
  });

  const preview = golden('sync_drawing_preview.json');
  const upsert = golden('sync_committed_upsert.json');
  const drawing = preview.drawing as Record<string, unknown>;
  const malformed: Array<[string, Record<string, unknown>]> = [
    ['a preview without its pane', { ...preview, sourcePaneId: undefined }],
    ['a preview whose drawing has no id', { ...preview, drawing: { ...drawing, id: undefined } }],
    [
      'a preview whose drawing has no revision',
      { ...preview, drawing: { ...drawing, revision: '1' } },
    ],
    ['a preview without its time', { ...preview, sentAtMs: null }],
    [
      'a cleared preview without its drawing id',
      { ...golden('sync_drawing_preview_cleared.json'), drawingId: 4 },
    ],
    ['a commit without its symbol', { ...upsert, symbolId: null }],
    ['a commit of an unknown action', { ...upsert, action: { kind: 'Rename', drawingId: 'x' } }],
    [
      'a delete whose revision is text',
      { ...upsert, action: { kind: 'Delete', drawingId: 'x', revision: '4' } },
    ],
    [
      'a reorder with a number among its ids',
      { ...upsert, action: { kind: 'Reorder', orderedIds: ['a', 2] } },
    ],
    [
      'a clear whose revisions are text',
      { ...upsert, action: { kind: 'ClearSymbol', revisions: { a: 'x' } } },
    ],
    [
      'a batch with a drawing without symbol',
      { ...upsert, action: { kind: 'BatchUpsert', drawings: [{ id: 'a', revision: 1 }] } },
    ],
  ];
  it.each(malformed)('%s reaches no handler', (_, event) => {
    // A window that hears both the preview's and the commit's source.
    const sync = coordinator('kx-win-5');
    const r = recorder();
    sync.attachDrawings(r.handlers);
    sync.receive(JSON.parse(JSON.stringify(event)));
    expect(r.seen).toEqual([]);
    // The same window hears the well-formed event it was made from.
    sync.receive(
      event.type === 'DrawingPreview'
        ? preview
        : event.type === 'DrawingCommitted'
          ? upsert
          : golden('sync_drawing_preview_cleared.json'),
    );
    expect(r.seen).toHaveLength(1);
  });

  it('optional action members may be absent or null', () => {
    const base = {
      type: 'DrawingCommitted',
      sourceWindowId: 'main',
      symbolId: 'US:NASDAQ:AAPL',
      sentAtMs: 1,
    };
    expect(
      readDrawingSyncEvent({ ...base, action: { kind: 'Delete', drawingId: 'd', revision: null } }),
    ).toEqual({
      ...base,
      action: { kind: 'Delete', drawingId: 'd' },
    });
    expect(readDrawingSyncEvent({ ...base, action: { kind: 'ClearSymbol' } })).toEqual({
      ...base,
      action: { kind: 'ClearSymbol' },
    });
  });
});
