// The first-run acknowledgement, the links of the legal documents and the Markdown renderer that
// shows the documents and release notes.

import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import {
  ACKNOWLEDGEMENT_KEY,
  acknowledgementValid,
  LEGAL_VERSION,
  storeAcknowledgement,
} from '../src/legal/acknowledgement';
import { documentText } from '../src/legal/documents';
import { LEGAL_PAGES, legalLink } from '../src/legal/pages';
import { Markdown } from '../src/views/common/Markdown';
import { MemoryStorage } from './memoryStorage';

describe('the legal acknowledgement', () => {
  it.each([
    [{ version: LEGAL_VERSION, acknowledgedAt: '2026-12-04T08:00:00.000Z' }, true],
    [{ version: LEGAL_VERSION, acknowledgedAt: '2026-12-04' }, true],
    // An acknowledgement of an older version of the documents shows the notice again.
    [{ version: '2026-01-01.1', acknowledgedAt: '2026-12-04T08:00:00.000Z' }, false],
    [{ version: LEGAL_VERSION, acknowledgedAt: 'yesterday' }, false],
    [{ version: LEGAL_VERSION, acknowledgedAt: '' }, false],
    [{ version: LEGAL_VERSION, acknowledgedAt: 1733299200000 }, false],
    [{ version: LEGAL_VERSION }, false],
    [[LEGAL_VERSION, '2026-12-04T08:00:00.000Z'], false],
  ])('%j is valid: %s', (value, valid) => {
    expect(acknowledgementValid(JSON.stringify(value))).toBe(valid);
  });

  it.each([[null], ['not json'], ['null'], ['"2026-12-03.1"']])(
    'the stored text %j is no acknowledgement',
    (text) => expect(acknowledgementValid(text)).toBe(false),
  );

  it('stores only the version and the time, and reads back as valid', () => {
    const storage = new MemoryStorage();
    expect(storeAcknowledgement(new Date(Date.UTC(2026, 11, 4, 8)), storage)).toBe(true);
    const stored = storage.getItem(ACKNOWLEDGEMENT_KEY);
    expect(JSON.parse(stored!)).toEqual({
      version: LEGAL_VERSION,
      acknowledgedAt: '2026-12-04T08:00:00.000Z',
    });
    expect(acknowledgementValid(stored)).toBe(true);
  });

  it('reports a storage that refuses the write, so the view can offer the session', () => {
    const storage = new MemoryStorage();
    storage.refuseWrites = true;
    expect(storeAcknowledgement(new Date(), storage)).toBe(false);
    expect(storeAcknowledgement(new Date(), null)).toBe(false);
  });
});

describe('the legal documents', () => {
  it.each([
    ['TERMS.md', { kind: 'page', page: 'terms' }],
    ['RISK.zh-CN.md', { kind: 'page', page: 'risk' }],
    ['./PRIVACY.md', { kind: 'page', page: 'privacy' }],
    ['DATA_SOURCES.md#keys', { kind: 'page', page: 'data' }],
    ['THIRD_PARTY_NOTICES.md', { kind: 'page', page: 'thirdParty' }],
    ['LICENSE', { kind: 'page', page: 'terms' }],
    [
      'https://github.com/Ordwyn/Nuvor',
      { kind: 'external', url: 'https://github.com/Ordwyn/Nuvor' },
    ],
    ['MAILTO:owner@example.org', { kind: 'external', url: 'MAILTO:owner@example.org' }],
    ['http://example.org', { kind: 'text' }],
    ['javascript:alert(1)', { kind: 'text' }],
    ['file:///etc/passwd', { kind: 'text' }],
    ['OTHER.md', { kind: 'text' }],
    ['../TERMS.md', { kind: 'text' }],
  ])('a link to %s', (href, want) => {
    expect(legalLink(href)).toEqual(want);
  });

  it('ship every document in both languages, with the publisher filled in and links that resolve', () => {
    for (const page of LEGAL_PAGES) {
      if (page === 'overview' || page === 'thirdParty') continue;
      for (const lang of ['zh', 'en'] as const) {
        const text = documentText(page, lang)!;
        expect(text.length, `${page} ${lang}`).toBeGreaterThan(300);
        expect(text, `${page} ${lang}`).not.toMatch(/\{(publisher|contact|license)\}/);
        for (const m of text.matchAll(/\]\(([^)]+)\)/g))
          expect(legalLink(m[1]).kind, `${page} ${lang}: ${m[1]}`).not.toBe('text');
      }
    }
  });

  it('say in both languages that market keys are kept unencrypted and push credentials sealed', () => {
    expect(documentText('privacy', 'en')).toMatch(/without encryption/);
    expect(documentText('privacy', 'en')).toMatch(/stored sealed/);
    expect(documentText('privacy', 'zh')).toMatch(/未加密/);
    expect(documentText('privacy', 'zh')).toMatch(/密封/);
  });
});

describe('the Markdown renderer', () => {
  const render = (source: string, follow: (href: string) => boolean = () => true) =>
    renderToStaticMarkup(createElement(Markdown, { source, links: { follow, open: () => {} } }));

  it.each([
    // Raw HTML stays text, block or inline.
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['a <b onclick="x()">bold</b> word', 'a &lt;b onclick=&quot;x()&quot;&gt;bold&lt;/b&gt; word'],
    // An image is its alt text, never an image element.
    ['![the chart](https://evil.example/x.png)', '<p>the chart</p>'],
    [
      '# Title\n\n- **one**\n- `two`',
      '<h1>Title</h1><ul><li><strong>one</strong></li><li><code>two</code></li></ul>',
    ],
    ['```\n<b>x</b>\n```', '<pre><code>&lt;b&gt;x&lt;/b&gt;\n</code></pre>'],
  ])('renders %j', (source, html) => {
    const out = render(source);
    expect(out).toContain(html);
    expect(out).not.toMatch(/<(script|img|b )/);
  });

  it('makes a link only of what the caller follows; the rest is its words', () => {
    const trusted = (href: string) => href.startsWith('https://github.com/Ordwyn/Nuvor');
    const out = render(
      'See [notes](https://github.com/Ordwyn/Nuvor/releases) and [this](https://evil.example/x).',
      trusted,
    );
    expect(out).toContain('href="https://github.com/Ordwyn/Nuvor/releases"');
    expect(out).not.toContain('evil.example');
    expect(out).toContain(' and this.');
  });

  it('leaves an autolink to a foreign host as text', () => {
    const out = render('<https://evil.example/a>', () => false);
    expect(out).toBe('<div class="kx-markdown "><p>https://evil.example/a</p></div>');
  });
});
