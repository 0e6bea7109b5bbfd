// The shell's indicator views: the picker of the active pane, the settings of one instance and
// the formula editor, with what they change: the pane's instances, the saved templates, the
// saved formulas (reloaded on "custom-indicators-changed") and the catalog entries of formulas.

import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type Dispatch,
  type SetStateAction,
} from 'react';
import { listen } from '../../core/bridge';
import {
  listIndicatorTemplates,
  saveIndicatorTemplate,
  deleteIndicatorTemplate,
} from '../../core/commands';
import { noteRejection } from '../../core/rejections';
import type { IndicatorMetadata, IndicatorTemplate } from '../../core/types';
import {
  deleteCustomIndicator,
  listCustomIndicators,
  saveCustomIndicator,
} from '../../core/userCommands';
import { useLocale } from '../../locale/LocaleProvider';
import type { TabSet } from '../../workspace/tabs';
import {
  copyIndicators,
  type IndicatorInstance,
  type PaneConfig,
  type WorkspaceState,
} from '../../workspace/workspace';
import { CUSTOM_INDICATORS_CHANGED_EVENT } from '../shell/windowFeeds';
import { later } from '../common/later';
import type { FormulaDraft } from './FormulaEditor';
import { readCustomRecords, type CustomIndicatorRecord } from './formulas';
import type { PickerActions } from './IndicatorPicker';
import { applyTemplate, newInstance, refreshInstance } from './instances';

// The picker, the settings and the editor open on the user's demand: they come in the chunk
// of later views.
const IndicatorPicker = later('IndicatorPicker');
const IndicatorSettings = later('IndicatorSettings');
const FormulaEditor = later('FormulaEditor');

/** Every pane of every tab with `fn` applied to its instances (the same set when none changed). */
export function mapAllIndicators(
  set: TabSet,
  fn: (list: IndicatorInstance[]) => IndicatorInstance[],
): TabSet {
  let any = false;
  const tabs = set.tabs.map((tab) => {
    let changed = false;
    const panes: WorkspaceState['panes'] = {};
    for (const [id, p] of Object.entries(tab.workspace.panes)) {
      const next = fn(p.indicators);
      changed ||= next !== p.indicators;
      panes[id] = next === p.indicators ? p : { ...p, indicators: next };
    }
    if (!changed) return tab;
    any = true;
    return { ...tab, workspace: { ...tab.workspace, panes } };
  });
  return any ? { ...set, tabs } : set;
}

/** Instances of a formula's kind brought to its catalog entry; the same list when unchanged. */
export function refreshFormulaInstances(
  list: IndicatorInstance[],
  meta: IndicatorMetadata,
): IndicatorInstance[] {
  let changed = false;
  const next = list.map((i) => {
    if (i.kind !== meta.kind) return i;
    const r = refreshInstance(i, meta);
    if (JSON.stringify(r) === JSON.stringify(i)) return i;
    changed = true;
    return r;
  });
  return changed ? next : list;
}

interface Args {
  catalog: readonly IndicatorMetadata[];
  /** The active pane of the active tab. */
  pane: PaneConfig;
  ws: WorkspaceState;
  setTabSet: Dispatch<SetStateAction<TabSet>>;
  /** Replaces the instances of a pane of the active tab. */
  setIndicators: (paneId: string, fn: (list: IndicatorInstance[]) => IndicatorInstance[]) => void;
  putCatalogEntry: (meta: IndicatorMetadata) => void;
  dropCatalogEntry: (kind: string) => void;
  toast: (text: string) => void;
  openDataSources: (market: string) => void;
}

type Editing = { draft: FormulaDraft | null; paneId: string };

