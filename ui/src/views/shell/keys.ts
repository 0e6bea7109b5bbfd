// Shortcut labels in this platform's terms: the symbols of a Mac (⌘, ⇧, ⌥) elsewhere read
// Ctrl, Shift and Alt joined by "+".

import { isApplePlatform } from '../../core/platform';

const WORDS: Array<[string, string]> = [
  ['⌘', 'Ctrl'],
  ['⇧', 'Shift'],
  ['⌥', 'Alt'],
];

/** A shortcut such as "⌘⇧S" as this platform writes it ("Ctrl+Shift+S" off a Mac). */
export function keyLabel(shortcut: string, apple: boolean = isApplePlatform()): string {
  if (apple) return shortcut;
  return shortcut.replace(/[⌘⇧⌥]+[^\s/⌘⇧⌥]+/g, (combo) => {
    const parts: string[] = [];
    let rest = combo;
    for (;;) {
      const mod = WORDS.find(([sym]) => rest.startsWith(sym));
      if (!mod) break;
      parts.push(mod[1]);
      rest = rest.slice(mod[0].length);
    }
    return [...parts, rest].join('+');
  });
}
