// Collects the inventory of the open-source components that the program carries, with their
// licence texts, into src/legal/notices.json: the interface's runtime dependencies (and theirs)
// that the bundle ships, and the libraries of the core as Debian 12 packages them (read from
// each package's copyright file). Run after changing dependencies, on a machine with the
// packages of scripts/install-deps.sh installed.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const rootPkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));

// Dependencies that only a package's command-line program uses, which the bundle never holds
// (markdown-it's argument parser).
const NOT_BUNDLED = new Set(['argparse']);

const seen = new Map();
function visit(name) {
  if (seen.has(name) || NOT_BUNDLED.has(name)) return;
  const dir = join(root, 'node_modules', name);
  const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const licenceFile = readdirSync(dir).find((f) => /^(licen[cs]e|copying)([.-]|$)/i.test(f));
  seen.set(name, {
    ecosystem: 'npm',
    name,
    version: pkg.version,
    license: typeof pkg.license === 'string' ? pkg.license : 'UNKNOWN',
    carried: 'bundled',
    source: typeof pkg.repository === 'string' ? pkg.repository : (pkg.repository?.url ?? ''),
    licenseText:
      licenceFile && existsSync(join(dir, licenceFile))
        ? readFileSync(join(dir, licenceFile), 'utf8')
        : '',
  });
  for (const dep of Object.keys(pkg.dependencies ?? {})) visit(dep);
}
for (const dep of Object.keys(rootPkg.dependencies ?? {})) visit(dep);

// The core's libraries (cmake/NuvorDeps.cmake, nuvor-desktop/CMakeLists.txt): the Debian
// package whose copyright file covers it, how the executable carries it ("static": linked in;
// "shared": a shared library it loads; "headers": compiled in from header-only code; "system":
// a desktop library of the operating system it loads), and the stanza of that file that covers
// the library itself ("*" in a machine-readable file; a source file's name where the file has
// no "*" stanza; none: the whole file, which is not machine-readable).
const NATIVE = [
  { name: 'Boost (Asio, Beast)', pkg: 'libboost1.81-dev', carried: 'headers', files: '*' },
  { name: 'libcurl', pkg: 'libcurl4', carried: 'shared', files: '*' },
  { name: 'OpenSSL', pkg: 'libssl3', carried: 'shared', files: '*' },
  // libsqlite3.a comes from libsqlite3-dev, whose copyright file is the library's.
  { name: 'SQLite', pkg: 'libsqlite3-dev', carried: 'static', files: '*' },
  { name: 'zlib', pkg: 'zlib1g', carried: 'shared', files: '*' },
  { name: 'brotli', pkg: 'libbrotli1', carried: 'shared', files: '*' },
  { name: 'ICU', pkg: 'libicu72', carried: 'shared', files: '*' },
  { name: 'date/tz', pkg: 'libdate-tz3', carried: 'shared', files: '*' },
  { name: '{fmt}', pkg: 'libfmt9', carried: 'shared', files: '*' },
  { name: 'tl::expected', pkg: 'libexpected-dev', carried: 'headers', files: '*' },
  { name: 'GTK 3', pkg: 'libgtk-3-0', carried: 'system', files: '*' },
  {
    // GLib with GIO and GObject: the shell's main loops, objects, D-Bus calls and streams.
    name: 'GLib',
    pkg: 'libglib2.0-0',
    carried: 'system',
    files: '*',
    // The "*" stanza joins the licences of every file in the source tree; the libraries
    // themselves are under LGPL-2.1+, some of their files under LGPL-2+ or permissive terms.
    license: 'LGPL-2.1+, parts under LGPL-2+ and permissive licences',
  },
  // libsoup: the shell's own URI schemes answer through its server messages.
  { name: 'libsoup', pkg: 'libsoup-3.0-0', carried: 'system', files: '*' },
  {
    name: 'WebKitGTK',
    pkg: 'libwebkit2gtk-4.1-0',
    carried: 'system',
    files: '*',
    // The "*" stanza names BSD-2-clause, while the stanzas after it put most of WebCore and
    // JavaScriptCore under LGPL-2+ and many files under BSD-3-clause variants.
    license: 'BSD-2-clause and LGPL-2+ and BSD-3-clause, parts under other licences',
  },
  {
    name: 'libayatana-appindicator',
    pkg: 'libayatana-appindicator3-1',
    carried: 'system',
    files: 'src/app-indicator.c',
  },
  // A file that is not machine-readable: "version 2.1 of the License, or (at your option) any
  // later version" of the GNU Lesser General Public License.
  { name: 'libnotify', pkg: 'libnotify4', carried: 'system', license: 'LGPL-2.1+' },
  { name: 'libsecret', pkg: 'libsecret-1-0', carried: 'system', files: '*' },
];

