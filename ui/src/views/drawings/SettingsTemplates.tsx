// The templates row of the drawing settings dialog: apply one of the kind's named templates,
// save the current look under a name, delete the chosen one, make the current look the kind's
// default for new drawings, or go back to the built-in default.

import { useCallback, useEffect, useState } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import type { EditDraft } from './DrawingSettings';
import type { DrawingObject } from './managerPort';
import {
  applyTemplate,
  deleteTemplate,
  loadTemplates,
  payloadOf,
  saveTemplate,
  type DrawingTemplate,
} from './templates';

export function SettingsTemplates({ draft, edit }: { draft: DrawingObject; edit: EditDraft }) {
  const { t } = useLocale();
  const kind = draft.kind;
  const [list, setList] = useState<DrawingTemplate[]>([]);
  const [chosen, setChosen] = useState('');
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(() => {
    loadTemplates(kind).then(setList, () => setList([]));
  }, [kind]);
  useEffect(reload, [reload]);

  const run = (task: () => Promise<unknown>) => {
    setError(null);
    task().then(reload, () => setError(t('drawDlg.templateFailed')));
  };
  const named = list.filter((x) => x.name !== '');
  const hasDefault = list.some((x) => x.name === '');

  return (
    <fieldset className="kx-draw-templates" data-section="templates">
      <legend>{t('drawDlg.templates')}</legend>
      <select
        aria-label={t('drawDlg.templates')}
        data-field="template"
        value={chosen}
        onChange={(e) => {
          const tpl = named.find((x) => x.name === e.target.value);
          setChosen(e.target.value);
          if (tpl) edit((d) => applyTemplate(d, tpl.payload));
        }}
      >
        <option value="">—</option>
        {named.map((x) => (
          <option key={x.name} value={x.name}>
            {x.name}
          </option>
        ))}
      </select>
      {chosen && (
        <button
          type="button"
          className="kx-btn"
          data-action="deleteTemplate"
          onClick={() => {
            const gone = chosen;
            setChosen('');
            run(() => deleteTemplate(kind, gone));
          }}
        >
          {t('drawDlg.deleteTemplate', { name: chosen })}
        </button>
      )}
      <input
        type="text"
        data-field="templateName"
        placeholder={t('drawDlg.templateName')}
        aria-label={t('drawDlg.templateName')}
        maxLength={60}
        value={name}
        onChange={(e) => setName(e.target.value)}
      />
      <button
        type="button"
        className="kx-btn"
        data-action="saveTemplate"
        disabled={name.trim() === ''}
        onClick={() => {
          const n = name.trim();
          setName('');
          run(() => saveTemplate(kind, n, payloadOf(draft)));
        }}
      >
        {t('drawDlg.saveTemplate')}
      </button>
      <button
        type="button"
        className="kx-btn"
        data-action="useForNew"
        onClick={() => run(() => saveTemplate(kind, '', payloadOf(draft)))}
      >
        {t('drawDlg.useForNew')}
      </button>
      {hasDefault && (
        <button
          type="button"
          className="kx-btn"
          data-action="restoreDefault"
          onClick={() => run(() => deleteTemplate(kind, ''))}
        >
          {t('drawDlg.restoreDefault')}
        </button>
      )}
      {error && (
        <small className="kx-draw-error" role="alert">
          {error}
        </small>
      )}
    </fieldset>
  );
}
