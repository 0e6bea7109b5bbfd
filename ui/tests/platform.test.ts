import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { MONO_FONT, SANS_FONT } from '../src/chart/theme';
import { applyPlatform, isApplePlatform } from '../src/core/platform';

// The faces that only a Mac has: anywhere else the web view looks each of them up, in vain, for
// every size and weight the page uses.
const APPLE_FACES = /-apple-system|BlinkMacSystemFont|SF Pro|SF Mono|ui-monospace|Menlo|PingFang/;

describe('the platform mark', () => {
  it.each([
    ['MacIntel', true],
    ['iPad', true],
    ['Linux x86_64', false],
    ['Win32', false],
    ['', false],
  ])('%s is an Apple platform: %s', (platform, apple) => {
    expect(isApplePlatform(platform)).toBe(apple);
    const attributes: Record<string, string> = {};
    const doc = {
      documentElement: { setAttribute: (k: string, v: string) => (attributes[k] = v) },
    };
    applyPlatform(doc as unknown as Document, isApplePlatform(platform));
    expect(attributes).toEqual(apple ? { 'data-platform': 'apple' } : {});
  });
});

describe('the typefaces off a Mac', () => {
  const css = readFileSync(new URL('../src/styles/theme.css', import.meta.url), 'utf8');
  const appleBlock = ":root[data-platform='apple'] {";

  it("name a Mac's system faces only in the style sheet's block for a Mac", () => {
    const start = css.indexOf(appleBlock);
    expect(start).toBeGreaterThanOrEqual(0);
    const end = css.indexOf('}', start);
    const block = css.slice(start, end);
    expect(block).toMatch(/--nuvor-sans:.*-apple-system/);
    expect(block).toMatch(/--nuvor-mono:.*SF Mono/);
    const rest = (css.slice(0, start) + css.slice(end)).replace(/\/\*[\s\S]*?\*\//g, '');
    expect(rest).not.toMatch(APPLE_FACES);
    expect(rest).toMatch(/font-family: var\(--nuvor-sans, [^)]*sans-serif\)/);
  });

  it('name only the generic families anywhere else', () => {
    const start = css.indexOf(appleBlock);
    const rest = (css.slice(0, start) + css.slice(css.indexOf('}', start))).replace(
      /\/\*[\s\S]*?\*\//g,
      '',
    );
    const lists = [...rest.matchAll(/(?:font-family|--nuvor-(?:sans|mono)):\s*([^;]+);/g)].map(
      (m) => m[1].replace(/var\(--nuvor-[a-z]+,?/, '').replace(/\)$/, ''),
    );
    expect(lists.length).toBeGreaterThanOrEqual(2);
    for (const list of lists)
      for (const family of list.split(',').map((f) => f.trim()))
        if (family) expect(['sans-serif', 'monospace']).toContain(family);
  });

  it('leave them out of the chart fonts', () => {
    // The tests run outside a browser: no Apple platform.
    expect(SANS_FONT).not.toMatch(APPLE_FACES);
    expect(MONO_FONT).not.toMatch(APPLE_FACES);
    expect(SANS_FONT).toMatch(/sans-serif$/);
    expect(MONO_FONT).toMatch(/monospace$/);
  });
});
