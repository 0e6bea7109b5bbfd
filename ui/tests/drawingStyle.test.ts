import { describe, expect, it } from 'vitest';
import {
  LINE_DASH,
  fillWithOpacity,
  lineStyleOf,
  parseColor,
  strokeChange,
  widthChoices,
} from '../src/views/drawings/styleRules';
import { isPostUrl } from '../src/views/drawings/urlRules';

describe('the line menus', () => {
  it.each([
    [undefined, 'solid'],
    [[], 'solid'],
    [[0, 0], 'solid'],
    [[6, 4], 'dashed'],
    [[4, 4], 'dashed'],
    [[3, 3], 'dashed'],
    [[2.5, 4], 'dotted'],
    [[2, 3], 'dotted'],
    [[1, 1], 'dotted'],
  ])('read the dash %j as %s', (dash, style) => {
    expect(lineStyleOf(dash as number[] | undefined)).toBe(style);
  });

  it('write each style so that it reads back the same, solid without a dash', () => {
    for (const [style, dash] of Object.entries(LINE_DASH)) expect(lineStyleOf(dash)).toBe(style);
    expect(LINE_DASH.solid).toBeUndefined();
  });

  it('offer the four widths plus the drawing own one', () => {
    expect(widthChoices(1.5)).toEqual([1, 1.5, 2, 3]);
    expect(widthChoices(1.2)).toEqual([1, 1.2, 1.5, 2, 3]);
    expect(widthChoices(12)).toEqual([1, 1.5, 2, 3, 12]);
    expect(widthChoices(NaN)).toEqual([1, 1.5, 2, 3]);
  });
});

describe('the stroke colour', () => {
  it.each([
    ['#26a69a', { r: 38, g: 166, b: 154, a: 1 }],
    ['#FFF', { r: 255, g: 255, b: 255, a: 1 }],
    ['#00000080', { r: 0, g: 0, b: 0, a: 128 / 255 }],
    ['rgba(38, 166, 154, 0.14)', { r: 38, g: 166, b: 154, a: 0.14 }],
    ['rgb(1,2,3)', { r: 1, g: 2, b: 3, a: 1 }],
    ['rgba(300, 0, 0, 1)', null],
    ['blue', null],
    ['', null],
  ])('reads %s', (text, rgba) => {
    expect(parseColor(text)).toEqual(rgba);
  });

  it('moves a fill of the same colour at its own alpha and keeps a different fill', () => {
    const rect = { color: '#26a69a', fillColor: 'rgba(38, 166, 154, 0.14)' };
    expect(strokeChange(rect, '#ef5350', true)).toEqual({
      color: '#ef5350',
      fillColor: 'rgba(239, 83, 80, 0.14)',
    });
    expect(strokeChange({ ...rect, fillColor: 'rgba(1, 2, 3, 0.5)' }, '#ef5350', true)).toEqual({
      color: '#ef5350',
    });
    // No fill, an unreadable one, or a kind without fill: only the stroke.
    expect(strokeChange({ color: '#26a69a' }, '#ef5350', true)).toEqual({ color: '#ef5350' });
    expect(strokeChange({ ...rect, fillColor: 'teal' }, '#ef5350', true)).toEqual({
      color: '#ef5350',
    });
    expect(strokeChange(rect, '#ef5350', false)).toEqual({ color: '#ef5350' });
  });

  it('makes a fill from a colour and an opacity in percent', () => {
    expect(fillWithOpacity('#38bdf8', 12)).toBe('rgba(56, 189, 248, 0.12)');
    expect(fillWithOpacity('#38bdf8', 150)).toBe('rgba(56, 189, 248, 1)');
    expect(fillWithOpacity('nope', 10)).toBeNull();
  });
});

describe('the link annotations', () => {
  it.each([
    ['XPost', 'https://x.com/nuvor_app/status/1790000000000000000', true],
    ['XPost', 'https://twitter.com/someone/status/12/', true],
    ['XPost', 'http://x.com/someone/status/12', false],
    ['XPost', 'https://x.com/someone/status/12abc', false],
    ['XPost', 'https://x.com/someone/likes/12', false],
    ['XPost', 'https://x.com/status/12', false],
    ['XPost', 'https://user:pw@x.com/someone/status/12', false],
    ['XPost', 'https://x.com:8443/someone/status/12', false],
    ['XPost', 'https://x.com:443/someone/status/12', false],
    ['XPost', 'https://x.com.evil.example/someone/status/12', false],
    ['XPost', 'https://www.tradingview.com/chart/AAPL/abc-idea/', false],
    ['TradingIdea', 'https://www.tradingview.com/chart/AAPL/x1Y2-breakout/', true],
    ['TradingIdea', 'https://tradingview.com/chart/BTCUSD/abc', true],
    ['TradingIdea', 'https://www.tradingview.com/chart/AAPL/', false],
    ['TradingIdea', 'https://www.tradingview.com/ideas/AAPL/abc', false],
    ['TradingIdea', 'https://www.tradingview.com/chart/AAPL/abc/more', false],
    ['TradingIdea', 'javascript:alert(1)//www.tradingview.com/chart/a/b', false],
    ['TradingIdea', 'not a url', false],
  ] as const)('%s %s: %s', (kind, url, ok) => {
    expect(isPostUrl(kind, url)).toBe(ok);
  });
});
