// The few drawing-view glyphs that fonts do not reliably carry, as small inline pictures in the
// text colour, and the icon button the drawing views put them on.

import type { ReactNode } from 'react';

const box = { width: 14, height: 14, viewBox: '0 0 16 16', 'aria-hidden': true } as const;

export function LockIcon({ open = false }: { open?: boolean }) {
  return (
    <svg {...box} fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="3" y="7" width="10" height="7" rx="1.5" />
      <path d={open ? 'M5.5 7V5a2.5 2.5 0 0 1 4.9-.7' : 'M5.5 7V5a2.5 2.5 0 0 1 5 0v2'} />
    </svg>
  );
}

export function TrashIcon() {
  return (
    <svg {...box} fill="none" stroke="currentColor" strokeWidth="1.5">
      <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4" />
    </svg>
  );
}

/** An icon button whose tooltip is also its accessible name; `action` names it for tests. */
export function IconButton(props: {
  label: string;
  action: string;
  pressed?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className="kx-icon-btn"
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.pressed}
      aria-disabled={props.disabled}
      data-action={props.action}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
