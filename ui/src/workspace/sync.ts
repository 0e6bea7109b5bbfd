// The window's sync coordinator: carries crosshair and viewport moves between the
// panes of a link group in this window and, once per animation frame, to other windows, and
// hands the other windows' drawing previews and committed drawing changes to the drawing
// handlers attached to it.

import { deliverDrawingEvent, readDrawingSyncEvent, type DrawingSyncHandlers } from './drawingSync';

export interface SyncTarget {
  setExternalCrosshair(time: number | null, force?: boolean): void;
  setExternalViewportCenter(time: number): void;
}

export interface PaneBinding {
  paneId: string;
  target: SyncTarget;
  symbol: () => string;
  linkGroup: () => string;
  timeframe: () => string;
  syncCrosshair: () => boolean;
  syncTimeframe: () => boolean;
  syncViewport: () => boolean;
}

export interface SyncPublisher {
  crosshair(a: {
    sourceWindowId: string;
    sourcePaneId: string;
    linkGroup: string;
    utcMs: number;
    visible: boolean;
  }): void;
  viewport(a: {
    sourceWindowId: string;
    sourcePaneId: string;
    linkGroup: string;
    centerUtcMs: number;
  }): void;
}

export interface SyncHandlers {
  linkGroupChanged?: (group: string, symbolId: string | null, timeframe: string | null) => void;
  watchlistUpdated?: () => void;
}

type Frame = (cb: () => void) => number;

export class SyncCoordinator {
  private bindings = new Map<string, PaneBinding>();
  private owners = new Map<string, string>();
  private lastTime = new Map<string, number | null>();
  private pendingCrosshair = new Map<string, { paneId: string; time: number; visible: boolean }>();
  private pendingViewport = new Map<string, { paneId: string; time: number }>();
  private frame = 0;
  private drawingHandlers = new Set<DrawingSyncHandlers>();
  handlers: SyncHandlers = {};

  constructor(
    readonly windowId: string,
    private readonly publisher: SyncPublisher,
    private readonly requestFrame: Frame = (cb) => requestAnimationFrame(cb),
    private readonly cancelFrame: (id: number) => void = (id) => cancelAnimationFrame(id),
  ) {}

  private ownerKey(paneId: string): string {
    return `${this.windowId}::${paneId}`;
  }

  bind(binding: PaneBinding): () => void {
    this.bindings.set(binding.paneId, binding);
    this.refreshPane(binding.paneId);
    return () => {
      if (this.bindings.get(binding.paneId) === binding) {
        this.clearForGroup(binding.paneId, binding.linkGroup());
        this.bindings.delete(binding.paneId);
      }
    };
  }

  /** After a pane joined a group or changed its crosshair flag: show or clear the group's crosshair. */
  refreshPane(paneId: string): void {
    const b = this.bindings.get(paneId);
    if (!b) return;
    const group = b.linkGroup();
    const owner = this.owners.get(group);
    if (group !== 'NONE' && b.syncCrosshair() && owner && owner !== this.ownerKey(paneId)) {
      b.target.setExternalCrosshair(this.lastTime.get(group) ?? null, true);
    } else b.target.setExternalCrosshair(null);
  }

  private members(
    group: string,
    except: string | null,
    flag: (b: PaneBinding) => boolean,
  ): PaneBinding[] {
    return [...this.bindings.values()].filter(
      (b) => b.paneId !== except && b.linkGroup() === group && flag(b),
    );
  }

  reportCrosshair(paneId: string, visible: boolean, time: number): void {
    const b = this.bindings.get(paneId);
    if (!b) return;
    const group = b.linkGroup();
    if (group === 'NONE' || !b.syncCrosshair()) return;
    const key = this.ownerKey(paneId);
    if (visible) this.owners.set(group, key);
    else if (this.owners.get(group) === key) this.owners.delete(group);
    else {
      this.pendingCrosshair.delete(group);
      return;
    }
    this.lastTime.set(group, visible ? time : null);
    for (const m of this.members(group, paneId, (x) => x.syncCrosshair()))
      m.target.setExternalCrosshair(visible ? time : null, visible);
    this.pendingCrosshair.set(group, { paneId, time, visible });
    this.schedule();
  }

