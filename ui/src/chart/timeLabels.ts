// Times as the chart writes them, in the pane's time zone: the time-axis labels (years,
// month and day, hours and minutes) and the crosshair's time label.

import type { ChartBarBuffer } from './buffer';
import type { TimeScale } from './scales';

export interface TimeTick {
  index: number;
  label: string;
  major: boolean;
}

const STEPS = [1, 2, 3, 5, 10, 15, 20, 30, 50, 60, 100, 120, 200, 300, 500, 1000];
/** The least distance between two time labels, px. */
const LABEL_SPACING = 92;

function makeFormat(tz: string): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat('en-US', {
    timeZone: tz,
    hourCycle: 'h23',
    year: 'numeric',
    month: 'short',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export class TimeLabels {
  private zone = 'UTC';
  private fmt = makeFormat('UTC');
  private cache = new Map<number, Record<string, string>>();

  get tz(): string {
    return this.zone;
  }

  /** Sets the time zone; an unknown zone falls back to UTC. */
  setTimezone(tz: string): void {
    try {
      this.fmt = makeFormat(tz);
      this.zone = tz;
    } catch {
      this.fmt = makeFormat('UTC');
      this.zone = 'UTC';
    }
    this.cache.clear();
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
    const step = STEPS.find((s) => s * time.barSpacing >= LABEL_SPACING) ?? 1000;
    const interval = buf.barInterval(0);
    const daily = interval >= 0.8 * 86_400_000;
    let prev: Record<string, string> | null =
      from > 0 ? this.parts(buf.timestamps[from - 1]) : null;
    let lastX = -Infinity;
    const start = Math.floor(from / step) * step;
    for (let i = start; i <= to; i += step) {
      if (i < 0) continue;
      const p = this.parts(buf.timestamps[i]);
      let label: string;
      let major = false;
      if (daily) {
        if (prev && p.year !== prev.year) {
          label = p.year;
          major = true;
        } else label = `${p.month} ${Number(p.day)}`;
        if (prev && p.month !== prev.month) major = true;
      } else if (prev && p.year !== prev.year) {
        label = p.year;
        major = true;
      } else if (prev && (p.month !== prev.month || p.day !== prev.day)) {
        label = `${p.month} ${Number(p.day)}`;
        major = true;
      } else {
        label = interval < 60_000 ? `${p.hour}:${p.minute}:${p.second}` : `${p.hour}:${p.minute}`;
      }
      prev = p;
      const x = time.indexToX(i);
      if (x - lastX < 0.85 * LABEL_SPACING) {
        const last = out[out.length - 1];
        if (major && last && !last.major) out[out.length - 1] = { index: i, label, major };
        continue;
      }
      out.push({ index: i, label, major });
      lastX = x;
    }
    return out;
  }

  /** The crosshair's time label: "2024-Jan-05 09:30 ET". */
  crosshairText(ms: number): string {
    const p = this.parts(ms);
    const tz = this.zone;
    const zone =
      tz === 'UTC'
        ? 'UTC'
        : tz === 'Asia/Shanghai'
          ? 'CST'
          : tz === 'America/New_York'
            ? 'ET'
            : (tz.split('/').pop() ?? tz);
    return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute} ${zone}`;
  }
}
