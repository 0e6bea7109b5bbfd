// The update check as the interface keeps it: the user's update preferences, when a silent check
// at start is due, whether a result offers an update, which links of a release may be opened
// (the core's trusted-link rule), and how the platform and a download's size are written.

export const UPDATE_PREFS_KEY = 'nuvor.updates.prefs.v1';
/** A silent check runs at most once in this long. */
export const SILENT_CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;
/** How long after the start a due silent check runs. */
export const SILENT_CHECK_DELAY_MS = 3500;

export interface UpdatePrefs {
  autoCheckEnabled: boolean;
  skippedVersion: string | null;
  lastCheckedAtMs: number | null;
}

export const DEFAULT_UPDATE_PREFS: UpdatePrefs = {
  autoCheckEnabled: true,
  skippedVersion: null,
  lastCheckedAtMs: null,
};

/** The stored preferences; each invalid member falls back to its default. */
export function parseUpdatePrefs(text: string | null): UpdatePrefs {
  let v: Record<string, unknown> = {};
  try {
    const parsed: unknown = text === null ? null : JSON.parse(text);
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed))
      v = parsed as Record<string, unknown>;
  } catch {
    // Unreadable: the defaults.
  }
  return {
    autoCheckEnabled:
      typeof v.autoCheckEnabled === 'boolean'
        ? v.autoCheckEnabled
        : DEFAULT_UPDATE_PREFS.autoCheckEnabled,
    skippedVersion: typeof v.skippedVersion === 'string' ? v.skippedVersion : null,
    lastCheckedAtMs:
      typeof v.lastCheckedAtMs === 'number' && Number.isFinite(v.lastCheckedAtMs)
        ? v.lastCheckedAtMs
        : null,
  };
}

/** Whether a silent check is due at `now`: automatic checks on, the last unknown or a day old. */
export function silentCheckDue(prefs: UpdatePrefs, now: number): boolean {
  return (
    prefs.autoCheckEnabled &&
    (prefs.lastCheckedAtMs === null || now - prefs.lastCheckedAtMs >= SILENT_CHECK_INTERVAL_MS)
  );
}

/** The version a check result offers, or null: an update that is not the skipped version. */
export function offeredVersion(result: Record<string, unknown> | null, prefs: UpdatePrefs) {
  if (!result || result.status !== 'update_available') return null;
  const latest = typeof result.latestVersion === 'string' ? result.latestVersion : '';
  return latest !== '' && latest !== prefs.skippedVersion ? latest : null;
}

const WEB_HOST = 'github.com';
const REPOSITORY_PATH = '/Ordwyn/Nuvor';

/**
 * The core's trusted-link rule: an absolute https URL on GitHub's web host (no subdomain, no
 * trailing dot) whose path, as the URL parser writes it, begins with the repository's path.
 */
export function isTrustedReleaseUrl(link: string): boolean {
  let url: URL;
  try {
    url = new URL(link.trim());
  } catch {
    return false;
  }
  return (
    url.protocol === 'https:' &&
    url.hostname === WEB_HOST &&
    url.pathname.startsWith(REPOSITORY_PATH)
  );
}

const OS_LABELS: Record<string, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };
const ARCH_LABELS: Record<string, string> = { aarch64: 'Apple Silicon / ARM64' };

/** "macOS · Apple Silicon / ARM64": the platform as the dialog shows it. */
export function platformLabel(os: unknown, arch: unknown): string {
  const o = String(os ?? '');
  const a = String(arch ?? '');
  return [OS_LABELS[o] ?? o, ARCH_LABELS[a] ?? a].filter(Boolean).join(' · ');
}

/** A download's size in B, KB or MB, the latter two with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
