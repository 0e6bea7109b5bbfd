// The custom formula editor: name, short name, placement, notes and the source with a line
// gutter, checked by the core 120 ms after each change (only the newest answer counts), with
// the quick reference, the presets and saving (⌘S / ⌘Enter saves and applies).

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { validateCustomIndicator } from '../../core/userCommands';
import { colorOr } from '../../chart/colorText';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { keyLabel } from '../shell/keys';
import {
  failedValidation,
  readValidation,
  recordToSave,
  type CustomIndicatorRecord,
  type FormulaValidation,
} from './formulas';
import {
  FORMULA_PRESETS,
  insertSnippet,
  presetDraft,
  QUICK_REFERENCE,
  TAB_TEXT,
} from './quickReference';

export const VALIDATE_AFTER_MS = 120;

export interface FormulaDraft {
  id: string;
  name: string;
  shortName: string;
  placement: 'MAIN' | 'SUB_PANE';
  source: string;
  description: string;
}

export function FormulaEditor({
  initial,
  paneShowsFormula,
  save,
  onClose,
}: {
  /** The record to edit (an empty id for a new one); null opens the first preset. */
  initial: FormulaDraft | null;
  /** The target pane already shows this formula ("Save & Update Chart"). */
  paneShowsFormula: boolean;
  /** Saves; `apply` also shows it on the pane. Rejects with the core's refusal. */
  save: (record: CustomIndicatorRecord, apply: boolean) => Promise<void>;
  onClose: () => void;
}) {
  const { t, locale } = useLocale();
  const [draft, setDraft] = useState<FormulaDraft>(
    () => initial ?? { id: '', ...presetDraft(FORMULA_PRESETS[0], locale) },
  );
  const [result, setResult] = useState<FormulaValidation | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [showRef, setShowRef] = useState(true);
  const sourceRef = useRef<HTMLTextAreaElement>(null);
  const gutterRef = useRef<HTMLDivElement>(null);
  const issued = useRef(0);
  // Whether the source has had a cursor: until then a snippet goes on a new line at the end.
  const placed = useRef(false);
  // Where the cursor goes once an inserted text is in the field (before the page paints).
  const cursorAfter = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = sourceRef.current;
    const at = cursorAfter.current;
    cursorAfter.current = null;
    if (el === null || at === null) return;
    el.focus();
    el.setSelectionRange(at, at);
  }, [draft.source]);

  // Validation of the newest source only; a call that fails is an error at 1:1.
  useEffect(() => {
    const seq = ++issued.current;
    setResult(null);
    const timer = setTimeout(() => {
      validateCustomIndicator(draft.source).then(
        (r) => seq === issued.current && setResult(readValidation(r)),
        (e) => seq === issued.current && setResult(failedValidation(e)),
      );
    }, VALIDATE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [draft.source]);

  const set = (change: Partial<FormulaDraft>) => {
    setDraft((d) => ({ ...d, ...change }));
    setRefusal(null);
  };
  const valid = result?.valid === true;
  const canSave = valid && draft.name.trim() !== '' && !saving;
  const errorLine = result && !result.valid ? (result.error?.line ?? 1) : null;
  const lines = draft.source.split('\n').length;
  const gutter = Math.max(12, lines + 1);

  const submit = async (apply: boolean) => {
    if (saving) return;
    if (!draft.name.trim()) return setRefusal(t('formula.needName'));
    if (!draft.source.trim()) return setRefusal(t('formula.needSource'));
    if (!valid) return;
    setSaving(true);
    try {
      await save(recordToSave(draft), apply);
    } catch (e) {
      setRefusal(e instanceof Error ? e.message : String(e));
      setSaving(false);
    }
  };
  const submitRef = useRef(submit);
  submitRef.current = submit;

  const insert = (snippet: string) => {
    const el = sourceRef.current;
    const sel = el && placed.current ? { start: el.selectionStart, end: el.selectionEnd } : null;
    const next = insertSnippet(draft.source, snippet, sel);
    cursorAfter.current = next.cursor;
    set({ source: next.text });
  };

  const status = !result
    ? t('formula.validating')
    : result.valid
      ? t('formula.valid', {
          params: result.params.length,
          outputs: result.outputs.length,
          warmup: result.recommendedWarmup,
        })
      : t('formula.error', {
          line: result.error?.line ?? 1,
          col: result.error?.column ?? 1,
          message: result.error?.message ?? '',
        });

  return (
    <Modal
      label={t(draft.id ? 'formula.titleEdit' : 'formula.titleNew')}
      className="kx-formula-editor"
      onClose={onClose}
    >
      <div
        className="kx-formula-keys"
        onKeyDown={(e) => {
          const cmd = e.metaKey || e.ctrlKey;
          if (cmd && (e.key.toLowerCase() === 's' || e.key === 'Enter')) {
            e.preventDefault();
            e.stopPropagation();
            if (canSave) void submitRef.current(true);
          }
        }}
      >
        <h2 className="kx-dialog-title">
          {t(draft.id ? 'formula.titleEdit' : 'formula.titleNew')}
        </h2>
        <div className="kx-formula-fields">
          <label className="kx-field">
            {t('formula.name')}
            <input
              className="kx-input"
              maxLength={48}
              value={draft.name}
              onChange={(e) => set({ name: e.target.value })}
            />
          </label>
          <label className="kx-field">
            {t('formula.shortName')}
            <input
              className="kx-input"
              maxLength={18}
              value={draft.shortName}
              onChange={(e) => set({ shortName: e.target.value })}
            />
          </label>
          <label className="kx-field">
            {t('formula.placement')}
            <select
              className="kx-input"
              value={draft.placement}
              onChange={(e) =>
                set({ placement: e.target.value === 'SUB_PANE' ? 'SUB_PANE' : 'MAIN' })
              }
            >
              <option value="MAIN">{t('formula.placeMain')}</option>
              <option value="SUB_PANE">{t('formula.placeSub')}</option>
            </select>
          </label>
          <label className="kx-field kx-formula-notes">
            {t('formula.notes')}
            <input
              className="kx-input"
              maxLength={120}
              value={draft.description}
              onChange={(e) => set({ description: e.target.value })}
            />
          </label>
        </div>
        <div className="kx-formula-presets">
          <span className="kx-muted">{t('formula.presets')}</span>
          {FORMULA_PRESETS.map((p) => (
            <button
              key={p.id}
              type="button"
              className="kx-chip"
              data-preset={p.id}
              title={p[locale].notes}
              onClick={() => {
                const d = presetDraft(p, locale);
                set(draft.id ? { placement: d.placement, source: d.source } : { ...d, id: '' });
              }}
            >
              {p[locale].name}
            </button>
          ))}
          <span className="kx-spacer" />
          <button
            type="button"
            className={showRef ? 'kx-btn kx-btn-small active' : 'kx-btn kx-btn-small'}
            aria-pressed={showRef}
            onClick={() => setShowRef(!showRef)}
          >
            {t('formula.functions')}
          </button>
        </div>
        <div className="kx-formula-work">
          <div className="kx-formula-code">
            <div className="kx-formula-gutter" ref={gutterRef} aria-hidden="true">
              {Array.from({ length: gutter }, (_, k) => (
                <div key={k} className={errorLine === k + 1 ? 'kx-formula-errline' : undefined}>
                  {k + 1}
                </div>
              ))}
            </div>
            <textarea
              ref={sourceRef}
              className="kx-formula-source"
              data-keep-tab="1"
              spellCheck={false}
              aria-label={t('formula.source')}
              aria-invalid={errorLine !== null}
              data-error-line={errorLine ?? undefined}
              rows={gutter}
              value={draft.source}
              onScroll={(e) => {
                if (gutterRef.current) gutterRef.current.scrollTop = e.currentTarget.scrollTop;
              }}
              onFocus={() => (placed.current = true)}
              onChange={(e) => set({ source: e.target.value })}
              onKeyDown={(e) => {
                if (e.key !== 'Tab' || e.nativeEvent.isComposing) return;
                e.preventDefault();
                const el = e.currentTarget;
                const next = insertSnippet(draft.source, TAB_TEXT, {
                  start: el.selectionStart,
                  end: el.selectionEnd,
                });
                cursorAfter.current = next.cursor;
                set({ source: next.text });
              }}
            />
          </div>
          {showRef && (
            <aside className="kx-formula-ref">
              <b>{t('formula.quickRef')}</b>
              <span className="kx-muted">{t('formula.quickHint')}</span>
              {QUICK_REFERENCE.map((g) => (
                <section key={g.titleKey}>
                  <h4>{t(g.titleKey)}</h4>
                  {g.items.map((it) => (
                    <button
                      key={it.label}
                      type="button"
                      className="kx-formula-ref-item"
                      title={it.tip[locale]}
                      data-snippet={it.snippet}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => insert(it.snippet)}
                    >
                      <code translate="no">{it.label}</code>
                      <span className="kx-muted">{it.tip[locale]}</span>
                    </button>
                  ))}
                </section>
              ))}
            </aside>
          )}
        </div>
        <div
          className={result && !result.valid ? 'kx-formula-status kx-error' : 'kx-formula-status'}
          role="status"
          data-state={!result ? 'pending' : result.valid ? 'valid' : 'invalid'}
        >
          {status}
        </div>
        {result?.valid && (
          <div className="kx-formula-chips">
            {result.params.map((p) => (
              <span key={`p:${p.key}`} className="kx-chip" translate="no">
                {p.label}={String(p.defaultValue)}
              </span>
            ))}
            {result.outputs.map((o) => (
              <span key={`o:${o.key}`} className="kx-chip" translate="no">
                <i
                  className="kx-swatch"
                  style={{ background: colorOr('#94a3b8', o.defaultColor) }}
                />
                {o.label} <span className="kx-muted">{o.plotType}</span>
              </span>
            ))}
            {result.bandFill && <span className="kx-chip">{t('formula.bandFill')}</span>}
            {result.referenceLines.length > 0 && (
              <span className="kx-chip">
                {t('formula.hline', {
                  values: result.referenceLines.map((r) => String(r.value)).join('/'),
                })}
              </span>
            )}
          </div>
        )}
        {refusal && (
          <p className="kx-error" role="alert">
            {refusal}
          </p>
        )}
        <div className="kx-dialog-actions">
          <span className="kx-muted kx-formula-footer">
            {t('formula.footer', { keys: `${keyLabel('⌘S')} / ${keyLabel('⌘Enter')}` })}
          </span>
          <span className="kx-spacer" />
          <button type="button" className="kx-btn" onClick={onClose}>
            {t('formula.cancel')}
          </button>
          <button
            type="button"
            className="kx-btn"
            disabled={!canSave}
            data-action="save-only"
            onClick={() => void submit(false)}
          >
            {saving ? t('formula.savingBtn') : t('formula.saveOnly')}
          </button>
          <button
            type="button"
            className="kx-btn kx-primary"
            disabled={!canSave}
            data-action="save-apply"
            onClick={() => void submit(true)}
          >
            {saving
              ? t('formula.savingBtn')
              : t(draft.id && paneShowsFormula ? 'formula.saveUpdate' : 'formula.saveAdd')}
          </button>
        </div>
      </div>
    </Modal>
  );
}
