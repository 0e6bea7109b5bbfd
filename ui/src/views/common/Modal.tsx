// A modal dialog over the whole window: Tab and Shift+Tab stay inside it, Escape or a press on
// the backdrop closes it, and on closing the focus goes back to where it was when it opened.

import { useEffect, useRef, type ReactNode } from 'react';
import { useLocale } from '../../locale/LocaleProvider';

// A disclosure's summary takes the focus too (the legal notices open each licence by one).
const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], summary, [tabindex]:not([tabindex="-1"])';

export function Modal({
  label,
  className,
  onClose,
  returnFocus,
  children,
}: {
  label: string;
  className?: string;
  onClose: () => void;
  /** Where the focus goes on closing when the opener has left the page (a closed menu). */
  returnFocus?: string;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    // The element that had the focus; none when a closing menu took it along.
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    const el = box.current;
    const first = el?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? el)?.focus();
    const onKey = (e: KeyboardEvent) => {
      // Only Escape and Tab are the modal's; any other key passes without a look at the page.
      if (!el || (e.key !== 'Escape' && e.key !== 'Tab')) return;
      // Only the topmost modal answers.
      const modals = document.querySelectorAll('.kx-modal');
      if (modals[modals.length - 1] !== el) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close.current();
        return;
      }
      // A text area that takes Tab itself (the formula editor's source) keeps it.
      if (e.key !== 'Tab' || (e.target as HTMLElement | null)?.dataset?.keepTab) return;
      const items = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
        (x) => x.offsetParent !== null || x === document.activeElement,
      );
      if (items.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey
        ? at <= 0
          ? items[items.length - 1]
          : items[at - 1]
        : at < 0 || at === items.length - 1
          ? items[0]
          : items[at + 1];
      e.preventDefault();
      e.stopPropagation();
      next.focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      const back = opener?.isConnected
        ? opener
        : returnFocus
          ? document.querySelector<HTMLElement>(returnFocus)
          : null;
      back?.focus();
    };
  }, [returnFocus]);

  return (
    <div
      className="kx-backdrop"
      onPointerDown={(e) => e.target === e.currentTarget && close.current()}
    >
      <div
        ref={box}
        className={`kx-dialog kx-modal ${className ?? ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}

/** The row that ends a dialog with its close button. */
export function ModalClose({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  return (
    <div className="kx-dialog-actions">
      <span className="kx-spacer" />
      <button type="button" className="kx-btn" data-action="close" onClick={onClose}>
        {t('dialog.close')}
      </button>
    </div>
  );
}
