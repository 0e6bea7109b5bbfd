// The US key guide's rules: which addresses the program may open in the system browser (the
// opener's allow-list: https on the Finnhub and Alpaca sites, nothing else), and the section a
// caller names.

import { describe, expect, it } from 'vitest';
import { GUIDE_LINKS, guideSection, isOpenable } from '../src/views/settings/keyGuide';

describe('guide links', () => {
  it.each([
    ['https://finnhub.io/register', true],
    ['HTTPS://FINNHUB.IO/dashboard', true],
    ['https://app.alpaca.markets/signup', true],
    ['https://docs.alpaca.markets/docs/x?y=1#z', true],
    ['http://finnhub.io/register', false],
    ['https://www.finnhub.io/register', false],
    ['https://finnhub.io.example.com/', false],
    ['https://finnhub.io@example.com/', false],
    ['https://user:pw@finnhub.io/', false],
    ['https://data.alpaca.markets/v2', false],
    ['https://query1.finance.yahoo.com/', false],
    ['javascript:alert(1)', false],
    ['finnhub.io/register', false],
    ['', false],
  ])('%s may be opened: %s', (url, openable) => {
    expect(isOpenable(url)).toBe(openable);
  });

  it('are all pages the program may open', () => {
    for (const link of Object.values(GUIDE_LINKS))
      expect(isOpenable(link.url), link.url).toBe(true);
  });
});

describe('guide sections', () => {
  it.each([
    ['FINNHUB', 'FINNHUB'],
    [' alpaca ', 'ALPACA'],
    ['proxy_faq', 'PROXY_FAQ'],
    ['security', 'SECURITY'],
    ['bark', 'OVERVIEW'],
    [null, 'OVERVIEW'],
  ])('%j opens %s', (name, section) => {
    expect(guideSection(name)).toBe(section);
  });
});
