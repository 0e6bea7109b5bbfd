import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import inventory from '../src/legal/notices.json';

const REPO = join(__dirname, '..', '..');
const read = (path: string) => readFileSync(join(REPO, path), 'utf8');

/**
 * The libraries the program's build finds, by the name the build finds them under, and the
 * component of the notices that covers each. Tools of the build and of the tests and
 * benchmarks (not in the program) are named with null.
 */
const FOUND: Record<string, string | null> = {
  Threads: null,
  PkgConfig: null,
  GTest: null,
  benchmark: null,
  nlohmann_json: null,
  fmt: '{fmt}',
  'tl-expected': 'tl::expected',
  'date-tz': 'date/tz',
  Boost: 'Boost (Asio, Beast)',
  OpenSSL: 'OpenSSL',
  CURL: 'libcurl',
  ZLIB: 'zlib',
  BROTLI: 'brotli',
  ICU: 'ICU',
  'libsqlite3.a': 'SQLite',
  GTK3: 'GTK 3',
  WEBKITGTK: 'WebKitGTK',
  APPINDICATOR: 'libayatana-appindicator',
  LIBNOTIFY: 'libnotify',
  LIBSECRET: 'libsecret',
};

function foundLibraries(): string[] {
  const text = ['cmake/NuvorDeps.cmake', 'nuvor-desktop/CMakeLists.txt', 'bench/CMakeLists.txt']
    .map(read)
    .join('\n');
  return [
    ...[...text.matchAll(/find_package\((\S+)/g)].map((m) => m[1]),
    ...[...text.matchAll(/pkg_check_modules\((\S+)/g)].map((m) => m[1]),
    ...[...text.matchAll(/find_library\(\S+ NAMES (\S+)/g)].map((m) => m[1]),
  ];
}

/**
 * The C libraries the desktop program calls by their own function names, by the names' prefix,
 * and the component that covers each. GLib and libsoup come in with GTK and WebKitGTK, so the
 * build never finds them by name, yet the shell calls them itself.
 */
const CALLED: [prefix: string, component: string][] = [
  ['g_', 'GLib'],
  ['soup_', 'libsoup'],
  ['gtk_', 'GTK 3'],
  ['webkit_', 'WebKitGTK'],
  ['app_indicator_', 'libayatana-appindicator'],
  ['notify_', 'libnotify'],
  ['secret_', 'libsecret'],
];

/** The desktop program's sources, as one text. */
function desktopSources(dir = 'nuvor-desktop/src'): string {
  return readdirSync(join(REPO, dir), { withFileTypes: true })
    .map((e) =>
      e.isDirectory()
        ? desktopSources(`${dir}/${e.name}`)
        : /\.(cpp|hpp|h)$/.test(e.name)
          ? read(`${dir}/${e.name}`)
          : '',
    )
    .join('\n');
}

describe('the open-source notices', () => {
  const names = inventory.components.map((c) => c.name);

  it('list every library the build links into the program', () => {
    const found = foundLibraries();
    expect(found.length).toBeGreaterThan(15);
    expect(found.filter((lib) => !(lib in FOUND))).toEqual([]);
    const needed = found.map((lib) => FOUND[lib]).filter((c): c is string => c !== null);
    expect(needed.filter((c) => !names.includes(c))).toEqual([]);
  });

  it('list every library whose functions the desktop program calls', () => {
    const sources = desktopSources();
    const called = CALLED.filter(([prefix]) =>
      new RegExp(`\\b${prefix}[a-z0-9_]+\\s*\\(`).test(sources),
    );
    // The shell's schemes answer through libsoup and its loops run on GLib's.
    expect(called.map(([, c]) => c)).toEqual(expect.arrayContaining(['GLib', 'libsoup']));
    expect(called.map(([, c]) => c).filter((c) => !names.includes(c))).toEqual([]);
  });

  it('list every package the interface bundles', () => {
    const pkg = JSON.parse(read('ui/package.json')) as { dependencies: Record<string, string> };
    const deps = Object.keys(pkg.dependencies);
    expect(deps.filter((d) => !names.includes(d))).toEqual([]);
  });

  it('give each component a version, a licence, how it is carried and its notice text', () => {
    for (const c of inventory.components) {
      expect(c.version, c.name).not.toBe('');
      expect(c.license, c.name).not.toMatch(/^(|UNKNOWN)$/);
      expect(['bundled', 'static', 'shared', 'headers', 'system'], c.name).toContain(c.carried);
      for (const n of c.notices) expect(inventory.texts[n.text].length, c.name).toBeGreaterThan(40);
    }
  });
});
