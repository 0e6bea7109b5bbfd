// Times as the chart writes them, in the pane's time zone and the interface's language: the
// time-axis labels (years, month and day, hours and minutes), the crosshair's time label and
// a bar's date.

import type { ChartBarBuffer } from './buffer';
import { KEYS_TEXT, monthNames, type ChartText } from './chartText';
import type { TimeScale } from './scales';
import { TIME_PARTS_LOCALE, timeParts } from './timeParts';

export interface TimeTick {
  index: number;
  label: string;
  major: boolean;
}

const STEPS = [1, 2, 3, 5, 10, 15, 20, 30, 50, 60, 100, 120, 200, 300, 500, 1000];
/** The least distance between two time labels, px. */
const LABEL_SPACING = 92;

/** The parts in digits; the words around them come from the interface's texts. */
function makeFormat(tz: string): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(TIME_PARTS_LOCALE, timeParts(tz));
}

/** Whether bars this far apart are daily or longer ones, labelled by their dates. */
export const isDailyStep = (stepMs: number) => stepMs >= 0.8 * 86_400_000;

const formats = new Map<string, Intl.DateTimeFormat>();

/** The format of a zone, made once (a format keeps nothing between calls). */
function formatOf(tz: string): Intl.DateTimeFormat {
  let fmt = formats.get(tz);
  if (!fmt) {
    fmt = makeFormat(tz);
    formats.set(tz, fmt);
  }
  return fmt;
}

export class TimeLabels {
  private zone = 'UTC';
  private fmt = formatOf('UTC');
  private cache = new Map<number, Record<string, string>>();
  private zoneRevision = 0;
  private text: ChartText = KEYS_TEXT;
  /** Month names of the axis ("Dec", "12月") and of the crosshair's date ("Dec", "12"). */
  private axisMonths = monthNames(KEYS_TEXT, 'canvas.axisMonths');
  private dateMonths = monthNames(KEYS_TEXT, 'canvas.dateMonths');
  private readonly memo = new Map<number, TimeTick>();
  /** What the kept ticks were read for: the bars' history revision, the step, the zone. */
  private readonly memoKey = new Float64Array(3).fill(NaN);

  get tz(): string {
    return this.zone;
  }

  /** Sets the time zone; an unknown zone falls back to UTC. */
  setTimezone(tz: string): void {
    try {
      this.fmt = formatOf(tz);
      this.zone = tz;
    } catch {
      this.fmt = formatOf('UTC');
      this.zone = 'UTC';
    }
    this.zoneRevision += 1;
    this.cache.clear();
  }

  /** Sets the words and month names the labels are written in. */
  setText(text: ChartText): void {
    this.text = text;
    this.axisMonths = monthNames(text, 'canvas.axisMonths');
    this.dateMonths = monthNames(text, 'canvas.dateMonths');
    // The kept ticks hold labels of the old words.
    this.zoneRevision += 1;
  }

  parts(ms: number): Record<string, string> {
    const hit = this.cache.get(ms);
    if (hit) return hit;
    const out: Record<string, string> = {};
    for (const p of this.fmt.formatToParts(ms)) out[p.type] = p.value;
    if (this.cache.size >= 2048) this.cache.clear();
    this.cache.set(ms, out);
    return out;
  }

