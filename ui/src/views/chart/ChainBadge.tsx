// The chain badge of a pane with its link-group popover, and the link-group picker that the
// layout menu shares.

import { useEffect, useState } from 'react';
import { linkGroupLabel } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import {
  LINK_GROUP_STYLE,
  LINK_GROUPS,
  type PaneConfig,
  type SyncFlag,
} from '../../workspace/workspace';
import { MenuButton } from '../common/MenuAnchor';
import type { PaneAction } from './paneActions';

export function ChainBadge({
  pane,
  onAction,
}: {
  pane: PaneConfig;
  onAction: (a: PaneAction) => void;
}) {
  const { t, locale } = useLocale();
  const [open, setOpen] = useState(false);
  const style = LINK_GROUP_STYLE[pane.linkGroup];
  const linked = pane.linkGroup !== 'NONE';
  const flags: Array<[SyncFlag, string]> = [
    ['syncSymbol', 'pane.linkTooltipSym'],
    ['syncCrosshair', 'pane.linkTooltipCross'],
    ['syncTimeframe', 'pane.linkTooltipTf'],
    ['syncViewport', 'pane.linkTooltipVp'],
  ];
  const dims = linked
    ? ` (${flags
        .filter(([f]) => pane[f])
        .map(([, key]) => t(key))
        .join(' · ')})`
    : '';
  useEffect(() => {
    const close = (e: Event) => {
      if ((e as CustomEvent).detail !== pane.paneId) setOpen(false);
    };
    window.addEventListener('kx-close-link-popovers', close);
    return () => window.removeEventListener('kx-close-link-popovers', close);
  }, [pane.paneId]);
  return (
    <span className="kx-chain">
      <MenuButton
        open={open}
        className={linked ? 'kx-chain-badge' : 'kx-chain-badge off'}
        style={{ color: style.color, background: style.background }}
        title={t('pane.linkTooltip', {
          group: linkGroupLabel(pane.linkGroup, locale),
          flags: dims,
        })}
        aria-haspopup="dialog"
        data-link-group={pane.linkGroup}
        onClick={() => {
          if (!open)
            window.dispatchEvent(
              new CustomEvent('kx-close-link-popovers', { detail: pane.paneId }),
            );
          setOpen(!open);
        }}
      >
        ●
      </MenuButton>
      {open && (
        <div className="kx-popover kx-chain-popover" role="dialog">
          <div className="kx-popover-title">{t('link.popoverTitle')}</div>
          <LinkGroupPicker pane={pane} onAction={onAction} onNone={() => setOpen(false)} />
        </div>
      )}
    </span>
  );
}

export function LinkGroupPicker({
  pane,
  onAction,
  onNone,
}: {
  pane: PaneConfig;
  onAction: (a: PaneAction) => void;
  onNone?: () => void;
}) {
  const { t } = useLocale();
  const flags: Array<[SyncFlag, string]> = [
    ['syncSymbol', t('settings.syncSymbol')],
    ['syncCrosshair', t('settings.syncCrosshair')],
    ['syncTimeframe', t('settings.syncTimeframe')],
    ['syncViewport', t('settings.syncViewport')],
  ];
  return (
    <>
      <div className="kx-swatches">
        {LINK_GROUPS.map((g) => (
          <button
            key={g}
            type="button"
            className={g === pane.linkGroup ? 'kx-swatch active' : 'kx-swatch'}
            data-group={g}
            title={t(`link.${g}`)}
            style={{ background: LINK_GROUP_STYLE[g].color }}
            onClick={() => {
              onAction({ kind: 'linkGroup', group: g });
              if (g === 'NONE') onNone?.();
            }}
          />
        ))}
      </div>
      {pane.linkGroup !== 'NONE' &&
        flags.map(([f, label]) => (
          <label key={f} className="kx-check">
            <input
              type="checkbox"
              data-flag={f}
              checked={pane[f]}
              onChange={(e) => onAction({ kind: 'syncFlag', flag: f, value: e.target.checked })}
            />
            {label}
          </label>
        ))}
    </>
  );
}
