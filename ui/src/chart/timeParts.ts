// The time axis's date format: the parts in digits, in a zone; the words around them come from
// the interface's texts. Its own module, so that the date formats' warm-up worker makes the same
// kind of format without the chart's code.

export const TIME_PARTS_LOCALE = 'en-US';

export const timeParts = (timeZone: string): Intl.DateTimeFormatOptions => ({
  timeZone,
  hourCycle: 'h23',
  year: 'numeric',
  month: 'numeric',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});
