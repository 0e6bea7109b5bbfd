// A top-bar button with the popover it opens below it.

import type { ReactNode } from 'react';

export function MenuAnchor({
  button,
  open,
  children,
}: {
  /** The button that toggles the menu. */
  button: ReactNode;
  open: boolean;
  /** The menu, rendered only while open. */
  children?: ReactNode;
}) {
  return (
    <span className="kx-menu-anchor">
      {button}
      {open && children}
    </span>
  );
}
