// Saving, loading and deleting the saved workspaces of the layout menu and the new-tab page.

import type { Dispatch, RefObject, SetStateAction } from 'react';
import {
  deleteWorkspaceLayout,
  saveWorkspaceLayout,
  setActiveWorkspaceLayout,
} from '../../core/commands';
import { noteRejection } from '../../core/rejections';
import type { WorkspaceLayoutRecord } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import type { TabSet, WorkspaceTab } from '../../workspace/tabs';
import { parseWorkspace, serializeWorkspace, type WorkspaceState } from '../../workspace/workspace';

export function useSavedLayouts({
  ws,
  activeTab,
  detached,
  updateTab,
  setTabSet,
  autosaveBaseline,
  reloadLayouts,
  showToast,
}: {
  ws: WorkspaceState;
  activeTab: WorkspaceTab;
  detached: boolean;
  updateTab: (id: string, fn: (tab: WorkspaceTab) => WorkspaceTab) => void;
  setTabSet: Dispatch<SetStateAction<TabSet>>;
  autosaveBaseline: RefObject<string | null>;
  reloadLayouts: () => Promise<unknown>;
  showToast: (text: string) => void;
}) {
  const { t } = useLocale();
  const saveLayout = async (name: string): Promise<boolean> => {
    const record: WorkspaceLayoutRecord = {
      id: `ws-${Date.now().toString(36)}`,
      name,
      isActive: !detached,
      payloadJson: serializeWorkspace(ws),
      updatedAtMs: Date.now(),
    };
    try {
      await saveWorkspaceLayout(record);
      updateTab(activeTab.id, (tab) => ({ ...tab, activeLayoutId: record.id }));
      if (!detached) autosaveBaseline.current = record.payloadJson as string;
      void reloadLayouts();
      showToast(t('toast.workspaceSaved', { name }));
      return true;
    } catch (e) {
      showToast(t('toast.saveFailed', { err: e instanceof Error ? e.message : String(e) }));
      return false;
    }
  };

  const loadLayout = (layout: WorkspaceLayoutRecord) => {
    const parsed =
      typeof layout.payloadJson === 'string' ? parseWorkspace(layout.payloadJson) : null;
    if (!parsed) {
      showToast(t('toast.invalidLayout'));
      return;
    }
    updateTab(activeTab.id, (tab) => ({
      ...tab,
      workspace: parsed,
      isNewTab: undefined,
      activeLayoutId: layout.id,
    }));
    if (!detached) {
      setActiveWorkspaceLayout(layout.id).catch((e) =>
        noteRejection('set_active_workspace_layout', e),
      );
      void reloadLayouts();
    }
    showToast(t('toast.workspaceLoaded', { name: layout.name }));
  };

  const removeLayout = async (layout: WorkspaceLayoutRecord) => {
    try {
      await deleteWorkspaceLayout(layout.id);
    } catch (e) {
      showToast(t('toast.saveFailed', { err: e instanceof Error ? e.message : String(e) }));
      return;
    }
    setTabSet((s) => ({
      ...s,
      tabs: s.tabs.map((x) =>
        x.activeLayoutId === layout.id ? { ...x, activeLayoutId: null } : x,
      ),
    }));
    void reloadLayouts();
  };

  return { saveLayout, loadLayout, removeLayout };
}
