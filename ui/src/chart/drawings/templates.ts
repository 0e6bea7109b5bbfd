// Drawing templates: remembered styles per kind and name ('' is the kind's default), kept in
// memory from the backend's store and reloaded on "drawing-templates-changed". Templates that an
// older build kept in browser storage are moved into the backend once; each is removed there
// only after the backend stored it.

import type { DrawingKind, DrawingObject, DrawingStyle } from './model';
import { isDrawingKind } from './model';

export interface DrawingTemplate {
  style: DrawingStyle;
  visibleTimeframes: string[];
}

export interface TemplateRecord {
  kind: string;
  name: string;
  payloadJson: string;
  updatedAtMs?: number;
}

export interface TemplateBackend {
  list(): Promise<unknown[]>;
  save(kind: string, name: string, payloadJson: string): Promise<unknown>;
}

export const TEMPLATE_KEY_PREFIX = 'nuvor.drawingTemplate.v1.';
const SAVE_DELAY_MS = 250;

/** The style a template keeps: without text, annotation position, image key, URL and aspect. */
export function templateStyle(style: DrawingStyle): DrawingStyle {
  const s = structuredClone(style);
  delete s.text;
  if (s.annotation) {
    const a = { ...s.annotation };
    for (const k of ['x', 'y', 'assetKey', 'url', 'aspect'] as const) delete a[k];
    s.annotation = a;
  }
  return s;
}

/** A payload's template, or null unless it has a colour text, a positive width and a timeframe list. */
export function readTemplatePayload(json: string): DrawingTemplate | null {
  let v: unknown;
  try {
    v = JSON.parse(json);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  const { visibleTimeframes, ...style } = v as Record<string, unknown>;
  if (typeof style.color !== 'string') return null;
  if (typeof style.lineWidth !== 'number' || !(style.lineWidth > 0)) return null;
  if (!Array.isArray(visibleTimeframes) || !visibleTimeframes.every((t) => typeof t === 'string'))
    return null;
  return {
    style: style as unknown as DrawingStyle,
    visibleTimeframes: visibleTimeframes as string[],
  };
}

export const templatePayload = (t: DrawingTemplate): string =>
  JSON.stringify({ ...templateStyle(t.style), visibleTimeframes: t.visibleTimeframes });

export class DrawingTemplates {
  private readonly byKind = new Map<string, Map<string, DrawingTemplate>>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly waiting = new Map<
    string,
    Array<{ resolve: () => void; reject: (e: unknown) => void }>
  >();

  constructor(private readonly backend: TemplateBackend) {}

  /** Reads every template from the core (again on "drawing-templates-changed"). */
  async reload(): Promise<void> {
    const records = await this.backend.list();
    this.byKind.clear();
    for (const r of records as TemplateRecord[]) {
      if (!r || typeof r.kind !== 'string' || typeof r.name !== 'string') continue;
      const t = typeof r.payloadJson === 'string' ? readTemplatePayload(r.payloadJson) : null;
      if (t) this.put(r.kind, r.name, t);
    }
  }

  private put(kind: string, name: string, t: DrawingTemplate): void {
    let m = this.byKind.get(kind);
    if (!m) this.byKind.set(kind, (m = new Map()));
    m.set(name, t);
  }

  get(kind: DrawingKind, name = ''): DrawingTemplate | null {
    return this.byKind.get(kind)?.get(name) ?? null;
  }

  names(kind: DrawingKind): string[] {
    return [...(this.byKind.get(kind)?.keys() ?? [])].filter((n) => n !== '').sort();
  }

  /** A new drawing's style and timeframes: the kind's default template, keeping the default text. */
  toolDefaults(kind: DrawingKind, kindStyle: DrawingStyle): DrawingTemplate | null {
    const t = this.get(kind);
    if (!t) return null;
    const style = structuredClone(t.style);
    if (kindStyle.text !== undefined) style.text = kindStyle.text;
    return { style, visibleTimeframes: [...t.visibleTimeframes] };
  }

  /**
   * The kind's default template becomes the drawing's style (keeping the default's visibility
   * ranges and timeframes): saved at once, or 250 ms after the last change of a slider.
   */
  followStyle(d: DrawingObject, coalesced: boolean): Promise<void> {
    const prior = this.get(d.kind);
    const style = templateStyle(d.style);
    if (prior?.style.visibility) style.visibility = prior.style.visibility;
    else delete style.visibility;
    const t: DrawingTemplate = { style, visibleTimeframes: prior?.visibleTimeframes ?? [] };
    this.put(d.kind, '', t);
    const save = () => this.backend.save(d.kind, '', templatePayload(t)).then(() => undefined);
    const waiting = this.waiting.get(d.kind) ?? [];
    this.waiting.delete(d.kind);
    clearTimeout(this.timers.get(d.kind));
    this.timers.delete(d.kind);
    const settle = (p: Promise<void>) => {
      // callers of a superseded slider change learn of the save that replaced theirs
      for (const w of waiting) p.then(w.resolve, w.reject);
      return p;
    };
    if (!coalesced) return settle(save());
    return new Promise((resolve, reject) => {
      this.waiting.set(d.kind, [...waiting, { resolve, reject }]);
      this.timers.set(
        d.kind,
        setTimeout(() => {
          this.timers.delete(d.kind);
          const all = this.waiting.get(d.kind) ?? [];
          this.waiting.delete(d.kind);
          const p = save();
          for (const w of all) p.then(w.resolve, w.reject);
        }, SAVE_DELAY_MS),
      );
    });
  }

  dispose(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }
}

/** "<kind>.default" → [kind, ''], "<kind>.named.<name>" → [kind, name]; null for other keys. */
export function parseTemplateKey(key: string): [DrawingKind, string] | null {
  if (!key.startsWith(TEMPLATE_KEY_PREFIX)) return null;
  const rest = key.slice(TEMPLATE_KEY_PREFIX.length);
  const dot = rest.indexOf('.');
  if (dot < 0) return null;
  const kind = rest.slice(0, dot);
  const tail = rest.slice(dot + 1);
  if (!isDrawingKind(kind)) return null;
  if (tail === 'default') return [kind, ''];
  if (tail.startsWith('named.') && tail.length > 6) return [kind, tail.slice(6)];
  return null;
}

/**
 * Moves the templates kept in browser storage into the core. A template is removed from the
 * browser only after the core stored it; a refused one stays for the next start.
 */
export async function migrateBrowserTemplates(
  storage: Storage,
  backend: TemplateBackend,
): Promise<{ moved: number; failed: number }> {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k && k.startsWith(TEMPLATE_KEY_PREFIX)) keys.push(k);
  }
  let moved = 0;
  let failed = 0;
  for (const key of keys) {
    const parsed = parseTemplateKey(key);
    const text = storage.getItem(key);
    const t = parsed && text !== null ? readTemplatePayload(text) : null;
    if (!parsed || !t) continue;
    try {
      await backend.save(parsed[0], parsed[1], templatePayload(t));
      storage.removeItem(key);
      moved++;
    } catch {
      failed++;
    }
  }
  return { moved, failed };
}
