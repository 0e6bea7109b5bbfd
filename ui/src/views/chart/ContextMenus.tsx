// The context menus of a pane: the price-axis menu (scale modes and resets for the main
// pane; auto scale, collapse and maximise for an indicator sub-pane) and the menu of a
// plotted indicator.

import { useEffect, useRef, type ReactNode } from 'react';
import type { ChartEngine, IndicatorHit } from '../../chart/engine';
import { useLocale } from '../../locale/LocaleProvider';
import type { IndicatorInstance, PaneConfig } from '../../workspace/workspace';

export interface MenuAt {
  clientX: number;
  clientY: number;
}

export interface AxisMenuAt extends MenuAt {
  paneId: string;
}

export type IndicatorMenuAt = MenuAt & IndicatorHit;

type Item = { label: string; checked?: boolean; run: () => void } | 'separator' | false;

/** A menu at the pointer, kept 220 px from the right and 190 px from the bottom edge; any press elsewhere or Escape closes it. */
function ContextMenu({
  at,
  items,
  onClose,
  className,
  data,
}: {
  at: MenuAt;
  items: Item[];
  onClose: () => void;
  className: string;
  data: string;
}) {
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
  const nodes: ReactNode[] = items.map((item, k) =>
    item === false ? null : item === 'separator' ? (
      <hr key={`sep${k}`} />
    ) : (
      <button
        key={item.label}
        type="button"
        role="menuitemcheckbox"
        aria-checked={item.checked ?? false}
        className="kx-menu-item"
        onClick={() => {
          item.run();
          onClose();
        }}
      >
        <span className="kx-check-mark">{item.checked ? '✓' : ''}</span>
        {item.label}
      </button>
    ),
  );
  return (
    <div
      ref={ref}
      className={`kx-popover kx-context-menu ${className}`}
      role="menu"
      data-target={data}
      style={{
        position: 'fixed',
        left: Math.max(0, Math.min(at.clientX, window.innerWidth - 220)),
        top: Math.max(0, Math.min(at.clientY, window.innerHeight - 190)),
        right: 'auto',
      }}
    >
      {nodes}
    </div>
  );
}

export function AxisMenu({
  at,
  engine,
  pane,
  onChange,
  onClose,
}: {
  at: AxisMenuAt;
  engine: ChartEngine;
  pane: PaneConfig;
  onChange: (change: Partial<PaneConfig>) => void;
  onClose: () => void;
}) {
  const { t } = useLocale();
  const boxes = engine.paneBoxes();
  let items: Item[];
  if (at.paneId === 'main') {
    const mode = pane.scaleMode;
    items = [
      {
        label: t('pane.axisAuto'),
        checked: engine.isAutoScale('main'),
        run: () => engine.setAutoScale('main', !engine.isAutoScale('main')),
      },
      {
        label: t('shell.scalePriceOnly'),
        checked: pane.scalePriceOnly,
        run: () => onChange({ scalePriceOnly: !pane.scalePriceOnly }),
      },
      'separator',
      {
        label: t('pane.axisRegular'),
        checked: mode === 'LINEAR',
        run: () => onChange({ scaleMode: 'LINEAR' }),
      },
      {
        label: t('pane.axisLog'),
        checked: mode === 'LOG',
        run: () => onChange({ scaleMode: 'LOG' }),
      },
      {
        label: t('pane.axisPct'),
        checked: mode === 'PERCENTAGE',
        run: () => onChange({ scaleMode: 'PERCENTAGE' }),
      },
      'separator',
      { label: t('pane.axisResetPrice'), run: () => engine.autoScale('main') },
      { label: t('pane.axisResetView'), run: () => engine.resetView() },
      boxes.length > 1 && { label: t('pane.axisResetHeights'), run: () => engine.resetHeights() },
    ];
  } else {
    const box = boxes.find((b) => b.id === at.paneId);
    items = [
      {
        label: t('pane.axisAutoPane'),
        checked: engine.isAutoScale(at.paneId),
        run: () => engine.setAutoScale(at.paneId, !engine.isAutoScale(at.paneId)),
      },
      { label: t('pane.axisResetPane'), run: () => engine.autoScale(at.paneId) },
      {
        label: t(box?.collapsed ? 'pane.expandPane' : 'pane.collapsePane'),
        run: () => engine.setPaneCollapsed(at.paneId, !box?.collapsed),
      },
      {
        label: t(box?.maximized ? 'pane.restorePane' : 'pane.maximizePane'),
        run: () => engine.setPaneMaximized(box?.maximized ? null : at.paneId),
      },
      { label: t('pane.axisResetHeights'), run: () => engine.resetHeights() },
    ];
  }
  return (
    <ContextMenu
      at={at}
      items={items}
      onClose={onClose}
      className="kx-axis-menu"
      data={at.paneId}
    />
  );
}

/** Kinds whose chart labels can be hidden besides those with marker outputs. */
const LABELLED_KINDS = new Set(['FVG', 'SMC']);

export function IndicatorMenu({
  at,
  instance,
  hasMarkers,
  onSettings,
  onAddToPlan,
  onChange,
  onClose,
}: {
  at: IndicatorMenuAt;
  instance: IndicatorInstance;
  hasMarkers: boolean;
  onSettings: () => void;
  /** Opens the plan editor with the series' value reference; absent where the series has none. */
  onAddToPlan?: () => void;
  onChange: (change: Partial<IndicatorInstance> | null) => void;
  onClose: () => void;
}) {
  const { t } = useLocale();
  const labels = instance.showLabels !== false;
  const items: Item[] = [
    { label: t('indx.menuSettings'), run: onSettings },
    {
      label: t(instance.visible ? 'legend.hide' : 'legend.show'),
      run: () => onChange({ visible: !instance.visible }),
    },
    (hasMarkers || LABELLED_KINDS.has(instance.kind)) && {
      label: t(labels ? 'pane.hideLabels' : 'pane.showLabels'),
      run: () => onChange({ showLabels: !labels }),
    },
    !!onAddToPlan && { label: t('indx.menuAddToPlan'), run: onAddToPlan },
    'separator',
    { label: t('legend.remove'), run: () => onChange(null) },
  ];
  return (
    <ContextMenu
      at={at}
      items={items}
      onClose={onClose}
      className="kx-indicator-menu"
      data={at.instanceId}
    />
  );
}
