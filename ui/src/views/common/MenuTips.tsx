// The hints of the controls inside menus and popovers. A native tooltip opens under the pointer,
// over the rows below the control and the next section's heading; these are drawn by the page
// beside the menu instead, level with the control. A control names its hint in `data-tip` (and
// itself in `aria-label`); one `MenuTips` per window shows the hints.

import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';

/** How long the pointer rests on a control before its hint shows, ms. */
const TIP_DELAY_MS = 500;
/** The distance between the menu's edge and the hint, px. */
const GAP = 6;

interface Tip {
  text: string;
  /** The middle of the control, px from the top of the window. */
  top: number;
  left?: number;
  right?: number;
  maxWidth: number;
}

/** The hint's place: outside the menu on the side with more room, level with the control. */
function place(menu: DOMRect, control: DOMRect, viewWidth: number): Omit<Tip, 'text'> {
  const top = control.top + control.height / 2;
  const rightRoom = viewWidth - menu.right - 2 * GAP;
  const leftRoom = menu.left - 2 * GAP;
  return rightRoom >= leftRoom
    ? { top, left: menu.right + GAP, maxWidth: rightRoom }
    : { top, right: viewWidth - menu.left + GAP, maxWidth: leftRoom };
}

export function MenuTips() {
  const [tip, setTip] = useState<Tip | null>(null);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let at: Element | null = null;
    const hide = () => {
      clearTimeout(timer);
      at = null;
      setTip(null);
    };
    const over = (e: PointerEvent) => {
      const el = e.target instanceof Element ? e.target.closest('.kx-popover [data-tip]') : null;
      if (el === at) return;
      hide();
      if (!el) return;
      at = el;
      timer = setTimeout(() => {
        const menu = el.closest('.kx-popover');
        if (!el.isConnected || !menu) return;
        const text = el.getAttribute('data-tip') ?? '';
        const where = place(
          menu.getBoundingClientRect(),
          el.getBoundingClientRect(),
          window.innerWidth,
        );
        setTip({ text, ...where });
      }, TIP_DELAY_MS);
    };
    // The pointer left the window.
    const out = (e: PointerEvent) => e.relatedTarget === null && hide();
    // A press, a key, the wheel or leaving the window hides the hint.
    const listeners: Array<[EventTarget, string, EventListener, boolean]> = [
      [document, 'pointerover', over as EventListener, false],
      [document, 'pointerout', out as EventListener, false],
      [window, 'pointerdown', hide, true],
      [window, 'keydown', hide, true],
      [window, 'wheel', hide, true],
      [window, 'blur', hide, false],
    ];
    for (const [target, type, fn, capture] of listeners) target.addEventListener(type, fn, capture);
    return () => {
      clearTimeout(timer);
      for (const [target, type, fn, capture] of listeners)
        target.removeEventListener(type, fn, capture);
    };
  }, []);
  if (!tip) return null;
  return createPortal(
    <div
      className="kx-menu-tip"
      role="tooltip"
      style={{ top: tip.top, left: tip.left, right: tip.right, maxWidth: tip.maxWidth }}
    >
      {tip.text}
    </div>,
    document.body,
  );
}
