// The interface's error for a failed chart load, made from the core's rejection.

export class ChartLoadFailure extends Error {
  readonly code: string;
  readonly retryAfterMs: number | null;
  constructor(message: string, code: string, retryAfterMs: number | null) {
    super(message);
    this.name = 'ChartLoadFailure';
    this.code = code;
    this.retryAfterMs = retryAfterMs;
  }
}

/** A ChartLoadFailure for a {code, message} rejection; any other value passes on as an error. */
export function toChartLoadError(reason: unknown): Error {
  if (typeof reason === 'object' && reason !== null && !(reason instanceof Error)) {
    const r = reason as Record<string, unknown>;
    if (typeof r.message === 'string' && typeof r.code === 'string') {
      const retry = r.retryAfterMs;
      const retryAfterMs =
        typeof retry === 'number' && Number.isFinite(retry) ? Math.max(1, retry) : null;
      return new ChartLoadFailure(r.message, r.code, retryAfterMs);
    }
  }
  if (reason instanceof Error) return reason;
  return new Error(String(reason));
}

/** The text of a failure for display: an error's message, or the value's text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
