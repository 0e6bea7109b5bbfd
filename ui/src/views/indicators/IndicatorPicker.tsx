// The indicator picker of the active pane: the built-ins by placement with their active
// instances, the saved formulas, the local bridge's pointer, and the combination templates.

import { useMemo, useState } from 'react';
import type { IndicatorMetadata, IndicatorTemplate } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import type { IndicatorInstance, PaneConfig } from '../../workspace/workspace';
import { Modal } from '../common/Modal';
import type { CustomIndicatorRecord } from './formulas';
import { PRESET_TEMPLATES } from './instances';
import { indicatorTitle } from './titles';

export interface PickerActions {
  add: (meta: IndicatorMetadata) => void;
  change: (instanceId: string, change: Partial<IndicatorInstance> | null) => void;
  edit: (instanceId: string) => void;
  newFormula: () => void;
  editFormula: (record: CustomIndicatorRecord) => void;
  duplicateFormula: (record: CustomIndicatorRecord) => void;
  deleteFormula: (record: CustomIndicatorRecord) => void;
  saveTemplate: (name: string) => Promise<boolean>;
  deleteTemplate: (id: string) => void;
  applyTemplate: (items: IndicatorInstance[]) => void;
  configureBridge: () => void;
  close: () => void;
}

const matches = (m: IndicatorMetadata, q: string) =>
  !q ||
  [m.name, m.shortName, m.kind].some((s) => (s ?? '').toLowerCase().includes(q.toLowerCase()));

export function IndicatorPicker({
  pane,
  catalog,
  formulas,
  templates,
  act,
}: {
  pane: PaneConfig;
  catalog: readonly IndicatorMetadata[];
  formulas: readonly CustomIndicatorRecord[];
  templates: readonly IndicatorTemplate[];
  act: PickerActions;
}) {
  const { t } = useLocale();
  const [tab, setTab] = useState<'builtins' | 'templates'>('builtins');
  const [query, setQuery] = useState('');
  const builtins = useMemo(() => catalog.filter((m) => !m.kind.startsWith('CUSTOM:')), [catalog]);
  const shown = builtins.filter((m) => matches(m, query.trim()));
  const main = shown.filter((m) => m.placement === 'MAIN');
  const sub = shown.filter((m) => m.placement !== 'MAIN');
  const customShown = formulas.filter((f) => {
    const q = query.trim().toLowerCase();
    return !q || [f.name, f.shortName, f.id].some((s) => s.toLowerCase().includes(q));
  });
  const presetCount = PRESET_TEMPLATES.length + templates.length;

  const row = (m: IndicatorMetadata) => {
    const active = pane.indicators.filter((i) => i.kind === m.kind);
    return (
      <li key={m.kind} className="kx-ind-row" data-kind={m.kind}>
        <div className="kx-ind-row-head">
          <span className="kx-ind-name">{m.name}</span>
          <span className="kx-muted">{m.shortName}</span>
          {active.length > 0 && (
            <span className="kx-tag">{t('ind.activeCount', { n: active.length })}</span>
          )}
          <span className="kx-spacer" />
          <button type="button" className="kx-btn kx-btn-small" onClick={() => act.add(m)}>
            {t('ind.add')}
          </button>
        </div>
        {active.map((inst) => activeRow(inst, m))}
      </li>
    );
  };

  const activeRow = (inst: IndicatorInstance, m: IndicatorMetadata) => (
    <div key={inst.instanceId} className="kx-ind-active" data-instance={inst.instanceId}>
      <span className={inst.visible ? '' : 'kx-muted'}>
        {indicatorTitle(inst.kind, inst.params, m)}
      </span>
      <span className="kx-tag">{t(m.placement === 'MAIN' ? 'indx.tagMain' : 'indx.tagSub')}</span>
      {inst.scaleBinding === 'OWN_SCALE' && <span className="kx-tag">{t('pane.tagOwn')}</span>}
      {inst.scaleBinding === 'NO_SCALE' && <span className="kx-tag">{t('pane.tagNoScale')}</span>}
      <span className="kx-spacer" />
      <button
        type="button"
        className="kx-btn kx-btn-small"
        onClick={() => act.edit(inst.instanceId)}
      >
        {t('indx.edit')}
      </button>
      <button
        type="button"
        className="kx-btn kx-btn-small"
        onClick={() => act.change(inst.instanceId, { visible: !inst.visible })}
      >
        {t(inst.visible ? 'indx.hide' : 'indx.show')}
      </button>
      <button
        type="button"
        className="kx-icon-btn"
        title={t('indx.removeActive')}
        aria-label={t('indx.removeActive')}
        onClick={() => act.change(inst.instanceId, null)}
      >
        ×
      </button>
    </div>
  );

  return (
    <Modal label={t('ind.title')} className="kx-ind-picker" onClose={act.close}>
      <h2 className="kx-dialog-title">{t('ind.title')}</h2>
      <div className="kx-segmented" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'builtins'}
          className={tab === 'builtins' ? 'kx-btn active' : 'kx-btn'}
          onClick={() => setTab('builtins')}
        >
          {t('ind.tabBuiltIn', { n: builtins.length })}
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'templates'}
          className={tab === 'templates' ? 'kx-btn active' : 'kx-btn'}
          onClick={() => setTab('templates')}
        >
          {t('ind.tabTemplates', { n: presetCount })}
        </button>
      </div>
      {tab === 'builtins' ? (
        <div className="kx-ind-body">
          <input
            className="kx-input"
            value={query}
            placeholder={t('ind.searchPlaceholder')}
            aria-label={t('ind.searchPlaceholder')}
            onChange={(e) => setQuery(e.target.value)}
          />
          {main.length + sub.length + customShown.length === 0 && (
            <div className="kx-empty">{t('ind.empty')}</div>
          )}
          {main.length > 0 && (
            <section>
              <h3 className="kx-ind-sec">{t('ind.secOverlay', { n: main.length })}</h3>
              <ul className="kx-ind-list">{main.map(row)}</ul>
            </section>
          )}
          {sub.length > 0 && (
            <section>
              <h3 className="kx-ind-sec">{t('ind.secOscillator', { n: sub.length })}</h3>
              <ul className="kx-ind-list">{sub.map(row)}</ul>
            </section>
          )}
          <section data-section="custom">
            <h3 className="kx-ind-sec">
              {t('indx.secCustom', { n: formulas.length })}
              <span className="kx-spacer" />
              <button type="button" className="kx-btn kx-btn-small" onClick={act.newFormula}>
                {t('indx.newFormula')}
              </button>
            </h3>
            <ul className="kx-ind-list">
              {customShown.map((f) => {
                const meta = catalog.find((m) => m.kind === `CUSTOM:${f.id}`);
                const active = pane.indicators.filter((i) => i.kind === `CUSTOM:${f.id}`);
                return (
                  <li key={f.id} className="kx-ind-row" data-formula={f.id}>
                    <div className="kx-ind-row-head">
                      <span className="kx-ind-name">{f.name}</span>
                      <span className="kx-muted">{f.shortName}</span>
                      {active.length > 0 && (
                        <span className="kx-tag">{t('ind.activeCount', { n: active.length })}</span>
                      )}
                      <span className="kx-spacer" />
                      {meta && (
                        <button
                          type="button"
                          className="kx-btn kx-btn-small"
                          onClick={() => act.add(meta)}
                        >
                          {t('ind.add')}
                        </button>
                      )}
                      <button
                        type="button"
                        className="kx-btn kx-btn-small"
                        onClick={() => act.editFormula(f)}
                      >
                        {t('indx.edit')}
                      </button>
                      <button
                        type="button"
                        className="kx-icon-btn"
                        title={t('indx.duplicate')}
                        aria-label={t('indx.duplicate')}
                        onClick={() => act.duplicateFormula(f)}
                      >
                        ⧉
                      </button>
                      <button
                        type="button"
                        className="kx-icon-btn"
                        title={t('indx.deleteFormula')}
                        aria-label={t('indx.deleteFormula')}
                        onClick={() => act.deleteFormula(f)}
                      >
                        ×
                      </button>
                    </div>
                    {meta && active.map((inst) => activeRow(inst, meta))}
                  </li>
                );
              })}
            </ul>
            <div className="kx-ind-bridge">
              <b>{t('indx.bridgeTitle')}</b>
              <span className="kx-muted">{t('indx.bridgeHint')}</span>
              <button type="button" className="kx-btn kx-btn-link" onClick={act.configureBridge}>
                {t('indx.bridgeConfigure')}
              </button>
            </div>
          </section>
        </div>
      ) : (
        <TemplatesTab pane={pane} templates={templates} act={act} />
      )}
    </Modal>
  );
}

