// The editor's small controls: a number field that keeps what the user types and reports the
// number it reads (NaN for an empty or unreadable text), and a labelled select.

import { memo, useState, type ReactNode } from 'react';
import { parseField } from '../../plans/numbers';

/**
 * A number field. Memoised: a field whose value and callbacks stay the same is left alone when
 * the form around it renders again.
 */
export const NumberField = memo(function NumberField({
  value,
  onChange,
  label,
  step,
  min,
  name,
  className,
}: {
  value: number | null | undefined;
  onChange: (v: number) => void;
  label: string;
  step?: number;
  min?: number;
  name?: string;
  className?: string;
}) {
  const shown =
    value === null || value === undefined || !Number.isFinite(value) ? '' : String(value);
  const [text, setText] = useState(shown);
  const [taken, setTaken] = useState(shown);
  // A change from outside (a template, a tier's default) replaces the text; one that reads as
  // what is typed keeps it ("1." stays while typing "1.5"). Settled here while rendering, so a
  // keystroke renders the field once, not again from an effect after the commit.
  if (taken !== shown) {
    setTaken(shown);
    const typed = parseField(text);
    if (!((typed === null && shown === '') || typed === value)) setText(shown);
  }
  return (
    <input
      className={className ?? 'kx-input kx-num'}
      type="text"
      inputMode="decimal"
      aria-label={label}
      title={label}
      name={name}
      data-field={name}
      value={text}
      data-step={step}
      data-min={min}
      onChange={(e) => {
        setText(e.target.value);
        onChange(parseField(e.target.value) ?? Number.NaN);
      }}
    />
  );
});

export function SelectField<T extends string>({
  value,
  onChange,
  label,
  options,
  name,
}: {
  value: T;
  onChange: (v: T) => void;
  label: string;
  options: ReadonlyArray<readonly [T, string]>;
  name?: string;
}) {
  return (
    <select
      className="kx-input"
      aria-label={label}
      title={label}
      data-field={name}
      value={value}
      onChange={(e) => onChange(e.target.value as T)}
    >
      {options.map(([v, text]) => (
        <option key={v} value={v}>
          {text}
        </option>
      ))}
    </select>
  );
}

export function Section({
  title,
  children,
  name,
}: {
  title: string;
  children: ReactNode;
  name?: string;
}) {
  return (
    <section className="kx-plan-section" data-section={name}>
      <h3 className="kx-plan-section-title">{title}</h3>
      {children}
    </section>
  );
}

/** A view's error line (a failed load or save), or nothing. */
export function ErrorLine({ error }: { error: string | null }) {
  return error ? (
    <p className="kx-plan-error" role="alert">
      {error}
    </p>
  ) : null;
}

/** The "×" that removes a row. */
export const RemoveButton = memo(function RemoveButton({
  label,
  onClick,
}: {
  label: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className="kx-icon-btn"
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      ×
    </button>
  );
});
