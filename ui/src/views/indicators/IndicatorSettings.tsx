// The settings of one indicator instance: its parameters, the colour and width of each output,
// the price scale binding and name labels of main-pane indicators, and for a formula the way
// to its editor. Every change applies to the pane at once.

import type { IndicatorMetadata } from '../../core/types';
import { colorOr } from '../../chart/colorText';
import { useLocale } from '../../locale/LocaleProvider';
import type { IndicatorInstance } from '../../workspace/workspace';
import { Modal } from '../common/Modal';
import { ParamField } from './ParamFields';
import { indicatorTitle } from './titles';

export const LINE_WIDTHS = [1, 1.2, 1.3, 1.4, 1.5, 1.6, 2, 2.5] as const;

const LABELLED = new Set(['FVG', 'SMC']);

/** A colour input's value: "#rrggbb" (an rgba or short colour shows its opaque hex). */
export function hexOf(color: string): string {
  const c = color.trim();
  if (/^#[0-9a-f]{6}$/i.test(c)) return c.toLowerCase();
  if (/^#[0-9a-f]{3,4}$/i.test(c))
    return `#${[...c.slice(1, 4)].map((d) => d + d).join('')}`.toLowerCase();
  if (/^#[0-9a-f]{8}$/i.test(c)) return c.slice(0, 7).toLowerCase();
  const m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/i.exec(c);
  if (m)
    return `#${m
      .slice(1, 4)
      .map((x) => Math.min(255, Number(x)).toString(16).padStart(2, '0'))
      .join('')}`;
  return '#94a3b8';
}

export function IndicatorSettings({
  instance,
  meta,
  onChange,
  onRemove,
  onEditFormula,
  onClose,
}: {
  instance: IndicatorInstance;
  meta: IndicatorMetadata;
  onChange: (change: Partial<IndicatorInstance>) => void;
  onRemove: () => void;
  onEditFormula: (() => void) | null;
  onClose: () => void;
}) {
  const { t } = useLocale();
  const title = indicatorTitle(instance.kind, instance.params, meta);
  const onMain = meta.placement === 'MAIN';
  const labelled =
    LABELLED.has(meta.kind) || meta.outputs.some((o) => o.plotType.startsWith('MARKER'));
  const styled = meta.outputs.filter((o) => o.plotType !== 'HIDDEN');
  return (
    <Modal label={title} className="kx-ind-settings" onClose={onClose}>
      <h2 className="kx-dialog-title" translate="no">
        {title}
      </h2>
      <div className="kx-ind-body">
        {meta.params.length > 0 && (
          <section>
            <h3 className="kx-ind-sec">{t('ind.secParams')}</h3>
            {meta.params.map((p) => (
              <ParamField
                key={p.key}
                kind={meta.kind}
                schema={p}
                value={instance.params[p.key] ?? p.defaultValue}
                onChange={(v) => onChange({ params: { ...instance.params, [p.key]: v } })}
              />
            ))}
          </section>
        )}
        {styled.length > 0 && (
          <section>
            <h3 className="kx-ind-sec">{t('ind.secStyle')}</h3>
            {styled.map((o) => {
              const theme = o.plotType === 'HISTOGRAM' || o.plotType === 'VOLUME_BAR';
              const color = colorOr('#94a3b8', instance.colors?.[o.key], o.defaultColor);
              const width = instance.lineWidths?.[o.key] ?? o.lineWidth;
              return (
                <div key={o.key} className="kx-ind-style" data-output={o.key}>
                  <span translate="no">{o.label}</span>
                  <span className="kx-spacer" />
                  {theme ? (
                    <span className="kx-tag">{t('ind.themeUpDown')}</span>
                  ) : (
                    <>
                      <input
                        type="color"
                        aria-label={`${o.label} ${t('indx.color')}`}
                        value={hexOf(color)}
                        onChange={(e) =>
                          onChange({ colors: { ...instance.colors, [o.key]: e.target.value } })
                        }
                      />
                      <select
                        className="kx-input"
                        aria-label={`${o.label} ${t('indx.width')}`}
                        value={String(width)}
                        onChange={(e) =>
                          onChange({
                            lineWidths: { ...instance.lineWidths, [o.key]: Number(e.target.value) },
                          })
                        }
                      >
                        {[...new Set([...LINE_WIDTHS, width])]
                          .sort((a, b) => a - b)
                          .map((w) => (
                            <option key={w} value={String(w)}>
                              {w}
                            </option>
                          ))}
                      </select>
                    </>
                  )}
                </div>
              );
            })}
            <button
              type="button"
              className="kx-btn kx-btn-small"
              data-action="reset-defaults"
              onClick={() => {
                const params: Record<string, unknown> = {};
                for (const p of meta.params) params[p.key] = p.defaultValue;
                onChange({ params, colors: undefined, lineWidths: undefined });
              }}
            >
              {t('ind.resetDefaults')}
            </button>
          </section>
        )}
        {onMain && (
          <section role="radiogroup" aria-label={t('indx.scaleBinding')}>
            <h3 className="kx-ind-sec">{t('indx.scaleBinding')}</h3>
            {(
              [
                [undefined, 'indx.scaleShared'],
                ['NO_SCALE', 'indx.scaleNo'],
                ['OWN_SCALE', 'indx.scaleOwn'],
              ] as const
            ).map(([value, key]) => (
              <label key={key} className="kx-check">
                <input
                  type="radio"
                  name="kx-scale-binding"
                  checked={instance.scaleBinding === value}
                  onChange={() => onChange({ scaleBinding: value })}
                />
                {t(key)}
              </label>
            ))}
            <span className="kx-muted">{t('indx.scaleTip')}</span>
          </section>
        )}
        {labelled && (
          <label className="kx-check">
            <input
              type="checkbox"
              checked={instance.showLabels !== false}
              onChange={(e) => onChange({ showLabels: e.target.checked })}
            />
            {t('indx.showLabels')}
          </label>
        )}
        {onEditFormula && (
          <button type="button" className="kx-btn" onClick={onEditFormula}>
            {t('indx.editFormula')}
          </button>
        )}
      </div>
      <div className="kx-dialog-actions">
        <button type="button" className="kx-btn kx-danger" onClick={onRemove}>
          {t('ind.remove')}
        </button>
        <span className="kx-spacer" />
        <button type="button" className="kx-btn kx-primary" onClick={onClose}>
          {t('ind.done')}
        </button>
      </div>
    </Modal>
  );
}
