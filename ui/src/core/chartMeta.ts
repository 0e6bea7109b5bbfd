// The fetch metadata of a chart session as the core sends it (the reply of
// `fetch_last_bar_meta` and the meta block of an older page), read into its
// typed record, and what the chart takes from it: session bands as times and
// the reported volumes by bar time.

import type { BarFetchMeta, CoreSessionBand, ReportedVolume } from './types';

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const flag = (v: unknown) => v === true;
const isIndex = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

function readBands(v: unknown): CoreSessionBand[] {
  if (!Array.isArray(v)) return [];
  const out: CoreSessionBand[] = [];
  for (const b of v) {
    if (!isObject(b) || !isIndex(b.startIndex) || !isIndex(b.endIndex)) continue;
    if (typeof b.kind !== 'string' || b.endIndex < b.startIndex) continue;
    out.push({ startIndex: b.startIndex, endIndex: b.endIndex, kind: b.kind });
  }
  return out;
}

function readVolumes(v: unknown): ReportedVolume[] {
  if (!Array.isArray(v)) return [];
  const out: ReportedVolume[] = [];
  for (const pair of v) {
    if (!Array.isArray(pair) || pair.length !== 2) continue;
    const [time, volume] = pair as unknown[];
    // A volume the core could not write as a number arrives as null: no report.
    if (typeof time !== 'number' || !Number.isFinite(time)) continue;
    if (typeof volume !== 'number' || !Number.isFinite(volume)) continue;
    out.push([time, volume]);
  }
  return out;
}

/** The metadata in `value`, or null when it is not a metadata object (no meta, or a null reply). */
export function readBarFetchMeta(value: unknown): BarFetchMeta | null {
  if (!isObject(value)) return null;
  const meta: BarFetchMeta = {
    extendedVolumeIncomplete: flag(value.extendedVolumeIncomplete),
    reportedVolumes: readVolumes(value.reportedVolumes),
    sessionBands: readBands(value.sessionBands),
    supportsExtendedHours: flag(value.supportsExtendedHours),
    fromCache: flag(value.fromCache),
    deltaPending: flag(value.deltaPending),
    cacheNotice: typeof value.cacheNotice === 'string' ? value.cacheNotice : null,
    providerId: typeof value.providerId === 'string' ? value.providerId : '',
    supportsWebsocket: flag(value.supportsWebsocket),
  };
  if (value.simulated === true) meta.simulated = true;
  return meta;
}

/** A session band as the chart draws it: from the first to the last bar time of the run. */
export interface TimedSessionBand {
  kind: string;
  startMs: number;
  endMs: number;
}

/**
 * The bands as bar times. `times` is the bar list the core computed them over: the bars of a
 * first load or a full page, or for a prefix page its bars followed by the bars the chart held.
 * Bands that reach past the list are cut at its end; bands wholly past it are dropped.
 */
export function bandsAsTimes(
  bands: readonly CoreSessionBand[],
  times: ArrayLike<number>,
): TimedSessionBand[] {
  const out: TimedSessionBand[] = [];
  const last = times.length - 1;
  for (const b of bands) {
    if (b.startIndex > last) continue;
    out.push({
      kind: b.kind,
      startMs: times[b.startIndex],
      endMs: times[Math.min(b.endIndex, last)],
    });
  }
  return out;
}

/** The reported volumes by bar time, as the chart takes them. */
export function reportedVolumeMap(meta: BarFetchMeta | null | undefined): Map<number, number> {
  return new Map(meta?.reportedVolumes ?? []);
}