export function useIndicatorViews(a: Args) {
  const { t } = useLocale();
  const [pickerOpen, setPickerOpen] = useState(false);
  const [settings, setSettings] = useState<{ paneId: string; instanceId: string } | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [formulas, setFormulas] = useState<CustomIndicatorRecord[]>([]);
  const [templates, setTemplates] = useState<IndicatorTemplate[]>([]);
  const ref = useRef(a);
  ref.current = a;

  // The saved formulas, again on every change of them in any window.
  const reloadFormulas = useCallback(() => {
    listCustomIndicators().then(
      (list) => setFormulas(readCustomRecords(list)),
      (e) => noteRejection('list_custom_indicators', e),
    );
  }, []);
  useEffect(() => {
    let alive = true;
    let off: (() => void) | null = null;
    reloadFormulas();
    listen(CUSTOM_INDICATORS_CHANGED_EVENT, reloadFormulas)
      .then((u) => (alive ? (off = u) : u()))
      .catch(() => {});
    return () => {
      alive = false;
      off?.();
    };
  }, [reloadFormulas]);

  // A formula's changed catalog entry reaches its instances in every tab.
  useEffect(() => {
    const custom = a.catalog.filter((m) => m.kind.startsWith('CUSTOM:'));
    if (custom.length === 0) return;
    a.setTabSet((set) =>
      mapAllIndicators(set, (list) =>
        custom.reduce((l, meta) => refreshFormulaInstances(l, meta), list),
      ),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [a.catalog]);

  const reloadTemplates = useCallback(() => {
    listIndicatorTemplates().then(setTemplates, (e) =>
      noteRejection('list_indicator_templates', e),
    );
  }, []);

  const openPicker = useCallback(() => {
    setPickerOpen((open) => {
      if (!open) reloadTemplates();
      return !open;
    });
  }, [reloadTemplates]);

  const openSettings = useCallback((paneId: string, instanceId: string) => {
    setSettings({ paneId, instanceId });
  }, []);

  /** Closes every indicator view (a change of tab). */
  const closeAll = useCallback(() => {
    setPickerOpen(false);
    setSettings(null);
  }, []);

  const change = (paneId: string, instanceId: string, c: Partial<IndicatorInstance> | null) =>
    ref.current.setIndicators(paneId, (list) =>
      c === null
        ? list.filter((i) => i.instanceId !== instanceId)
        : list.map((i) => (i.instanceId === instanceId ? { ...i, ...c } : i)),
    );

  const saveFormula = async (record: CustomIndicatorRecord, apply: boolean, paneId: string) => {
    const reply = (await saveCustomIndicator(record)) as {
      record?: unknown;
      metadata?: IndicatorMetadata;
    };
    const saved = readCustomRecords([reply?.record])[0];
    const meta = reply?.metadata;
    if (meta && typeof meta.kind === 'string') {
      ref.current.putCatalogEntry(meta);
      ref.current.setTabSet((set) =>
        mapAllIndicators(set, (list) => refreshFormulaInstances(list, meta)),
      );
      if (apply)
        ref.current.setIndicators(paneId, (list) =>
          list.some((i) => i.kind === meta.kind)
            ? list
            : [...list, newInstance(meta, list, ref.current.ws.panes[paneId]?.symbolId ?? '')],
        );
    }
    reloadFormulas();
    ref.current.toast(t('indx.savedFormula', { name: saved?.name ?? record.name }));
    setEditing(null);
  };

  const deleteFormula = (f: CustomIndicatorRecord) => {
    const kind = `CUSTOM:${f.id}`;
    deleteCustomIndicator(f.id).then(
      () => {
        ref.current.setTabSet((set) =>
          mapAllIndicators(set, (list) =>
            list.some((i) => i.kind === kind) ? list.filter((i) => i.kind !== kind) : list,
          ),
        );
        ref.current.dropCatalogEntry(kind);
        setFormulas((list) => list.filter((x) => x.id !== f.id));
        ref.current.toast(t('indx.deletedFormula'));
      },
      (e) =>
        ref.current.toast(
          t('indx.deleteFailed', { err: e instanceof Error ? e.message : String(e) }),
        ),
    );
  };

  const pane = a.pane;
  const act: PickerActions = {
    add: (meta) =>
      ref.current.setIndicators(pane.paneId, (list) => [
        ...list,
        newInstance(meta, list, pane.symbolId),
      ]),
    change: (id, c) => change(pane.paneId, id, c),
    edit: (id) => setSettings({ paneId: pane.paneId, instanceId: id }),
    newFormula: () => setEditing({ draft: null, paneId: pane.paneId }),
    editFormula: (f) => setEditing({ draft: { ...f }, paneId: pane.paneId }),
    duplicateFormula: (f) =>
      setEditing({
        draft: { ...f, id: '', name: t('indx.copySuffix', { name: f.name }).slice(0, 48) },
        paneId: pane.paneId,
      }),
    deleteFormula,
    saveTemplate: async (name) => {
      try {
        await saveIndicatorTemplate(
          `tpl-${Date.now().toString(36)}`,
          name,
          copyIndicators(ref.current.pane.indicators),
        );
        reloadTemplates();
        return true;
      } catch (e) {
        ref.current.toast(t('indx.tplFailed', { err: e instanceof Error ? e.message : String(e) }));
        return false;
      }
    },
    deleteTemplate: (id) => {
      setTemplates((list) => list.filter((x) => x.id !== id));
      deleteIndicatorTemplate(id).then(reloadTemplates, (e) => {
        noteRejection('delete_indicator_template', e);
        reloadTemplates();
      });
    },
    applyTemplate: (items) => ref.current.setIndicators(pane.paneId, () => applyTemplate(items)),
    configureBridge: () => {
      setPickerOpen(false);
      ref.current.openDataSources('BRIDGE');
    },
    close: () => setPickerOpen(false),
  };

  const target = settings ? a.ws.panes[settings.paneId] : null;
  const instance = target?.indicators.find((i) => i.instanceId === settings?.instanceId);
  const meta = instance && a.catalog.find((m) => m.kind === instance.kind);
  const formulaOf = (kind: string) =>
    kind.startsWith('CUSTOM:') ? formulas.find((f) => `CUSTOM:${f.id}` === kind) : undefined;
  const editingPane = editing ? a.ws.panes[editing.paneId] : null;

  const overlays = (
    <>
      {pickerOpen && (
        <IndicatorPicker
          pane={pane}
          catalog={a.catalog}
          formulas={formulas}
          templates={templates}
          act={act}
        />
      )}
      {settings && instance && meta && (
        <IndicatorSettings
          instance={instance}
          meta={meta}
          onChange={(c) => change(settings.paneId, instance.instanceId, c)}
          onRemove={() => {
            change(settings.paneId, instance.instanceId, null);
            setSettings(null);
          }}
          onEditFormula={
            formulaOf(instance.kind)
              ? () => {
                  const f = formulaOf(instance.kind)!;
                  setSettings(null);
                  setEditing({ draft: { ...f }, paneId: settings.paneId });
                }
              : null
          }
          onClose={() => setSettings(null)}
        />
      )}
      {editing && (
        <FormulaEditor
          initial={editing.draft}
          paneShowsFormula={
            !!editing.draft?.id &&
            !!editingPane?.indicators.some((i) => i.kind === `CUSTOM:${editing.draft?.id}`)
          }
          save={(record, apply) => saveFormula(record, apply, editing.paneId)}
          onClose={() => setEditing(null)}
        />
      )}
    </>
  );

  return { openPicker, openSettings, closeAll, overlays, pickerOpen };
}