  /** The time-axis labels of the bars `from`..`to`: every n-th bar, the new days and years marked. */
  ticks(buf: ChartBarBuffer, time: TimeScale, from: number, to: number): TimeTick[] {
    const out: TimeTick[] = [];
    if (buf.length === 0) return out;
    let step = 1000;
    for (const s of STEPS)
      if (s * time.barSpacing >= LABEL_SPACING) {
        step = s;
        break;
      }
    const interval = buf.barInterval(0);
    const daily = isDailyStep(interval);
    const memo = this.memoFor(buf, step);
    let prevAt = from > 0 ? from - 1 : -1;
    let lastX = -Infinity;
    const start = Math.floor(from / step) * step;
    for (let i = start; i <= to; i += step) {
      if (i < 0) continue;
      // Each tick but the first is read against the tick `step` bars before it, and is the
      // same while the bars and the step are; the first against the bar before the view.
      let tick = prevAt === i - step ? memo.get(i) : undefined;
      if (!tick) {
        tick = this.tick(buf, i, prevAt, daily, interval);
        if (prevAt === i - step) memo.set(i, tick);
      }
      prevAt = i;
      const x = time.indexToX(i);
      if (x - lastX < 0.85 * LABEL_SPACING) {
        const last = out[out.length - 1];
        if (tick.major && last && !last.major) out[out.length - 1] = tick;
        continue;
      }
      out.push(tick);
      lastX = x;
    }
    return out;
  }

  /** The ticks kept for `buf` at `step`, emptied when its bars, the step or the zone changed. */
  private memoFor(buf: ChartBarBuffer, step: number): Map<number, TimeTick> {
    const k = this.memoKey;
    if (
      k[0] !== buf.historyRevision ||
      k[1] !== step ||
      k[2] !== this.zoneRevision ||
      this.memo.size >= 2048
    ) {
      this.memo.clear();
      k[0] = buf.historyRevision;
      k[1] = step;
      k[2] = this.zoneRevision;
    }
    return this.memo;
  }

  /** The label of bar `i`, read against bar `prevAt` (−1: none). */
  private tick(
    buf: ChartBarBuffer,
    i: number,
    prevAt: number,
    daily: boolean,
    interval: number,
  ): TimeTick {
    const p = this.parts(buf.timestamps[i]);
    const prev = prevAt >= 0 ? this.parts(buf.timestamps[prevAt]) : null;
    if (daily) {
      if (prev && p.year !== prev.year) return { index: i, label: p.year, major: true };
      const major = prev !== null && p.month !== prev.month;
      return { index: i, label: this.monthDay(p), major };
    }
    if (prev && p.year !== prev.year) return { index: i, label: p.year, major: true };
    if (prev && (p.month !== prev.month || p.day !== prev.day))
      return { index: i, label: this.monthDay(p), major: true };
    const label = interval < 60_000 ? `${p.hour}:${p.minute}:${p.second}` : `${p.hour}:${p.minute}`;
    return { index: i, label, major: false };
  }

  /** "Dec 15", "12月15日". */
  private monthDay(p: Record<string, string>): string {
    return this.text.t('canvas.monthDay', {
      month: this.axisMonths[Number(p.month) - 1],
      day: Number(p.day),
    });
  }

  /** The crosshair's time label: "2024-Jan-05 09:30 ET", "2024-01-05 09:30 美东". */
  crosshairText(ms: number): string {
    const p = this.parts(ms);
    return this.text.t('canvas.dateTime', {
      year: p.year,
      month: this.dateMonths[Number(p.month) - 1],
      day: p.day,
      time: `${p.hour}:${p.minute}`,
      zone: this.zoneName(),
    });
  }

  /** A bar's date without a clock time: "Dec 15, 2024", "2024年12月15日". */
  dateText(ms: number): string {
    const p = this.parts(ms);
    return this.text.t('canvas.date', {
      year: p.year,
      month: this.axisMonths[Number(p.month) - 1],
      day: Number(p.day),
    });
  }

  /** A bar's time: its date alone when the bar is a day or longer, else its date and clock time. */
  barTimeText(ms: number, daily: boolean): string {
    return daily ? this.dateText(ms) : this.crosshairText(ms);
  }

  /** "UTC", the Shanghai and New York zones by their names in the language, else the city. */
  private zoneName(): string {
    const tz = this.zone;
    if (tz === 'Asia/Shanghai') return this.text.t('canvas.zoneShanghai');
    if (tz === 'America/New_York') return this.text.t('canvas.zoneNewYork');
    return tz === 'UTC' ? 'UTC' : (tz.split('/').pop() ?? tz);
  }
}
