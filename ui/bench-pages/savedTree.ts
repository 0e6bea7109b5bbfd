// A screen of the program saved as the element tree under its root, made into React elements
// again: what the benchmark page (reactScreen.ts) draws.

import { createElement, type ReactNode } from 'react';

/** A text, or an element: its tag, its attributes as the document had them, its children. */
export type SavedNode =
  string | [tag: string, attributes: Record<string, string>, children: SavedNode[]];

// Attributes whose presence is their value: React sets them only when the prop is true.
const PRESENCE = new Set(['checked', 'disabled', 'hidden', 'multiple', 'readonly', 'selected']);
const RENAMED: Record<string, string> = {
  class: 'className',
  for: 'htmlFor',
  tabindex: 'tabIndex',
  readonly: 'readOnly',
  colspan: 'colSpan',
  rowspan: 'rowSpan',
  maxlength: 'maxLength',
  spellcheck: 'spellCheck',
  autocomplete: 'autoComplete',
  contenteditable: 'contentEditable',
  viewbox: 'viewBox',
};

/** A style attribute's declarations as React's style object (custom properties kept as named). */
export function styleObject(text: string): Record<string, string> {
  const style: Record<string, string> = {};
  for (const declaration of text.split(';')) {
    const colon = declaration.indexOf(':');
    if (colon < 0) continue;
    const name = declaration.slice(0, colon).trim();
    const value = declaration.slice(colon + 1).trim();
    if (!name) continue;
    const key = name.startsWith('--')
      ? name
      : name.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());
    style[key] = value;
  }
  return style;
}

/** The props React needs to make the element the document had. */
export function propsOf(attributes: Record<string, string>): Record<string, unknown> {
  const props: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'style') props.style = styleObject(value);
    else if (PRESENCE.has(name)) props[RENAMED[name] ?? name] = true;
    // A form control's value as its default: a value alone would ask for a change handler.
    else if (name === 'value') props.defaultValue = value;
    else props[RENAMED[name] ?? name] = value;
  }
  return props;
}

export function elementOf(node: SavedNode): ReactNode {
  if (typeof node === 'string') return node;
  const [tag, attributes, children] = node;
  return createElement(tag, propsOf(attributes), ...children.map(elementOf));
}
