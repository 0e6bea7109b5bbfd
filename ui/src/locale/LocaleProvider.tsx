import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';
import type { ReactNode } from 'react';
import {
  applyLocale,
  applyPriceColors,
  applyThemeMode,
  chosenLocale,
  dictionaryLoaded,
  loadDictionary,
  LOCALE_KEY,
  PRICE_COLORS_KEY,
  readPriceColors,
  readThemeMode,
  storageGet,
  storageSet,
  THEME_KEY,
  translate,
  type Locale,
  type PriceColors,
  type ThemeMode,
  type Translate,
} from './locale';

export interface LocaleValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  priceColors: PriceColors;
  setPriceColors: (colors: PriceColors) => void;
  themeMode: ThemeMode;
  setThemeMode: (mode: ThemeMode) => void;
  t: Translate;
}

const noop = () => {};
const DEFAULT_VALUE: LocaleValue = {
  locale: 'zh',
  setLocale: noop,
  priceColors: 'greenUp',
  setPriceColors: noop,
  themeMode: 'dark',
  setThemeMode: noop,
  t: (key, params) => translate('zh', key, params),
};

const LocaleContext = createContext<LocaleValue>(DEFAULT_VALUE);

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>(chosenLocale);
  // A language is shown once its dictionary is in; until then the window stays in the language
  // it shows. Of choices made while a dictionary comes, the last one wins.
  const wanted = useRef<Locale>(locale);
  const showLocale = useCallback((next: Locale) => {
    wanted.current = next;
    if (dictionaryLoaded(next)) {
      setLocaleState(next);
      return;
    }
    loadDictionary(next).then(
      () => wanted.current === next && setLocaleState(next),
      () => {},
    );
  }, []);
  const [themeMode, setThemeState] = useState<ThemeMode>(() =>
    readThemeMode(storageGet(THEME_KEY)),
  );
  const [priceColors, setColorsState] = useState<PriceColors>(() =>
    readPriceColors(storageGet(PRICE_COLORS_KEY)),
  );

  // On the document before it is first laid out and painted: the page is styled once, in its
  // theme, colours and language, rather than again after its first layout.
  useLayoutEffect(() => applyThemeMode(document, themeMode), [themeMode]);
  useLayoutEffect(() => applyPriceColors(document, priceColors), [priceColors]);
  useLayoutEffect(() => applyLocale(document, locale), [locale]);

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === PRICE_COLORS_KEY) {
        setColorsState(event.newValue === 'redUp' ? 'redUp' : 'greenUp');
      } else if (event.key === LOCALE_KEY) {
        if (event.newValue === 'zh' || event.newValue === 'en') showLocale(event.newValue);
      } else if (event.key === THEME_KEY) {
        if (event.newValue === 'dark' || event.newValue === 'light') setThemeState(event.newValue);
      }
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [showLocale]);

  const setLocale = useCallback(
    (next: Locale) => {
      showLocale(next);
      storageSet(LOCALE_KEY, next);
    },
    [showLocale],
  );
  const setThemeMode = useCallback((next: ThemeMode) => {
    setThemeState(next);
    storageSet(THEME_KEY, next);
  }, []);
  const setPriceColors = useCallback((next: PriceColors) => {
    setColorsState(next);
    storageSet(PRICE_COLORS_KEY, next);
  }, []);

  const value = useMemo<LocaleValue>(
    () => ({
      locale,
      setLocale,
      priceColors,
      setPriceColors,
      themeMode,
      setThemeMode,
      t: (key, params) => translate(locale, key, params),
    }),
    [locale, priceColors, themeMode, setLocale, setPriceColors, setThemeMode],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleValue {
  return useContext(LocaleContext);
}
