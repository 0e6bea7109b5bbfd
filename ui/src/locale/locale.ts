// The three application-wide view choices (language, theme, price colours):
// their storage keys, their readings and the text lookup.

import type { ChartText } from '../chart/chartText';
import { DRAWING_NAMES } from './drawingNames';
import { FRAME_EN } from './frameEn';
import { FRAME_ZH } from './frameZh';
import { LEGAL_EN } from './legalEn';
import { LEGAL_ZH } from './legalZh';

export type Locale = 'zh' | 'en';
export type ThemeMode = 'dark' | 'light';
export type PriceColors = 'greenUp' | 'redUp';

export const LOCALE_KEY = 'nuvor.locale.v1';
export const THEME_KEY = 'nuvor.theme.v1';
export const PRICE_COLORS_KEY = 'nuvor.priceColors.v1';

export const readLocale = (stored: string | null): Locale => (stored === 'en' ? 'en' : 'zh');
export const readThemeMode = (stored: string | null): ThemeMode =>
  stored === 'light' ? 'light' : 'dark';
export const readPriceColors = (stored: string | null): PriceColors =>
  stored === 'redUp' ? 'redUp' : 'greenUp';

/** A storage value, or null when storage is absent or refuses the read. */
export function storageGet(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a storage value; a refused write is ignored. */
export function storageSet(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Storage that refuses writes never fails a view.
  }
}

export type TextParams = Record<string, string | number | boolean | null | undefined>;
export type Translate = (key: string, params?: TextParams) => string;

export type Dictionary = Readonly<Record<string, string>>;

// Each language's dictionary is a chunk of its own: the start fetches the chosen language's
// before the interface's first render (a first run once its legal notice is on screen), and a
// language is switched to once its dictionary is in. Until then a language holds only the texts
// of the pages shown outside the interface and of the legal notice, which the start bundle has
// in both.
const FRAME_TEXT: Record<Locale, Dictionary> = {
  zh: { ...FRAME_ZH, ...LEGAL_ZH },
  en: { ...FRAME_EN, ...LEGAL_EN },
};
const DICTIONARIES: Record<Locale, Dictionary> = { ...FRAME_TEXT };
const loading: Partial<Record<Locale, Promise<void>>> = {};

const fetchDictionary = (locale: Locale): Promise<Dictionary> =>
  locale === 'en'
    ? import('./dictionaryEn').then((m) => m.EN)
    : import('./dictionaryZh').then((m) => m.ZH);

/** Fetches a language's dictionary once; a failed fetch is tried again by the next call. */
export function loadDictionary(locale: Locale): Promise<void> {
  loading[locale] ??= fetchDictionary(locale).then(
    (dictionary) => void (DICTIONARIES[locale] = dictionary),
    (e: unknown) => {
      delete loading[locale];
      throw e;
    },
  );
  return loading[locale];
}

/** The language the user chose (stored), or the default. */
export const chosenLocale = (): Locale => readLocale(storageGet(LOCALE_KEY));

/** Fetches the chosen language's dictionary, as the window's start does before its first render. */
export const loadChosenDictionary = (): Promise<void> => loadDictionary(chosenLocale());

/** The chosen language's texts for a page to wait on; ones not fetched leave their keys. */
export const loadChosenTexts = (): Promise<void> => loadChosenDictionary().catch(() => {});

/** Whether a language's dictionary is in, so that its texts can be shown at once. */
export function dictionaryLoaded(locale: Locale): boolean {
  return DICTIONARIES[locale] !== FRAME_TEXT[locale];
}

export function translate(locale: Locale, key: string, params?: TextParams): string {
  return lookupText(DICTIONARIES[locale], DICTIONARIES.zh, key, params);
}

/** The key's text in `primary`, else in `fallback`, else the key; then the parameters filled in. */
export function lookupText(
  primary: Dictionary,
  fallback: Dictionary,
  key: string,
  params?: TextParams,
): string {
  let text = primary[key] ?? fallback[key] ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.replaceAll(`{${name}}`, String(value));
    }
  }
  return text;
}

const DRAWING_NAME_BY_KIND = new Map(DRAWING_NAMES.map(([kind, zh, en]) => [kind, { zh, en }]));

export function drawingToolName(kind: string, locale: Locale): string {
  return DRAWING_NAME_BY_KIND.get(kind)?.[locale] ?? kind;
}

export function linkGroupLabel(group: string, locale: Locale): string {
  const key = `link.${group}`;
  return DICTIONARIES[locale][key] ?? DICTIONARIES.zh[key] ?? group;
}

/** Applies the choices to the document: theme attribute and body colour, price colours, language. */
export function applyThemeMode(doc: Document, mode: ThemeMode): void {
  doc.documentElement.setAttribute('data-theme', mode);
  if (doc.body) doc.body.style.background = mode === 'light' ? '#ffffff' : '#0b0e14';
}
export function applyPriceColors(doc: Document, colors: PriceColors): void {
  doc.documentElement.setAttribute('data-price-colors', colors);
}
const DOCUMENT_LANG: Record<Locale, string> = { zh: 'zh-CN', en: 'en' };
export function applyLocale(doc: Document, locale: Locale): void {
  doc.documentElement.lang = DOCUMENT_LANG[locale];
}

/** The locale that dates and numbers are written in for each language. */
export const DATE_LOCALE: Record<Locale, string> = { zh: 'zh-CN', en: 'en-US' };

const CHART_TEXT: Record<Locale, ChartText> = {
  zh: { lang: 'zh', t: (key, params) => translate('zh', key, params) },
  en: { lang: 'en', t: (key, params) => translate('en', key, params) },
};

/** The words and dates a chart's canvas writes in a language (one value per language). */
export const chartText = (locale: Locale): ChartText => CHART_TEXT[locale];
