// The Coordinates and Visibility tabs of the drawing settings dialog: each anchor's local date
// and time and its price (only the time for a vertical line, only the price for a horizontal
// one), and the timeframes the drawing shows on, listed or as ranges per unit.

import { useState } from 'react';
import { kindSpec, type VisibilityRange } from '../../chart/drawingEngine';
import { useLocale } from '../../locale/LocaleProvider';
import { DEFAULT_PINNED } from '../../workspace/tabs';
import type { EditDraft } from './DrawingSettings';
import type { DrawingObject } from './managerPort';
import { Check, NumberField, Row } from './SettingsFields';
import { RANGE_UNITS, localDateTime, parseLocalDateTime } from './settingsModel';

type TabProps = { draft: DrawingObject; edit: EditDraft };

export function CoordinatesTab({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const caps = kindSpec(draft.kind).caps;
  return (
    <div className="kx-draw-form">
      {draft.anchors.map((a, i) => (
        <fieldset key={i} data-anchor={i}>
          <legend>{t('drawDlg.anchor', { n: i + 1 })}</legend>
          {caps.timeCoordinate && (
            <TimeField
              value={a.utcMs}
              label={t('drawDlg.time')}
              onChange={(ms) => edit((d) => void (d.anchors[i].utcMs = ms))}
            />
          )}
          {caps.priceCoordinate && (
            <NumberField
              label={t('drawDlg.price')}
              field={`price.${i}`}
              value={a.price}
              onChange={(p) =>
                edit((d) => {
                  d.anchors[i].price = p;
                  // A typed price is no longer the back-adjusted one the anchor carried.
                  delete d.anchors[i].hfqPrice;
                })
              }
            />
          )}
        </fieldset>
      ))}
    </div>
  );
}

function TimeField({
  value,
  label,
  onChange,
}: {
  value: number;
  label: string;
  onChange: (ms: number) => void;
}) {
  const [text, setText] = useState(() => localDateTime(value));
  return (
    <Row label={label}>
      <input
        type="datetime-local"
        step={1}
        data-field="time"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          const ms = parseLocalDateTime(e.target.value);
          if (ms !== null) onChange(ms);
        }}
      />
    </Row>
  );
}

/** The timeframes offered as check boxes: the pinned defaults and the drawing's own. */
const offered = (d: DrawingObject) => [...new Set([...DEFAULT_PINNED, ...d.visibleTimeframes])];

export function VisibilityTab({ draft, edit }: TabProps) {
  const { t } = useLocale();
  const ranges = draft.style.visibility ?? [];
  const all = draft.visibleTimeframes.length === 0 && ranges.length === 0;
  const setRanges = (next: VisibilityRange[]) =>
    edit((d) => {
      if (next.length === 0) delete d.style.visibility;
      else d.style.visibility = next;
    });
  return (
    <div className="kx-draw-form">
      <Check
        label={t('draw.modalAllTf')}
        field="allTimeframes"
        checked={all}
        onChange={(on) =>
          edit((d) => {
            d.visibleTimeframes = on ? [] : [...DEFAULT_PINNED];
            if (on) delete d.style.visibility;
          })
        }
      />
      <fieldset disabled={all}>
        <legend>{t('draw.modalSecVisTf')}</legend>
        <div className="kx-draw-tfs">
          {offered(draft).map((tf) => (
            <Check
              key={tf}
              label={tf}
              field={`tf.${tf}`}
              checked={draft.visibleTimeframes.includes(tf)}
              onChange={(on) =>
                edit((d) => {
                  d.visibleTimeframes = on
                    ? [...d.visibleTimeframes, tf]
                    : d.visibleTimeframes.filter((x) => x !== tf);
                })
              }
            />
          ))}
        </div>
        {RANGE_UNITS.map(({ unit, key, max }) => {
          const r = ranges.find((x) => x.unit === unit);
          const others = ranges.filter((x) => x.unit !== unit);
          return (
            <div key={unit} className="kx-draw-range" data-unit={unit}>
              <Check
                label={t(key)}
                field={`range.${unit}`}
                checked={!!r}
                onChange={(on) => setRanges(on ? [...others, { unit, min: 1, max }] : others)}
              />
              {r && (
                <>
                  <NumberField
                    label={t('drawDlg.rangeFrom')}
                    field={`range.${unit}.min`}
                    min={1}
                    max={r.max}
                    step={1}
                    value={r.min}
                    onChange={(v) => setRanges([...others, { ...r, min: Math.round(v) }])}
                  />
                  <NumberField
                    label={t('drawDlg.rangeTo')}
                    field={`range.${unit}.max`}
                    min={r.min}
                    step={1}
                    value={r.max}
                    onChange={(v) => setRanges([...others, { ...r, max: Math.round(v) }])}
                  />
                </>
              )}
            </div>
          );
        })}
      </fieldset>
    </div>
  );
}