/** The paragraphs of a Debian copyright file. */
const paragraphs = (text) => text.split(/\n[ \t]*\n/).filter((p) => p.trim() !== '');
const field = (para, name) => para.match(new RegExp(`^${name}:[ \\t]*(.*)$`, 'm'))?.[1].trim();

/** The stanza covering `files` and its licence, with the licence's own paragraph when apart. */
function stanza(text, files) {
  const paras = paragraphs(text);
  const hit = paras.find((p) => {
    const list = p.match(/^Files:([^]*?)(?=^\S|$(?![^]))/m)?.[1].split(/\s+/) ?? [];
    return list.includes(files);
  });
  if (!hit) throw new Error(`no stanza for ${files}`);
  const license = field(hit, 'License');
  // The licence's text in the stanza: the indented lines that follow its "License:" line.
  const after = hit
    .slice(hit.search(/^License:/m))
    .split('\n')
    .slice(1);
  const end = after.findIndex((line) => !/^\s/.test(line));
  const body = (end < 0 ? after : after.slice(0, end)).join('\n').trim();
  const own = body
    ? ''
    : (paras.find((p) => p.startsWith('License:') && field(p, 'License') === license) ?? '');
  return { license, text: [hit.trim(), own.trim()].filter(Boolean).join('\n\n') };
}

/** The upstream part of a Debian version: "1:1.2.13.dfsg-1" is 1.2.13, "3.0.1+ds-5" 3.0.1. */
const upstreamVersion = (debian) =>
  debian
    .replace(/^\d+:/, '')
    .replace(/-[^-]*$/, '')
    .replace(/[.+~](ds|dfsg)\d*$/, '');

for (const lib of NATIVE) {
  const path = `/usr/share/doc/${lib.pkg}/copyright`;
  const text = readFileSync(path, 'utf8');
  const found = lib.files ? stanza(text, lib.files) : { license: lib.license, text: text.trim() };
  const version = execFileSync('dpkg-query', ['-W', '-f=${Version}', lib.pkg], {
    encoding: 'utf8',
  });
  seen.set(lib.name, {
    ecosystem: 'debian',
    name: lib.name,
    version: upstreamVersion(version),
    license: lib.license ?? found.license,
    carried: lib.carried,
    source: `Debian ${lib.pkg}: ${path}`,
    licenseText: found.text,
  });
}

// Each distinct licence text is stored once; components point at it.
const texts = [];
const components = [...seen.values()]
  .sort((a, b) => a.ecosystem.localeCompare(b.ecosystem) || a.name.localeCompare(b.name))
  .map(({ licenseText, ...c }) => {
    let at = texts.indexOf(licenseText);
    if (at < 0) at = texts.push(licenseText) - 1;
    return { ...c, notices: [{ file: c.ecosystem === 'npm' ? 'LICENSE' : 'copyright', text: at }] };
  });
writeFileSync(
  join(root, 'src/legal/notices.json'),
  `${JSON.stringify({ components, texts }, null, 2)}\n`,
);
console.log(`${components.length} components, ${texts.length} licence texts`);