function TemplatesTab({
  pane,
  templates,
  act,
}: {
  pane: PaneConfig;
  templates: readonly IndicatorTemplate[];
  act: PickerActions;
}) {
  const { t } = useLocale();
  const [name, setName] = useState('');
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (!name.trim() || saving) return;
    setSaving(true);
    const ok = await act.saveTemplate(name.trim());
    setSaving(false);
    if (ok) setName('');
  };
  const card = (id: string, title: string, items: IndicatorInstance[], preset: boolean) => (
    <li key={id} className="kx-ind-tpl" data-template={id}>
      <button type="button" className="kx-ind-tpl-apply" onClick={() => act.applyTemplate(items)}>
        <span className="kx-ind-name">{title}</span>
        {preset && <span className="kx-tag">{t('ind.presetTag')}</span>}
        <span className="kx-muted">{t('ind.indCount', { n: items.length })}</span>
      </button>
      {!preset && (
        <button
          type="button"
          className="kx-icon-btn"
          title={t('ind.deleteTpl')}
          aria-label={t('ind.deleteTpl')}
          onClick={() => act.deleteTemplate(id)}
        >
          ×
        </button>
      )}
    </li>
  );
  return (
    <div className="kx-ind-body">
      <form
        className="kx-ind-save"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <input
          className="kx-input"
          value={name}
          placeholder={t('ind.saveTplPlaceholder')}
          aria-label={t('ind.saveTplPlaceholder')}
          onChange={(e) => setName(e.target.value)}
        />
        <button
          type="submit"
          className="kx-btn kx-primary"
          disabled={!name.trim() || saving || pane.indicators.length === 0}
        >
          {saving ? t('ind.saving') : t('ind.saveTpl')}
        </button>
      </form>
      <h3 className="kx-ind-sec">{t('ind.secSavedTpl')}</h3>
      {templates.length === 0 ? (
        <div className="kx-empty">{t('indx.noSavedTpl')}</div>
      ) : (
        <ul className="kx-ind-list">{templates.map((x) => card(x.id, x.name, x.items, false))}</ul>
      )}
      <h3 className="kx-ind-sec">{t('ind.secPresetTpl')}</h3>
      <ul className="kx-ind-list">
        {PRESET_TEMPLATES.map((x) => card(x.id, x.name, x.items, true))}
      </ul>
    </div>
  );
}
