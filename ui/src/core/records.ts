// Checks on the user records that cross the contract: indicator instances kept
// in templates, and templates as the core stores them (items as JSON text).

import { isBuiltinKind } from '../packets/indicatorIdentity';
import type { IndicatorInstance, IndicatorTemplate } from './types';

export function isIndicatorInstance(item: unknown): item is IndicatorInstance {
  if (typeof item !== 'object' || item === null) return false;
  const i = item as Record<string, unknown>;
  const params = i.params;
  return (
    typeof i.instanceId === 'string' &&
    isBuiltinKind(i.kind) &&
    typeof i.visible === 'boolean' &&
    typeof params === 'object' &&
    params !== null &&
    !Array.isArray(params) &&
    Object.getPrototypeOf(params) === Object.prototype
  );
}

export interface StoredTemplateRecord {
  id: string;
  name: string;
  payloadJson: string;
  updatedAtMs: number;
}

/** The templates whose payload is a JSON list; unknown items are dropped, unreadable records skipped. */
export function templatesFromRecords(records: StoredTemplateRecord[]): IndicatorTemplate[] {
  const out: IndicatorTemplate[] = [];
  for (const r of records) {
    let payload: unknown;
    try {
      payload = JSON.parse(r.payloadJson);
    } catch {
      continue;
    }
    if (Array.isArray(payload)) {
      out.push({
        id: r.id,
        name: r.name,
        items: payload.filter(isIndicatorInstance),
        updatedAtMs: r.updatedAtMs,
      });
    }
  }
  return out;
}
