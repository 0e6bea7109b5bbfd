// The window's delayed session writes: made once after the quiet delay, and at once when the
// page is hidden or goes away (a window closed inside the delay keeps its last change).

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DelayedWrite, onPageHide } from '../src/views/shell/sessionWrites';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A window and its document as the page-hide binding sees them. */
function page() {
  const win = new EventTarget();
  const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' });
  return {
    win,
    doc,
    hide: () => win.dispatchEvent(new Event('pagehide')),
    visibility: (state: string) => {
      doc.visibilityState = state;
      doc.dispatchEvent(new Event('visibilitychange'));
    },
  };
}

describe('session writes', () => {
  it('write the last request once, after the quiet delay', () => {
    const written: string[] = [];
    const w = new DelayedWrite(350);
    w.request(() => written.push('a'));
    vi.advanceTimersByTime(200);
    w.request(() => written.push('b'));
    vi.advanceTimersByTime(349);
    expect(written).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(written).toEqual(['b']);
    w.flush();
    expect(written).toEqual(['b']);
  });

  it.each([
    ['the page goes away', (p: ReturnType<typeof page>) => p.hide()],
    ['the page is hidden', (p: ReturnType<typeof page>) => p.visibility('hidden')],
  ])('are written at once when %s, and not again', (_, leave) => {
    const p = page();
    const written: string[] = [];
    const tabs = new DelayedWrite(350);
    const autosave = new DelayedWrite(900);
    const off = onPageHide(p.win, p.doc, () => {
      tabs.flush();
      autosave.flush();
    });
    tabs.request(() => written.push('tabs'));
    autosave.request(() => written.push('autosave'));
    vi.advanceTimersByTime(100);
    leave(p);
    expect(written).toEqual(['tabs', 'autosave']);
    vi.advanceTimersByTime(1000);
    expect(written).toEqual(['tabs', 'autosave']);
    off();
  });

  it('leave the writes waiting when the page becomes visible, or after unbinding', () => {
    const p = page();
    const written: string[] = [];
    const tabs = new DelayedWrite(350);
    const off = onPageHide(p.win, p.doc, () => tabs.flush());
    tabs.request(() => written.push('tabs'));
    p.visibility('visible');
    expect(written).toEqual([]);
    off();
    p.hide();
    expect(written).toEqual([]);
    vi.advanceTimersByTime(350);
    expect(written).toEqual(['tabs']);
  });

  it('a cancelled write is not made by a later hide', () => {
    const p = page();
    const written: string[] = [];
    const tabs = new DelayedWrite(350);
    const off = onPageHide(p.win, p.doc, () => tabs.flush());
    tabs.request(() => written.push('tabs'));
    tabs.cancel();
    p.hide();
    vi.advanceTimersByTime(350);
    expect(written).toEqual([]);
    off();
  });
});
