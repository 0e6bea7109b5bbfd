// The settings dialog's rules, apart from its components: which tabs a kind has and which one it
// opens on, the checks that DONE makes before it saves, and the conversions of its fields.

import { kindSpec, positionSidesValid } from '../../chart/drawingEngine';
import type { DrawingObject } from './managerPort';
import { isPostUrl } from './urlRules';

export type SettingsTab = 'inputs' | 'style' | 'text' | 'coordinates' | 'visibility';

export const TAB_KEYS: Record<SettingsTab, string> = {
  inputs: 'drawDlg.tabInputs',
  style: 'drawDlg.tabStyle',
  text: 'drawDlg.tabText',
  coordinates: 'drawDlg.tabCoordinates',
  visibility: 'drawDlg.tabVisibility',
};

/** The tabs of a kind, in order. */
export function tabsOf(kind: DrawingObject['kind']): SettingsTab[] {
  const caps = kindSpec(kind).caps;
  const tabs: SettingsTab[] = [];
  if (caps.inputs) tabs.push('inputs');
  tabs.push('style');
  if (caps.text) tabs.push('text');
  if (caps.coordinates) tabs.push('coordinates');
  tabs.push('visibility');
  return tabs;
}

/** Annotations other than FlagMark open on Text, kinds with inputs on Inputs, others on Style. */
export function firstTab(kind: DrawingObject['kind']): SettingsTab {
  const spec = kindSpec(kind);
  if (spec.family === 'annotations' && kind !== 'FlagMark' && spec.caps.text) return 'text';
  return spec.caps.inputs ? 'inputs' : 'style';
}

/** The stroke's label: "Border" for a Rect, "VWAP" for an anchored VWAP, else "Line". */
export const strokeLabelKey = (kind: DrawingObject['kind']): string =>
  kind === 'Rect' ? 'drawDlg.border' : kind === 'AnchoredVWAP' ? 'drawDlg.vwap' : 'drawDlg.line';

export type SaveCheck =
  { ok: true } | { ok: false; key: 'drawDlg.changed' | 'drawDlg.positionSides' | 'drawDlg.badUrl' };

/**
 * What DONE checks before it saves `draft`: the drawing is still the one the dialog opened
 * (`current` has the opening revision), a position keeps its target and stop on their sides,
 * and a link annotation holds a link of its platform.
 */
export function checkSave(
  draft: DrawingObject,
  current: DrawingObject | null,
  openedRevision: number,
): SaveCheck {
  if (!current || current.revision !== openedRevision) return { ok: false, key: 'drawDlg.changed' };
  if (!positionSidesValid(draft)) return { ok: false, key: 'drawDlg.positionSides' };
  if (draft.kind === 'XPost' || draft.kind === 'TradingIdea') {
    const url = draft.style.annotation?.url ?? '';
    if (!isPostUrl(draft.kind, url)) return { ok: false, key: 'drawDlg.badUrl' };
  }
  return { ok: true };
}

// ---- field conversions

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** A time as the value of a local date-and-time field (to the second). */
export function localDateTime(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return '';
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

/** The time of a local date-and-time field's value; null when it is not one. */
export function parseLocalDateTime(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0));
  const date = new Date(y, mo - 1, d, h, mi, s);
  // A day or hour that does not exist (31 February) is not read as another one.
  if (date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date.getTime();
}

/** A number field's value: a finite number, else null (the field keeps its last good value). */
export function parseNumber(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** The units of visibility ranges, as the timeframe texts write them. */
export const RANGE_UNITS: readonly { unit: string; key: string; max: number }[] = [
  { unit: 'm', key: 'drawDlg.unitMinutes', max: 59 },
  { unit: 'h', key: 'drawDlg.unitHours', max: 24 },
  { unit: 'd', key: 'drawDlg.unitDays', max: 366 },
  { unit: 'w', key: 'drawDlg.unitWeeks', max: 52 },
  { unit: 'M', key: 'drawDlg.unitMonths', max: 12 },
];
