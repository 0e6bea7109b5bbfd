// The layout menu of the top bar: grid presets, the active pane's link group, the detached
// windows and the saved workspaces. A section whose commands this build lacks is left out.

import { useState } from 'react';
import type { WindowSummary, WorkspaceLayoutRecord } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import type { GridPreset, PaneConfig } from '../../workspace/workspace';
import { LinkGroupPicker } from '../chart/ChainBadge';
import type { PaneAction } from '../chart/paneActions';
import { PresetButtons } from '../common/PresetButtons';
import { SHELL_COMMANDS, useCommandAvailable } from './useCommandAvailable';

export function LayoutMenu({
  paneCount,
  activePane,
  activeLayoutId,
  windows,
  layouts,
  onPreset,
  onPaneAction,
  onDetach,
  onFocusWindow,
  onCloseWindow,
  onSave,
  onLoad,
  onDelete,
}: {
  paneCount: number;
  activePane: PaneConfig;
  activeLayoutId: string | null;
  windows: readonly WindowSummary[];
  layouts: readonly WorkspaceLayoutRecord[];
  onPreset: (preset: GridPreset) => void;
  onPaneAction: (a: PaneAction) => void;
  onDetach: () => void;
  onFocusWindow: (label: string) => void;
  /** Closes a detached window. */
  onCloseWindow: (label: string) => void;
  /** Saves the workspace under the name; resolves true when it was saved. */
  onSave: (name: string) => Promise<boolean>;
  onLoad: (layout: WorkspaceLayoutRecord) => void;
  onDelete: (layout: WorkspaceLayoutRecord) => void;
}) {
  const { t } = useLocale();
  const canDetach = useCommandAvailable(SHELL_COMMANDS.detach);
  const canSave = useCommandAvailable(SHELL_COMMANDS.save);
  const [saveName, setSaveName] = useState('');
  const save = async () => {
    const name = saveName.trim();
    if (name && (await onSave(name))) setSaveName('');
  };
  return (
    <div className="kx-popover kx-layout-menu">
      <div className="kx-popover-title">
        {t('settings.gridPresets')}{' '}
        <span className="kx-muted">{t('settings.paneCount', { n: paneCount })}</span>
      </div>
      <div className="kx-presets">
        <PresetButtons onPreset={onPreset} withKeys />
      </div>
      <div className="kx-popover-title">{t('settings.activeLinkGroup')}</div>
      <LinkGroupPicker pane={activePane} onAction={onPaneAction} />
      {canDetach && (
        <>
          <div className="kx-popover-title">{t('settings.multiScreen')}</div>
          <button type="button" className="kx-btn" data-action="detach" onClick={onDetach}>
            + {t('settings.detachWindow')}
          </button>
          {windows.map((w) => (
            <div key={w.label} className="kx-row kx-window-row" data-window={w.label}>
              <button
                type="button"
                className="kx-btn"
                data-action="focus-window"
                onClick={() => onFocusWindow(w.label)}
              >
                <span className="kx-tag">
                  {w.isMain ? t('settings.windowMain') : t('settings.windowExt')}
                </span>{' '}
                {w.title}
              </button>
              {!w.isMain && (
                <button
                  type="button"
                  className="kx-icon-btn"
                  data-action="close-window"
                  data-tip={t('settings.closeDetached')}
                  aria-label={t('settings.closeDetached')}
                  onClick={() => onCloseWindow(w.label)}
                >
                  ×
                </button>
              )}
            </div>
          ))}
        </>
      )}
      {canSave && (
        <>
          <div className="kx-popover-title">{t('settings.savedWorkspaces')}</div>
          <div className="kx-row">
            <input
              className="kx-input"
              placeholder={t('settings.savePlaceholder')}
              value={saveName}
              onChange={(e) => setSaveName(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && !e.nativeEvent.isComposing && void save()}
            />
            <button type="button" className="kx-btn" data-action="save" onClick={() => void save()}>
              {t('settings.save')}
            </button>
          </div>
          {layouts.length === 0 && <div className="kx-empty">{t('settings.noWorkspaces')}</div>}
          {layouts.map((l) => (
            <div key={l.id} className="kx-row" data-layout-id={l.id}>
              <button type="button" className="kx-btn" onClick={() => onLoad(l)}>
                {l.name}
              </button>
              {activeLayoutId === l.id && <span className="kx-tag">{t('settings.current')}</span>}
              <button
                type="button"
                className="kx-icon-btn"
                data-tip={t('settings.deleteWorkspace')}
                aria-label={t('settings.deleteWorkspace')}
                onClick={() => onDelete(l)}
              >
                ×
              </button>
            </div>
          ))}
        </>
      )}
    </div>
  );
}
