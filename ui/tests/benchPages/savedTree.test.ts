// The start-up benchmark's React page draws a saved screen from its element tree: each element
// must come out as the document had it, or the page would measure a different screen.

import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { elementOf, type SavedNode } from '../../bench-pages/savedTree';

describe('a saved element tree drawn by React', () => {
  const cases: { what: string; node: SavedNode; html: string }[] = [
    {
      what: 'class, data and aria attributes, and text',
      node: ['div', { class: 'kx-pane a', 'data-state': 'ready', 'aria-label': 'Chart' }, ['AAPL']],
      html: '<div class="kx-pane a" data-state="ready" aria-label="Chart">AAPL</div>',
    },
    {
      what: 'a style with a custom property, a hyphenated property and a stray semicolon',
      node: ['span', { style: '--nuvor-w: 12px; margin-top: 2px;; color: rgb(1, 2, 3)' }, []],
      html: '<span style="--nuvor-w:12px;margin-top:2px;color:rgb(1, 2, 3)"></span>',
    },
    {
      what: 'presence attributes, a form value and renamed attributes',
      node: [
        'label',
        { for: 'q' },
        [
          [
            'input',
            { id: 'q', value: '12', disabled: '', readonly: '', tabindex: '-1', maxlength: '8' },
            [],
          ],
        ],
      ],
      // React writes an input's value last.
      html: '<label for="q"><input id="q" disabled="" readOnly="" tabindex="-1" maxLength="8" value="12"/></label>',
    },
    {
      what: 'an icon drawn in SVG, its attributes kept as written',
      node: [
        'svg',
        { viewBox: '0 0 16 16', width: '16' },
        [['path', { d: 'M0 0L16 16', 'stroke-width': '1.5', fill: 'none' }, []]],
      ],
      html: '<svg viewBox="0 0 16 16" width="16"><path d="M0 0L16 16" stroke-width="1.5" fill="none"></path></svg>',
    },
  ];
  it.each(cases)('keeps $what', ({ node, html }) => {
    expect(renderToStaticMarkup(elementOf(node))).toBe(html);
  });
});
