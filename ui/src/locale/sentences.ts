// Sentences of the interface's texts put one after another: Chinese runs them together,
// English sets a space between them.

import type { Locale } from './locale';

export function sentences(locale: Locale, ...parts: string[]): string {
  return parts.filter((p) => p !== '').join(locale === 'zh' ? '' : ' ');
}
