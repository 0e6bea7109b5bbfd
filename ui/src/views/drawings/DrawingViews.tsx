// The drawing views' shared wiring: the active pane's drawing manager (none while no pane has
// one attached), its state as React state, and where the focus goes when a view is done.

import { createContext, useContext, useEffect, useState } from 'react';
import type { DrawingManagerPort, DrawingObject, DrawingViewState } from './managerPort';

export interface DrawingViewsValue {
  manager: DrawingManagerPort | null;
  /** Opens the settings dialog of a drawing. */
  openSettings: (id: string) => void;
  /** Opens the context menu of a drawing at a client position. */
  openMenu: (id: string, clientX: number, clientY: number) => void;
  toast: (text: string) => void;
}

const NONE: DrawingViewsValue = {
  manager: null,
  openSettings: () => {},
  openMenu: () => {},
  toast: () => {},
};

const Context = createContext<DrawingViewsValue>(NONE);
export const DrawingViewsProvider = Context.Provider;
export const useDrawingViews = (): DrawingViewsValue => useContext(Context);

/** The manager's state, kept current by its change subscription; null without a manager. */
export function useDrawingState(manager: DrawingManagerPort | null): DrawingViewState | null {
  const [state, setState] = useState(() => manager?.getState() ?? null);
  useEffect(() => {
    setState(manager?.getState() ?? null);
    if (!manager) return;
    return manager.subscribe(() => setState(manager.getState()));
  }, [manager]);
  return state;
}

export const findDrawing = (s: DrawingViewState | null, id: string | null) =>
  (id && s?.drawings.find((d) => d.id === id)) || null;

/** What a drawing is called in the views: its name, else its text, else its kind's name. */
export function drawingLabel(d: DrawingObject, kindName: (kind: string) => string): string {
  const name = d.name?.trim();
  if (name) return name;
  const text = d.style.text?.trim();
  return text ? text.split('\n')[0] : kindName(d.kind);
}

/** Gives the keyboard back to the active pane's chart. */
export function focusChart(): void {
  const plot =
    document.querySelector<HTMLElement>('.kx-pane.active .kx-pane-plot') ??
    document.querySelector<HTMLElement>('.kx-pane-plot');
  if (!plot) return;
  if (!plot.hasAttribute('tabindex')) plot.tabIndex = -1;
  plot.focus({ preventScroll: true });
}

/** Runs `onClose` on a press outside `el`, on Escape and, when asked, on the wheel. */
export function useDismiss(
  el: React.RefObject<HTMLElement | null>,
  onClose: () => void,
  { wheel = false, except }: { wheel?: boolean; except?: React.RefObject<HTMLElement | null> } = {},
): void {
  useEffect(() => {
    const inside = (t: EventTarget | null) =>
      t instanceof Node && (el.current?.contains(t) || except?.current?.contains(t));
    const press = (e: PointerEvent) => !inside(e.target) && onClose();
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    const roll = () => onClose();
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('keydown', key, true);
    if (wheel) window.addEventListener('wheel', roll, { capture: true, passive: true });
    return () => {
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('wheel', roll, true);
    };
  }, [el, except, onClose, wheel]);
}

/** Arrow keys move the focus between the items of a menu or list. */
export function moveFocus(e: React.KeyboardEvent<HTMLElement>, selector: string): void {
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>(selector)].filter(
    (x) => !(x as HTMLButtonElement).disabled,
  );
  if (items.length === 0) return;
  e.preventDefault();
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next =
    e.key === 'Home'
      ? 0
      : e.key === 'End'
        ? items.length - 1
        : e.key === 'ArrowDown'
          ? (at + 1) % items.length
          : (at - 1 + items.length) % items.length;
  items[next].focus();
}
