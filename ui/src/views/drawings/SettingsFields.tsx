// Small labelled fields of the drawing settings dialog: a number, a colour, a check box and a
// choice. Each reports a finished value; a number field that does not hold a number keeps the
// last good value.

import { useEffect, useState, type ReactNode } from 'react';
import { hexOf, parseColor } from './styleRules';
import { parseNumber } from './settingsModel';

export function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="kx-draw-field">
      <span className="kx-draw-field-label">{label}</span>
      {children}
    </label>
  );
}

export function NumberField({
  label,
  value,
  onChange,
  min,
  max,
  step,
  field,
}: {
  label: string;
  value: number | undefined;
  onChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  field?: string;
}) {
  const [text, setText] = useState(value === undefined ? '' : String(value));
  useEffect(() => {
    setText((t) => (parseNumber(t) === value ? t : value === undefined ? '' : String(value)));
  }, [value]);
  return (
    <Row label={label}>
      <input
        type="number"
        data-field={field}
        value={text}
        min={min}
        max={max}
        step={step ?? 'any'}
        onChange={(e) => {
          setText(e.target.value);
          const n = parseNumber(e.target.value);
          if (n !== null && (min === undefined || n >= min) && (max === undefined || n <= max))
            onChange(n);
        }}
      />
    </Row>
  );
}

export function ColorField({
  label,
  value,
  onChange,
  field,
}: {
  label: string;
  value: string | undefined;
  onChange: (hex: string) => void;
  field?: string;
}) {
  const c = parseColor(value);
  return (
    <Row label={label}>
      <input
        type="color"
        className="kx-draw-color"
        data-field={field}
        value={c ? hexOf(c) : '#000000'}
        onChange={(e) => onChange(e.target.value)}
      />
    </Row>
  );
}

export function Check({
  label,
  checked,
  onChange,
  field,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  field?: string;
}) {
  return (
    <label className="kx-check kx-draw-check">
      <input
        type="checkbox"
        data-field={field}
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      {label}
    </label>
  );
}

export function Choice<T extends string>({
  label,
  value,
  options,
  onChange,
  field,
}: {
  label: string;
  value: T;
  options: readonly { value: T; label: string }[];
  onChange: (v: T) => void;
  field?: string;
}) {
  return (
    <Row label={label}>
      <select data-field={field} value={value} onChange={(e) => onChange(e.target.value as T)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Row>
  );
}
