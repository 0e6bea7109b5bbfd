// Makes the chart's kind of date format in a zone, and a date in the Chinese interface's locale,
// then says it is done. The tables they load (zones, calendars, the locales' patterns) are the
// process's, so the page's own first formats find them ready (dateFormatsWarmup.ts).

import { TIME_PARTS_LOCALE, timeParts } from '../chart/timeParts';

new Intl.DateTimeFormat(TIME_PARTS_LOCALE, timeParts('America/New_York')).format(0);
new Date(0).toLocaleString('zh-CN');
self.postMessage(null);
