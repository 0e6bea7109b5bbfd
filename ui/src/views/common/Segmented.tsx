// A row of buttons of which one is chosen: theme, language, price colours, magnet, markets.

import type { ReactNode } from 'react';

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
}

export function Segmented<T extends string>({
  options,
  value,
  onChange,
  name,
  label,
}: {
  options: ReadonlyArray<SegmentOption<T>>;
  value: T;
  onChange: (value: T) => void;
  /** The group's stable id (`data-name`), for styles and the browser tests. */
  name?: string;
  /** The group's name for assistive technology, in the interface's language. */
  label?: string;
}) {
  return (
    <div className="kx-segmented" role="group" data-name={name} aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          data-value={o.value}
          className={o.value === value ? 'kx-btn active' : 'kx-btn'}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