  /** The pane's crosshair left, or the pane left the group or stopped syncing. */
  clearForGroup(paneId: string, group: string): void {
    if (group === 'NONE') return;
    const pending = this.pendingCrosshair.get(group);
    if (pending?.paneId === paneId) this.pendingCrosshair.delete(group);
    const owner = this.owners.get(group);
    const key = this.ownerKey(paneId);
    if (owner === key || owner === undefined) {
      this.owners.delete(group);
      for (const m of this.members(group, paneId, (x) => x.syncCrosshair()))
        m.target.setExternalCrosshair(null);
      this.publisher.crosshair({
        sourceWindowId: this.windowId,
        sourcePaneId: paneId,
        linkGroup: group,
        utcMs: NaN,
        visible: false,
      });
    }
  }

  reportViewport(paneId: string, centre: number): void {
    const b = this.bindings.get(paneId);
    if (!b) return;
    const group = b.linkGroup();
    if (group === 'NONE' || !b.syncViewport()) return;
    for (const m of this.members(group, paneId, (x) => x.syncViewport()))
      m.target.setExternalViewportCenter(centre);
    this.pendingViewport.set(group, { paneId, time: centre });
    this.schedule();
  }

  private schedule(): void {
    if (!this.frame) this.frame = this.requestFrame(() => this.flush());
  }

  flush(): void {
    this.frame = 0;
    for (const [group, e] of this.pendingCrosshair)
      this.publisher.crosshair({
        sourceWindowId: this.windowId,
        sourcePaneId: e.paneId,
        linkGroup: group,
        utcMs: e.time,
        visible: e.visible,
      });
    this.pendingCrosshair.clear();
    for (const [group, e] of this.pendingViewport)
      this.publisher.viewport({
        sourceWindowId: this.windowId,
        sourcePaneId: e.paneId,
        linkGroup: group,
        centerUtcMs: e.time,
      });
    this.pendingViewport.clear();
  }

  /**
   * Attaches drawing handlers: every drawing event of another window reaches them, in arrival
   * order, until the returned function detaches them. Several attachments each get every event.
   */
  attachDrawings(handlers: DrawingSyncHandlers): () => void {
    // An object attached twice is attached once, and one detach removes it.
    this.drawingHandlers.add(handlers);
    return () => {
      this.drawingHandlers.delete(handlers);
    };
  }

  /** An event from the sync bus. */
  receive(event: Record<string, unknown>): void {
    if (event.sourceWindowId === this.windowId) return;
    const group = typeof event.linkGroup === 'string' ? event.linkGroup : 'NONE';
    switch (event.type) {
      case 'CrosshairMoved': {
        if (group === 'NONE') return;
        const visible = event.visible === true && typeof event.utcMs === 'number';
        const key = `${String(event.sourceWindowId)}::${String(event.sourcePaneId)}`;
        if (visible) this.owners.set(group, key);
        else if (this.owners.get(group) === key) this.owners.delete(group);
        else return;
        const time = visible ? (event.utcMs as number) : null;
        this.lastTime.set(group, time);
        for (const m of this.members(group, null, (x) => x.syncCrosshair()))
          m.target.setExternalCrosshair(time, visible);
        return;
      }
      case 'ViewportCenterMoved': {
        if (group === 'NONE' || typeof event.centerUtcMs !== 'number') return;
        this.pendingViewport.delete(group);
        for (const m of this.members(group, null, (x) => x.syncViewport()))
          m.target.setExternalViewportCenter(event.centerUtcMs);
        return;
      }
      case 'LinkGroupChanged':
        this.handlers.linkGroupChanged?.(
          group,
          typeof event.symbolId === 'string' ? event.symbolId : null,
          typeof event.timeframe === 'string' ? event.timeframe : null,
        );
        return;
      case 'WatchlistUpdated':
        this.handlers.watchlistUpdated?.();
        return;
      case 'DrawingPreview':
      case 'DrawingPreviewCleared':
      case 'DrawingCommitted': {
        // An event that lacks a member it needs reaches no handler.
        const drawing = readDrawingSyncEvent(event);
        if (!drawing) return;
        // A handler that detaches another one during delivery takes it out of this event too.
        for (const h of [...this.drawingHandlers])
          if (this.drawingHandlers.has(h)) deliverDrawingEvent(drawing, h);
        return;
      }
      default:
    }
  }

  teardown(): void {
    if (this.frame) this.cancelFrame(this.frame);
    this.frame = 0;
    this.pendingCrosshair.clear();
    this.pendingViewport.clear();
    this.bindings.clear();
  }
}
