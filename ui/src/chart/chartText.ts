// The words and dates that the canvas writes, in the interface's language. The chart holds no
// texts of its own: its owner hands it the lookup of the interface's dictionaries, as it hands
// it the theme and the time zone.

export type ChartTextParams = Record<string, string | number>;

export interface ChartText {
  /** The language ("zh", "en"): two texts of the same language write the same. */
  readonly lang: string;
  /** The text of a key ("canvas.long"), its placeholders filled in. */
  t(key: string, params?: ChartTextParams): string;
}

/** Until the owner sets the interface's words: the keys themselves. */
export const KEYS_TEXT: ChartText = { lang: '', t: (key) => key };

/** The twelve month names of a list key ("Jan Feb …"), January first. */
export function monthNames(text: ChartText, key: string): string[] {
  const names = text.t(key).split(' ');
  return names.length === 12 ? names : Array.from({ length: 12 }, (_, m) => String(m + 1));
}
