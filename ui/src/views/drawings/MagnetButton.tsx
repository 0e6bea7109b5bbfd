// The magnet button of the drawing toolbar: a click cycles off, weak and strong; a right-click
// (or the context-menu key) opens "OHLC Magnet Mode" with the three choices. The mode belongs
// to every pane of the window; the shell sets it.

import { useEffect, useRef, useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import type { PaneMagnetMode } from '../../workspace/workspace';
import { MenuButton } from '../common/MenuAnchor';
import { moveFocus, useDismiss } from './DrawingViews';
import { MAGNET_VIEW, nextMagnet } from './toolbarPrefs';

const MODES: readonly PaneMagnetMode[] = ['OFF', 'WEAK', 'STRONG'];
const CHOICE_KEYS: Record<PaneMagnetMode, string> = {
  OFF: 'settings.magnetOff',
  WEAK: 'settings.magnetWeak',
  STRONG: 'settings.magnetStrong',
};

export function MagnetButton({
  mode,
  onMode,
}: {
  mode: PaneMagnetMode;
  onMode: (mode: PaneMagnetMode) => void;
}) {
  const { t } = useLocale();
  const [menu, setMenu] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const view = MAGNET_VIEW[mode] ?? MAGNET_VIEW.OFF;
  const close = () => {
    setMenu(false);
    button.current?.focus();
  };
  return (
    <div className="kx-draw-group kx-draw-magnet">
      <MenuButton
        ref={button}
        open={menu}
        className={mode === 'OFF' ? 'kx-draw-btn' : 'kx-draw-btn active'}
        title={t(view.titleKey)}
        data-switch="magnet"
        data-mode={mode}
        onClick={() => onMode(nextMagnet(mode))}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu(true);
        }}
      >
        ⋂{view.tagKey && <span className="kx-draw-tag">{t(view.tagKey)}</span>}
      </MenuButton>
      {menu && (
        <MagnetMenu mode={mode} onClose={close} onMode={onMode} title={t('draw.magnetTitle')}>
          {MODES.map((m) => t(CHOICE_KEYS[m]))}
        </MagnetMenu>
      )}
    </div>
  );
}

function MagnetMenu({
  mode,
  title,
  children: labels,
  onMode,
  onClose,
}: {
  mode: PaneMagnetMode;
  title: string;
  children: string[];
  onMode: (mode: PaneMagnetMode) => void;
  onClose: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
  }, []);
  return (
    <div
      ref={box}
      className="kx-popover kx-context-menu kx-draw-flyout"
      role="menu"
      aria-label={title}
      data-menu="magnet"
      onKeyDown={(e) => moveFocus(e, '.kx-menu-item')}
    >
      <div className="kx-popover-title">{title}</div>
      {MODES.map((m, i) => (
        <button
          key={m}
          type="button"
          role="menuitemradio"
          aria-checked={m === mode}
          className="kx-menu-item"
          data-mode={m}
          onClick={() => {
            onMode(m);
            onClose();
          }}
        >
          <span className="kx-check-mark">{m === mode ? '✓' : ''}</span>
          {labels[i]}
        </button>
      ))}
    </div>
  );
}
