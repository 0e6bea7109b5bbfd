// What the shell holds for the drawing views: the context value over the active pane's
// manager, the open context menu and settings dialog, and the floating bar, menu and dialog
// themselves. Switching the pane or the tab closes the menu and the dialog.

import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { later } from '../common/later';
import type { DrawingMenuAt } from './DrawingMenu';
import type { DrawingViewsValue } from './DrawingViews';
import type { DrawingManagerPort } from './managerPort';

const DrawingMenu = later('DrawingMenu');
const DrawingSettings = later('DrawingSettings');

export interface DrawingShell {
  value: DrawingViewsValue;
  /** The context menu and the settings dialog, when open. */
  overlays: ReactNode;
  menuOpen: boolean;
  settingsOpen: boolean;
  closeMenu: () => void;
}

export function useDrawingShell(
  manager: DrawingManagerPort | null,
  toast: (text: string) => void,
  resetKey: string,
): DrawingShell {
  const [menu, setMenu] = useState<DrawingMenuAt | null>(null);
  const [settings, setSettings] = useState<string | null>(null);
  useEffect(() => {
    setMenu(null);
    setSettings(null);
  }, [manager, resetKey]);
  const closeMenu = useCallback(() => setMenu(null), []);
  const closeSettings = useCallback(() => setSettings(null), []);
  const value = useMemo<DrawingViewsValue>(
    () => ({
      manager,
      toast,
      openSettings: (id) => {
        setMenu(null);
        setSettings(id);
      },
      openMenu: (id, clientX, clientY) => setMenu({ id, clientX, clientY }),
    }),
    [manager, toast],
  );
  const overlays = (
    <>
      {menu && <DrawingMenu at={menu} onClose={closeMenu} />}
      {settings && <DrawingSettings key={settings} id={settings} onClose={closeSettings} />}
    </>
  );
  return { value, overlays, menuOpen: menu !== null, settingsOpen: settings !== null, closeMenu };
}
