// The drawing settings dialog: name, lock and visibility in the header, the kind's tabs, and
// DELETE DRAWING, CLOSE and DONE. Every change is shown on the chart at once as the manager's
// settings preview; only DONE stores it, with the revision the dialog opened with, so a drawing
// changed meanwhile (here or in another window) is not overwritten. Escape and CLOSE discard
// the preview.

import { useCallback, useEffect, useRef, useState } from 'react';
import { cloneDrawing } from '../../chart/drawingEngine';
import { drawingToolName } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { Modal } from '../common/Modal';
import { focusChart, useDrawingViews } from './DrawingViews';
import type { DrawingObject, DrawingStyle } from './managerPort';
import { CoordinatesTab, VisibilityTab } from './SettingsPlace';
import { InputsTab, StyleTab } from './SettingsStyle';
import { SettingsTemplates } from './SettingsTemplates';
import { TextTab } from './SettingsText';
import { TAB_KEYS, checkSave, firstTab, tabsOf, type SettingsTab } from './settingsModel';

/** The style as an update: the draft's members, and the ones it dropped as undefined. */
function styleChange(before: DrawingStyle, after: DrawingStyle): Partial<DrawingStyle> {
  const out: Record<string, unknown> = { ...after };
  for (const k of Object.keys(before)) if (!(k in after)) out[k] = undefined;
  return out as Partial<DrawingStyle>;
}

export type EditDraft = (fn: (d: DrawingObject) => void) => void;

