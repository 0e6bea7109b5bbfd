// Drawing templates as the settings dialog uses them: a template is a style without the
// drawing's own text, annotation position, image key, image link and aspect, plus the visible
// timeframes; the empty name is the kind's default (what new drawings of the kind start with).

import {
  deleteDrawingTemplate,
  listDrawingTemplates,
  saveDrawingTemplate,
} from '../../core/userCommands';
import type { DrawingObject, DrawingStyle } from './managerPort';

// What of an annotation belongs to the drawing, not to its look.
const DRAWING_OWN = ['x', 'y', 'assetKey', 'url', 'aspect'] as const;

export interface TemplatePayload {
  style: DrawingStyle;
  visibleTimeframes: string[];
}

export interface DrawingTemplate {
  kind: string;
  name: string;
  payload: TemplatePayload;
}

/** The template form of a drawing's look. */
export function payloadOf(d: DrawingObject): TemplatePayload {
  const style = structuredClone(d.style);
  delete style.text;
  const a = style.annotation;
  if (a) for (const k of DRAWING_OWN) delete a[k];
  return { style, visibleTimeframes: [...d.visibleTimeframes] };
}

/** A stored payload: valid only with a colour text, a positive width and a timeframe list. */
export function readPayload(json: string): TemplatePayload | null {
  try {
    const p = JSON.parse(json) as Partial<TemplatePayload & DrawingStyle> | null;
    const style = (p && typeof p === 'object' && 'style' in p ? p.style : p) as DrawingStyle | null;
    const tfs = p?.visibleTimeframes;
    if (!style || typeof style.color !== 'string') return null;
    if (typeof style.lineWidth !== 'number' || !(style.lineWidth > 0)) return null;
    if (!Array.isArray(tfs) || !tfs.every((x) => typeof x === 'string')) return null;
    const clean = { ...style } as DrawingStyle & { visibleTimeframes?: unknown };
    delete clean.visibleTimeframes;
    return { style: clean, visibleTimeframes: tfs };
  } catch {
    return null;
  }
}

/** Applies a template to a drawing's draft, keeping what belongs to the drawing itself. */
export function applyTemplate(d: DrawingObject, p: TemplatePayload): void {
  const own = d.style;
  const style: DrawingStyle = structuredClone(p.style);
  if (own.text !== undefined) style.text = own.text;
  const a = own.annotation;
  if (a) {
    const kept = Object.fromEntries(
      DRAWING_OWN.filter((k) => a[k] !== undefined).map((k) => [k, a[k]]),
    );
    style.annotation = { ...style.annotation, ...kept };
  }
  d.style = style;
  d.visibleTimeframes = [...p.visibleTimeframes];
}

/** The readable templates of a kind, the default first. */
export async function loadTemplates(kind: string): Promise<DrawingTemplate[]> {
  const records = await listDrawingTemplates();
  const out: DrawingTemplate[] = [];
  for (const r of records as { kind?: unknown; name?: unknown; payloadJson?: unknown }[]) {
    if (r?.kind !== kind || typeof r.name !== 'string' || typeof r.payloadJson !== 'string')
      continue;
    const payload = readPayload(r.payloadJson);
    if (payload) out.push({ kind, name: r.name, payload });
  }
  return out.sort((a, b) =>
    a.name === '' ? -1 : b.name === '' ? 1 : a.name.localeCompare(b.name),
  );
}

export const saveTemplate = (kind: string, name: string, p: TemplatePayload) =>
  saveDrawingTemplate(
    kind,
    name,
    JSON.stringify({ ...p.style, visibleTimeframes: p.visibleTimeframes }),
  );

export const deleteTemplate = (kind: string, name: string) => deleteDrawingTemplate(kind, name);
