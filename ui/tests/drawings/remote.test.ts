// Previews and commits from other panes and windows, read from the sync events the core sends.

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { DrawingObject, RemoteCommitAction } from '../../src/chart/drawings/model';
import {
  registerDrawingManager,
  routeDrawingCommitted,
  routeDrawingPreview,
} from '../../src/pane/drawingRoutes';
import { drawing, managerFixture } from './fixtures';

const event = (name: string) =>
  JSON.parse(
    readFileSync(new URL(`../../../testdata/drawings/${name}.json`, import.meta.url), 'utf8'),
  ) as {
    symbolId: string;
    action: RemoteCommitAction;
    drawing?: DrawingObject;
  };
const upsert = event('sync_committed_upsert');
const SYM = upsert.symbolId;

function fixture(local: DrawingObject[]) {
  const f = managerFixture();
  f.m.setContext(SYM, '1h', 1);
  f.m.loadDrawings(local);
  return f;
}

describe('remote commits', () => {
  const remote = (upsert.action as { drawing: DrawingObject }).drawing;
  const cases: Array<[string, DrawingObject[], (d: DrawingObject[]) => void]> = [
    [
      'an Upsert of a newer revision replaces',
      [{ ...remote, revision: remote.revision - 1, name: 'old' }],
      (l) => expect(l[0].name).toBe(remote.name),
    ],
    [
      'an Upsert of the same revision replaces',
      [{ ...remote, name: 'old' }],
      (l) => expect(l[0].name).toBe(remote.name),
    ],
    [
      'an Upsert of an older revision is ignored',
      [{ ...remote, revision: remote.revision + 1, name: 'mine' }],
      (l) => expect(l[0].name).toBe('mine'),
    ],
    [
      'an Upsert of an unknown id appends it',
      [drawing('x', { symbolId: SYM })],
      (l) => expect(l.map((d) => d.id)).toEqual(['x', remote.id]),
    ],
  ];
  it.each(cases)('%s', (_, local, check) => {
    const { m } = fixture(local);
    m.applyRemoteCommit(SYM, upsert.action);
    check([...m.drawings]);
  });

  it('does not append an id whose higher revision was seen (a late echo after a delete)', () => {
    const { m } = fixture([]);
    m.noteRevision(remote.id, remote.revision + 3);
    expect(m.applyRemoteCommit(SYM, upsert.action)).toBe(false);
    expect(m.drawings).toHaveLength(0);
  });

  it('deletes unless a higher revision was seen', () => {
    const del = event('sync_committed_delete');
    const id = (del.action as { drawingId: string }).drawingId;
    const rev = (del.action as { revision: number }).revision;
    const a = fixture([drawing(id, { symbolId: SYM, revision: rev })]);
    a.m.applyRemoteCommit(SYM, del.action);
    expect(a.m.drawings).toHaveLength(0);
    const b = fixture([drawing(id, { symbolId: SYM, revision: rev + 1 })]);
    b.m.applyRemoteCommit(SYM, del.action);
    expect(b.m.drawings).toHaveLength(1);
  });

  it('orders by the given ids and keeps unknown ones after them', () => {
    const re = event('sync_committed_reorder');
    const ids = (re.action as { orderedIds: string[] }).orderedIds;
    const { m } = fixture([
      drawing('z', { symbolId: SYM }),
      ...[...ids].reverse().map((id) => drawing(id, { symbolId: SYM })),
    ]);
    m.applyRemoteCommit(SYM, re.action);
    expect(m.drawings.map((d) => d.id)).toEqual([...ids, 'z']);
  });

  it('clears with the given revisions, or everything without them', () => {
    const clear = event('sync_committed_clear_symbol');
    const revs = (clear.action as { revisions: Record<string, number> }).revisions;
    const local = Object.entries(revs).map(([id, r]) =>
      drawing(id, { symbolId: SYM, revision: r }),
    );
    const a = fixture([
      ...local.slice(0, 1),
      { ...local[1], revision: local[1].revision + 1 },
      drawing('other', { symbolId: SYM }),
    ]);
    a.m.applyRemoteCommit(SYM, clear.action);
    expect(a.m.drawings.map((d) => d.id)).toEqual([local[1].id, 'other']);
    const b = fixture(local);
    b.m.applyRemoteCommit(SYM, { kind: 'ClearSymbol' });
    expect(b.m.drawings).toHaveLength(0);
  });

  it('applies a batch per drawing', () => {
    const batch = event('sync_committed_batch_upsert');
    const { m } = fixture([]);
    m.applyRemoteCommit(SYM, batch.action);
    expect(m.drawings.map((d) => d.id)).toEqual(
      (batch.action as { drawings: DrawingObject[] }).drawings.map((d) => d.id),
    );
  });

  it('ignores commits of another symbol', () => {
    const { m } = fixture([]);
    expect(m.applyRemoteCommit('US:NYSE:IBM', upsert.action)).toBe(false);
  });

  it('reaches every registered manager of the symbol', () => {
    const a = fixture([]);
    const b = fixture([]);
    const offA = registerDrawingManager(SYM, a.m);
    const offB = registerDrawingManager(SYM, b.m);
    routeDrawingCommitted(upsert);
    offA();
    offB();
    expect(a.m.drawings).toHaveLength(1);
    expect(b.m.drawings).toHaveLength(1);
  });
});

describe('remote previews', () => {
  const preview = event('sync_drawing_preview');
  const shown = (m: ReturnType<typeof fixture>['m'], id: string) =>
    m.shownDrawings().find((d) => d.id === id);
  const cases: Array<[string, Partial<DrawingObject> | null, boolean]> = [
    ['shown over an older local copy', { revision: 0, name: 'local' }, true],
    ['shown for a drawing not here yet', null, true],
    ['not shown over a locked drawing', { locked: true, name: 'local' }, false],
    ['not shown over a newer local revision', { revision: 5, name: 'local' }, false],
  ];
  it.each(cases)('%s', (_, local, applied) => {
    const d = preview.drawing as DrawingObject;
    const { m } = fixture(local ? [{ ...d, ...local }] : []);
    expect(m.applyRemotePreview(d)).toBe(applied);
    expect(shown(m, d.id)?.name).toBe(applied ? d.name : local?.name);
  });

  it('not shown for an id deleted here, and cleared on request', () => {
    const d = preview.drawing as DrawingObject;
    const { m } = fixture([d]);
    const off = registerDrawingManager(SYM, m);
    routeDrawingPreview({ symbolId: preview.symbolId, drawing: preview.drawing });
    expect(shown(m, d.id)).toBeDefined();
    m.clearRemotePreview(d.id);
    m.delete(d.id);
    expect(m.applyRemotePreview(d)).toBe(false);
    off();
  });

  it('undo drops every remote preview', () => {
    const d = preview.drawing as DrawingObject;
    const { m } = fixture([]);
    m.add(drawing('mine', { symbolId: SYM }));
    m.applyRemotePreview(d);
    expect(shown(m, d.id)).toBeDefined();
    m.undo();
    expect(shown(m, d.id)).toBeUndefined();
  });
});
