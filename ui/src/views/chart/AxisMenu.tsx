// The price-axis context menu of a pane: scale modes and resets for the main pane,
// auto scale, collapse and maximise for an indicator sub-pane.

import { useEffect, useRef } from 'react';
import type { ChartEngine } from '../../chart/engine';
import type { PaneConfig } from '../../workspace/workspace';

export interface AxisMenuAt {
  paneId: string;
  clientX: number;
  clientY: number;
}

interface Props {
  at: AxisMenuAt;
  engine: ChartEngine;
  pane: PaneConfig;
  onChange: (change: Partial<PaneConfig>) => void;
  onClose: () => void;
}

export function AxisMenu({ at, engine, pane, onChange, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  const boxes = engine.paneBoxes();
  const hasSubPanes = boxes.length > 1;
  const run = (fn: () => void) => () => {
    fn();
    onClose();
  };
  const item = (label: string, fn: () => void, checked?: boolean) => (
    <button
      key={label}
      type="button"
      role="menuitemcheckbox"
      aria-checked={checked ?? false}
      className="kx-menu-item"
      onClick={run(fn)}
    >
      <span className="kx-check-mark">{checked ? '✓' : ''}</span>
      {label}
    </button>
  );
  let items;
  if (at.paneId === 'main') {
    const mode = pane.scaleMode;
    items = [
      item('Auto scale (fits data)', () => engine.autoScale('main'), engine.isAutoScale('main')),
      item(
        'Scale price chart only',
        () => onChange({ scalePriceOnly: !pane.scalePriceOnly }),
        pane.scalePriceOnly,
      ),
      <hr key="sep1" />,
      item('Regular scale', () => onChange({ scaleMode: 'LINEAR' }), mode === 'LINEAR'),
      item('Logarithmic (LOG)', () => onChange({ scaleMode: 'LOG' }), mode === 'LOG'),
      item('Percentage (%)', () => onChange({ scaleMode: 'PERCENTAGE' }), mode === 'PERCENTAGE'),
      <hr key="sep2" />,
      item('Reset price scale', () => engine.autoScale('main')),
      item('Reset chart view', () => engine.resetView()),
      hasSubPanes && item('Reset pane heights', () => engine.resetHeights()),
    ];
  } else {
    const box = boxes.find((b) => b.id === at.paneId);
    items = [
      item('Auto scale this pane', () => engine.autoScale(at.paneId)),
      item('Reset this pane scale', () => engine.autoScale(at.paneId)),
      item(box?.collapsed ? 'Expand pane' : 'Collapse pane', () =>
        engine.setPaneCollapsed(at.paneId, !box?.collapsed),
      ),
      item(box?.maximized ? 'Restore pane' : 'Maximize pane', () =>
        engine.setPaneMaximized(box?.maximized ? null : at.paneId),
      ),
      item('Reset pane heights', () => engine.resetHeights()),
    ];
  }
  return (
    <div
      ref={ref}
      className="kx-popover kx-axis-menu"
      role="menu"
      data-pane={at.paneId}
      style={{
        position: 'fixed',
        left: Math.min(at.clientX, window.innerWidth - 230),
        top: Math.min(at.clientY, window.innerHeight - 260),
        right: 'auto',
      }}
    >
      {items}
    </div>
  );
}
