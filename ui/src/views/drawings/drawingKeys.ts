// The drawing keys of the window: Alt with a letter picks a tool (Alt+X the pointer; the key of
// the active tool keeps it), ⌘Z undoes, ⇧⌘Z or Ctrl+Y redoes (⌘ is Control off a Mac), Delete
// or Backspace deletes the selected drawing unless it is locked.

import type { Translate } from '../../locale/locale';
import type { DrawingManagerPort } from './managerPort';
import { toolForKey } from './toolGroups';

/** Handles a key meant for the drawings; true when it was one (its default is then prevented). */
export function drawingKey(
  e: KeyboardEvent,
  manager: DrawingManagerPort | null,
  toast: (text: string) => void,
  t: Translate,
): boolean {
  if (!manager) return false;
  const tool = toolForKey(e);
  if (tool !== undefined) {
    e.preventDefault();
    if (tool === null) {
      manager.setActiveTool(null);
      if (manager.getState().eraseMode) manager.setEraseMode(false);
    } else if (manager.getState().activeTool !== tool) manager.setActiveTool(tool);
    return true;
  }
  const cmd = e.metaKey || e.ctrlKey;
  const key = e.key.toLowerCase();
  if (cmd && !e.altKey && (key === 'z' || (key === 'y' && !e.shiftKey))) {
    e.preventDefault();
    if (key === 'z' && !e.shiftKey) manager.undo();
    else manager.redo();
    return true;
  }
  if ((e.key === 'Delete' || e.key === 'Backspace') && !cmd && !e.altKey) {
    const s = manager.getState();
    const d = s.selectedId ? s.drawings.find((x) => x.id === s.selectedId) : null;
    if (!d) return false;
    e.preventDefault();
    if (d.locked) toast(t('toast.drawingLocked'));
    else manager.delete(d.id, true);
    return true;
  }
  return false;
}

/**
 * Escape's drawing step: the drawing in progress (a drag, then a draft, then the tool, then the
 * selection) and erase mode. False when there was nothing to end.
 */
export function escapeDrawing(manager: DrawingManagerPort | null): boolean {
  if (!manager) return false;
  if (manager.getState().eraseMode) {
    manager.setEraseMode(false);
    return true;
  }
  return manager.cancel();
}
