// Markdown as CommonMark, turned into elements directly from the parser's tokens: raw HTML in
// the source stays text, an image shows as its alt text, and each link is handed to the caller,
// which either renders it as a button that follows it or leaves its words as plain text. No
// markup string ever reaches the page.

import MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token.mjs';
import { createElement, Fragment, useMemo, type ReactNode } from 'react';

const parser = new MarkdownIt('commonmark', { html: false, linkify: false }).enable('table');

/** How a link is shown: followed by `open` when `follow` says so, else its text alone. */
export interface MarkdownLinks {
  follow(href: string): boolean;
  open(href: string): void;
}

/** Block and inline tokens that map to one element by their tag. */
const TAGGED = new Set([
  'paragraph',
  'heading',
  'bullet_list',
  'ordered_list',
  'list_item',
  'blockquote',
  'strong',
  'em',
  's',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
]);

/** Renders a token list into nodes; each `_open` token nests up to its `_close`. */
function renderTokens(tokens: Token[], links: MarkdownLinks): ReactNode[] {
  const out: ReactNode[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const tok = tokens[i];
    const key = out.length;
    if (tok.nesting === 1) {
      // Find the matching close.
      let depth = 1;
      let j = i + 1;
      for (; j < tokens.length; j++) {
        depth += tokens[j].nesting;
        if (depth === 0) break;
      }
      const inner = tokens.slice(i + 1, j);
      const type = tok.type.replace(/_open$/, '');
      i = j;
      if (type === 'link') {
        const href = tok.attrGet('href') ?? '';
        const children = renderTokens(inner, links);
        out.push(
          links.follow(href) ? (
            <a
              key={key}
              href={href}
              className="kx-md-link"
              onClick={(e) => {
                e.preventDefault();
                links.open(href);
              }}
            >
              {children}
            </a>
          ) : (
            <Fragment key={key}>{children}</Fragment>
          ),
        );
        continue;
      }
      if (type === 'paragraph' && tok.hidden) {
        // A tight list's paragraphs have no element of their own.
        out.push(<Fragment key={key}>{renderTokens(inner, links)}</Fragment>);
        continue;
      }
      if (TAGGED.has(type)) {
        const props: Record<string, unknown> = { key };
        const start = tok.attrGet('start');
        if (type === 'ordered_list' && start) props.start = Number(start);
        const align = tok.attrGet('style');
        if (align) props.style = { textAlign: align.replace(/^text-align:\s*/, '') };
        out.push(createElement(tok.tag, props, ...renderTokens(inner, links)));
        continue;
      }
      out.push(<Fragment key={key}>{renderTokens(inner, links)}</Fragment>);
      continue;
    }
    switch (tok.type) {
      case 'inline':
        out.push(<Fragment key={key}>{renderTokens(tok.children ?? [], links)}</Fragment>);
        break;
      case 'text':
      case 'html_inline':
      case 'html_block':
        out.push(tok.content);
        break;
      case 'softbreak':
        out.push('\n');
        break;
      case 'hardbreak':
        out.push(<br key={key} />);
        break;
      case 'code_inline':
        out.push(<code key={key}>{tok.content}</code>);
        break;
      case 'code_block':
      case 'fence':
        out.push(
          <pre key={key}>
            <code>{tok.content}</code>
          </pre>,
        );
        break;
      case 'hr':
        out.push(<hr key={key} />);
        break;
      case 'image': {
        // The alt text: the words of the image's description.
        const alt = (tok.children ?? []).map((c) => c.content).join('');
        out.push(alt);
        break;
      }
      default:
        if (tok.content) out.push(tok.content);
    }
  }
  return out;
}

export function Markdown({
  source,
  links,
  className,
}: {
  source: string;
  links: MarkdownLinks;
  className?: string;
}) {
  const tokens = useMemo(() => parser.parse(source, {}), [source]);
  return <div className={`kx-markdown ${className ?? ''}`}>{renderTokens(tokens, links)}</div>;
}
