// Saved formula records as the core lists them, the validation result the editor reads, and
// what a save answers. Every member that crosses the boundary is checked here once; texts that
// come from the core (or from an imported backup) stay texts.

export interface CustomIndicatorRecord {
  id: string;
  name: string;
  shortName: string;
  placement: 'MAIN' | 'SUB_PANE';
  source: string;
  description: string;
  updatedAtMs: number;
}

export interface FormulaError {
  message: string;
  line: number;
  column: number;
}

export interface FormulaValidation {
  valid: boolean;
  error: FormulaError | null;
  params: Array<{ key: string; label: string; defaultValue: unknown }>;
  outputs: Array<{ key: string; label: string; plotType: string; defaultColor: string }>;
  referenceLines: Array<{ value: number }>;
  bandFill: boolean;
  recommendedWarmup: number;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const int = (v: unknown, d: number) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.max(1, Math.floor(v)) : d;

/** The records of `list_custom_indicators`; entries without an id are left out. */
export function readCustomRecords(raw: unknown): CustomIndicatorRecord[] {
  return list(raw)
    .map(obj)
    .filter((r) => typeof r.id === 'string' && r.id !== '')
    .map((r) => ({
      id: r.id as string,
      name: text(r.name),
      shortName: text(r.shortName),
      placement: r.placement === 'SUB_PANE' ? 'SUB_PANE' : 'MAIN',
      source: text(r.source),
      description: text(r.description),
      updatedAtMs: typeof r.updatedAtMs === 'number' ? r.updatedAtMs : 0,
    }));
}

/** A validation reply; a reply that does not read as one is an error at 1:1 with its text. */
export function readValidation(raw: unknown): FormulaValidation {
  const r = obj(raw);
  const e = r.error ? obj(r.error) : null;
  const valid = r.valid === true;
  return {
    valid,
    error: valid
      ? null
      : {
          message: text(e?.message) || 'Invalid formula',
          line: int(e?.line, 1),
          column: int(e?.column, 1),
        },
    params: list(r.params).map((p) => {
      const o = obj(p);
      return {
        key: text(o.key),
        label: text(o.label) || text(o.key),
        defaultValue: o.defaultValue,
      };
    }),
    outputs: list(r.outputs).map((p) => {
      const o = obj(p);
      return {
        key: text(o.key),
        label: text(o.label) || text(o.key),
        plotType: text(o.plotType) || 'LINE',
        defaultColor: text(o.defaultColor),
      };
    }),
    referenceLines: list(r.referenceLines)
      .map((x) => obj(x).value)
      .filter((v): v is number => typeof v === 'number' && Number.isFinite(v))
      .map((value) => ({ value })),
    bandFill: r.bandFill !== null && r.bandFill !== undefined,
    recommendedWarmup:
      typeof r.recommendedWarmup === 'number' && Number.isFinite(r.recommendedWarmup)
        ? r.recommendedWarmup
        : 0,
  };
}

/** The validation of a call that failed: an error at line 1, column 1 with the failure's text. */
export function failedValidation(error: unknown): FormulaValidation {
  const message = error instanceof Error ? error.message : String(error);
  return {
    valid: false,
    error: { message, line: 1, column: 1 },
    params: [],
    outputs: [],
    referenceLines: [],
    bandFill: false,
    recommendedWarmup: 0,
  };
}

/** The record to save: trimmed name and notes, an empty short name from the name's first 12 characters. */
export function recordToSave(draft: {
  id: string;
  name: string;
  shortName: string;
  placement: 'MAIN' | 'SUB_PANE';
  source: string;
  description: string;
}): CustomIndicatorRecord {
  const name = draft.name.trim().slice(0, 48);
  const short = draft.shortName.trim().slice(0, 18) || [...name].slice(0, 12).join('');
  return {
    id: draft.id,
    name,
    shortName: short,
    placement: draft.placement,
    source: draft.source,
    description: draft.description.trim().slice(0, 120),
    updatedAtMs: 0,
  };
}
