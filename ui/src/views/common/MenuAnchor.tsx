// A top-bar button with the popover it opens below it, and the button that opens a menu.

import type { ComponentProps, ReactNode } from 'react';

/**
 * A button that opens a menu. Its title shows only while the menu is closed: the tooltip would
 * otherwise sit over the menu's heading and first rows under the pointer. The title also names
 * it for assistive technology, unless an aria-label is given.
 */
export function MenuButton({
  open,
  title,
  ...rest
}: Omit<ComponentProps<'button'>, 'title' | 'type'> & { open: boolean; title: string }) {
  return (
    <button
      type="button"
      aria-label={title}
      aria-haspopup="menu"
      {...rest}
      title={open ? undefined : title}
      aria-expanded={open}
    />
  );
}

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