export function DrawingSettings({ id, onClose }: { id: string; onClose: () => void }) {
  const { t, locale } = useLocale();
  const { manager } = useDrawingViews();
  // The drawing as the dialog opened it: its revision is the one DONE saves against.
  const [opened] = useState(() => manager?.getState().drawings.find((d) => d.id === id) ?? null);
  const [draft, setDraft] = useState(() => (opened ? cloneDrawing(opened) : null));
  const [tab, setTab] = useState<SettingsTab>(() => (opened ? firstTab(opened.kind) : 'style'));
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const done = useRef(false);

  const close = useCallback(() => {
    manager?.setSettingsPreview(null);
    onClose();
  }, [manager, onClose]);

  // A dialog that goes away for any reason leaves no preview behind.
  useEffect(() => () => manager?.setSettingsPreview(null), [manager]);
  useEffect(() => {
    if (!opened) onClose();
  }, [opened, onClose]);

  // The latest draft, so that each edit starts from the one before without a state updater
  // that shows the preview (updaters may run twice).
  const latest = useRef(draft);
  latest.current = draft;
  const edit: EditDraft = useCallback(
    (fn) => {
      if (!latest.current) return;
      const next = cloneDrawing(latest.current);
      fn(next);
      latest.current = next;
      setDraft(next);
      manager?.setSettingsPreview(next);
      setError(null);
    },
    [manager],
  );

  if (!manager || !opened || !draft) return null;
  const kindName = drawingToolName(draft.kind, locale);
  const tabs = tabsOf(draft.kind);

  const save = () => {
    if (done.current) return;
    const current = manager.getState().drawings.find((d) => d.id === id) ?? null;
    const check = checkSave(draft, current, opened.revision);
    if (!check.ok) {
      setError(t(check.key));
      return;
    }
    const applied = manager.update(
      id,
      {
        name: draft.name ?? null,
        anchors: draft.anchors,
        style: styleChange(opened.style, draft.style),
        hidden: draft.hidden,
        locked: draft.locked,
        visibleTimeframes: draft.visibleTimeframes,
      },
      { expectedRevision: opened.revision, label: `Edit ${draft.kind}` },
    );
    // Refused although nothing was changed elsewhere: the manager found nothing to change.
    const after = manager.getState().drawings.find((d) => d.id === id) ?? null;
    if (!applied && after?.revision !== opened.revision) {
      setError(t('drawDlg.changed'));
      return;
    }
    done.current = true;
    close();
  };

  const remove = () => {
    if (!manager.delete(id, true)) {
      setConfirm(false);
      setError(t('toast.drawingLocked'));
      return;
    }
    close();
  };

  return (
    <Modal
      label={t('draw.modalTitle')}
      className="kx-draw-settings"
      onClose={() => (confirm ? setConfirm(false) : close())}
      returnFocus=".kx-pane.active .kx-pane-plot"
    >
      <header className="kx-draw-settings-head">
        <h2 className="kx-dialog-title">{t('draw.modalTitle')}</h2>
        <span className="kx-muted">
          {t('draw.modalSubtitle', { kind: kindName, symbol: symbolCode(draft.symbolId) })}
        </span>
        <label className="kx-draw-field kx-draw-name">
          <span className="kx-draw-field-label">{t('draw.modalName')}</span>
          <input
            type="text"
            data-field="name"
            placeholder={t('draw.modalNamePlaceholder')}
            value={draft.name ?? ''}
            maxLength={120}
            onChange={(e) => {
              const name = e.target.value;
              edit((d) => {
                if (name.trim() === '') delete d.name;
                else d.name = name;
              });
            }}
          />
        </label>
        <div className="kx-draw-flags">
          <button
            type="button"
            className={draft.locked ? 'kx-btn active' : 'kx-btn'}
            aria-pressed={draft.locked}
            data-field="locked"
            onClick={() => edit((d) => void (d.locked = !d.locked))}
          >
            {t(draft.locked ? 'draw.modalLockedProtected' : 'draw.modalUnlocked')}
          </button>
          <button
            type="button"
            className={draft.hidden ? 'kx-btn active' : 'kx-btn'}
            aria-pressed={draft.hidden}
            data-field="hidden"
            onClick={() => edit((d) => void (d.hidden = !d.hidden))}
          >
            {t(draft.hidden ? 'draw.modalHidden' : 'draw.modalVisible')}
          </button>
        </div>
      </header>
      <div className="kx-draw-tabs" role="tablist" aria-label={t('draw.modalTitle')}>
        {tabs.map((x) => (
          <button
            key={x}
            type="button"
            role="tab"
            id={`kx-draw-tab-${x}`}
            aria-selected={x === tab}
            aria-controls="kx-draw-tabpanel"
            className={x === tab ? 'kx-btn active' : 'kx-btn'}
            data-tab={x}
            onClick={() => setTab(x)}
            onKeyDown={(e) => {
              if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
              e.preventDefault();
              const at = tabs.indexOf(x);
              const next =
                tabs[(at + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
              setTab(next);
              document.getElementById(`kx-draw-tab-${next}`)?.focus();
            }}
          >
            {t(TAB_KEYS[x])}
          </button>
        ))}
      </div>
      <div
        className="kx-draw-tabpanel"
        id="kx-draw-tabpanel"
        role="tabpanel"
        aria-labelledby={`kx-draw-tab-${tab}`}
        data-tab={tab}
      >
        {tab === 'inputs' && <InputsTab draft={draft} edit={edit} />}
        {tab === 'style' && <StyleTab draft={draft} edit={edit} />}
        {tab === 'text' && <TextTab draft={draft} edit={edit} />}
        {tab === 'coordinates' && <CoordinatesTab draft={draft} edit={edit} />}
        {tab === 'visibility' && <VisibilityTab draft={draft} edit={edit} />}
      </div>
      <SettingsTemplates draft={draft} edit={edit} />
      {error && (
        <p className="kx-draw-error" role="alert">
          {error}
        </p>
      )}
      <footer className="kx-dialog-actions kx-draw-settings-foot">
        {confirm ? (
          <span
            className="kx-draw-confirm"
            role="alertdialog"
            aria-label={t('drawDlg.confirmDelete')}
          >
            {t('drawDlg.confirmDelete')}
            <button
              type="button"
              className="kx-btn kx-danger"
              data-action="confirmDelete"
              onClick={remove}
            >
              {t('draw.modalDelete')}
            </button>
            <button type="button" className="kx-btn" onClick={() => setConfirm(false)}>
              {t('drawDlg.cancel')}
            </button>
          </span>
        ) : (
          <button
            type="button"
            className="kx-btn kx-danger"
            data-action="delete"
            onClick={() => setConfirm(true)}
          >
            {t('draw.modalDelete')}
          </button>
        )}
        <span className="kx-spacer" />
        <button type="button" className="kx-btn" data-action="close" onClick={close}>
          {t('draw.modalClose')}
        </button>
        <button
          type="button"
          className="kx-btn kx-primary"
          data-action="done"
          onClick={() => {
            save();
            if (done.current) focusChart();
          }}
        >
          {t('draw.modalDone')}
        </button>
      </footer>
    </Modal>
  );
}
