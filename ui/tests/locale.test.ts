import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { DRAWING_NAMES } from '../src/locale/drawingNames';
import { EN } from '../src/locale/dictionaryEn';
import { ZH } from '../src/locale/dictionaryZh';
import { FRAME_EN } from '../src/locale/frameEn';
import { FRAME_ZH } from '../src/locale/frameZh';
import {
  drawingToolName,
  lookupText,
  linkGroupLabel,
  readLocale,
  readPriceColors,
  readThemeMode,
  storageSet,
  translate,
} from '../src/locale/locale';
import { installMemoryStorage } from './memoryStorage';

describe('reading the stored choices', () => {
  it.each([
    ['en', 'en', 'dark', 'greenUp'],
    ['EN', 'zh', 'dark', 'greenUp'],
    [null, 'zh', 'dark', 'greenUp'],
    ['light', 'zh', 'light', 'greenUp'],
    ['redUp', 'zh', 'dark', 'redUp'],
    ['REDUP', 'zh', 'dark', 'greenUp'],
    [' light', 'zh', 'dark', 'greenUp'],
  ])('stored %s reads as locale %s, theme %s, colours %s', (stored, locale, theme, colours) => {
    expect([readLocale(stored), readThemeMode(stored), readPriceColors(stored)]).toEqual([
      locale,
      theme,
      colours,
    ]);
  });

  it('ignores a write that the storage refuses', () => {
    const storage = installMemoryStorage();
    storage.refuseWrites = true;
    expect(() => storageSet('nuvor.theme.v1', 'light')).not.toThrow();
    expect(storage.getItem('nuvor.theme.v1')).toBeNull();
  });
});

describe('the dictionaries, fetched by language', () => {
  it("hold only the outside pages' and the legal notice's texts of a language until its dictionary is in", async () => {
    vi.resetModules();
    const fresh = await import('../src/locale/locale');
    expect([fresh.dictionaryLoaded('zh'), fresh.dictionaryLoaded('en')]).toEqual([false, false]);
    expect(fresh.translate('en', 'frame.crashReload')).toBe('Reload App');
    expect(fresh.translate('zh', 'frame.crashReload')).toBe('重新加载应用');
    // A first run's legal notice is drawn before any dictionary has come.
    expect(fresh.translate('en', 'legal.accept')).toBe('Accept & Continue');
    expect(fresh.translate('zh', 'legal.accept')).toBe(ZH['legal.accept']);
    expect(fresh.translate('en', 'topbar.settings')).toBe('topbar.settings');
    await fresh.loadDictionary('en');
    expect([fresh.dictionaryLoaded('zh'), fresh.dictionaryLoaded('en')]).toEqual([false, true]);
    expect(fresh.translate('en', 'topbar.settings')).toBe('Settings');
    expect(fresh.translate('zh', 'topbar.settings')).toBe('topbar.settings');
    // Asked for twice, a dictionary is fetched once.
    expect(fresh.loadDictionary('en')).toBe(fresh.loadDictionary('en'));
  });

  it('each hold the texts of the outside pages', () => {
    for (const [dictionary, frame] of [
      [ZH, FRAME_ZH],
      [EN, FRAME_EN],
    ])
      expect(Object.entries(dictionary).filter(([k]) => k.startsWith('frame.'))).toEqual(
        Object.entries(frame),
      );
  });
});

describe('text lookup', () => {
  it('fills placeholders in the chosen language', () => {
    expect(translate('en', 'topbar.timeframeHint', { tf: '4h' })).toBe('Switch to 4h');
    expect(translate('zh', 'topbar.timeframeHint', { tf: '4h' })).toBe('切换至 4h');
  });

  it('replaces every occurrence of a parameter and leaves unknown ones', () => {
    expect(translate('en', '{a}-{a}-{b}', { a: 1 })).toBe('1-1-{b}');
  });

  it('falls back to the Chinese text, then to the key itself', () => {
    const zh = { 'a.both': '两者', 'a.zhOnly': '仅中文 {n}' };
    const en = { 'a.both': 'both' };
    expect(lookupText(en, zh, 'a.both')).toBe('both');
    expect(lookupText(en, zh, 'a.zhOnly', { n: 3 })).toBe('仅中文 3');
    expect(lookupText(en, zh, 'a.none')).toBe('a.none');
    expect(translate('en', 'pane.noSuchKey')).toBe('pane.noSuchKey');
  });

  it('has the same keys in both dictionaries', () => {
    expect(Object.keys(EN).sort()).toEqual(Object.keys(ZH).sort());
  });

  it('names drawing tools and link groups in both languages', () => {
    expect(DRAWING_NAMES).toHaveLength(92);
    expect(drawingToolName('FibExtension', 'en')).toBe('Trend-Based Fib Extension');
    expect(drawingToolName('FibExtension', 'zh')).toBe('斐波那契趋势扩展');
    expect(drawingToolName('NotAKind', 'zh')).toBe('NotAKind');
    expect(linkGroupLabel('RED', 'zh')).toBe('红组');
    expect(linkGroupLabel('NONE', 'en')).toBe('Off');
    expect(linkGroupLabel('ORANGE', 'en')).toBe('ORANGE');
  });
});

describe('theme tokens of the style sheet', () => {
  const css = readFileSync(new URL('../src/styles/theme.css', import.meta.url), 'utf8');
  const block = (selector: string) => {
    const start = css.indexOf(`${selector} {`);
    const body = css.slice(start, css.indexOf('}', start));
    return Object.fromEntries(
      [...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]),
    );
  };
  const dark = block(':root');
  const light = block(":root[data-theme='light']");

  it.each([
    ['--nuvor-bg', '#0b0e14', '#ffffff'],
    ['--nuvor-surface', '#0e121a', '#f8fafc'],
    ['--nuvor-text', '#e2e8f0', '#1e293b'],
    ['--nuvor-amber', '#ff8c00', '#d97706'],
    ['--nuvor-up', '#26a69a', '#089981'],
    ['--nuvor-down', '#ef5350', '#e11d48'],
    ['--nuvor-divider-bg', '#06080d', '#e2e8f0'],
    ['--kx-link-off-bg', 'rgba(15, 23, 42, 0.5)', 'rgba(15, 23, 42, 0.05)'],
  ])('%s is %s dark and %s light', (token, darkValue, lightValue) => {
    expect([dark[token], light[token]]).toEqual([darkValue, lightValue]);
  });

  it('defines every dark token again for the light theme, except the shared mono font', () => {
    const missing = Object.keys(dark).filter(
      (k) => !(k in light) && !['--nuvor-mono', '--price-up', '--price-down'].includes(k),
    );
    expect(missing).toEqual([]);
  });

  it('swaps the price colours under red-up', () => {
    expect([dark['--price-up'], dark['--price-down']]).toEqual([
      'var(--nuvor-up)',
      'var(--nuvor-down)',
    ]);
    const redUp = block(":root[data-price-colors='redUp']");
    expect(redUp).toEqual({ '--price-up': 'var(--nuvor-down)', '--price-down': 'var(--nuvor-up)' });
  });
});
