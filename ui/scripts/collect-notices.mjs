// Collects the inventory of the open-source components that the bundle ships
// (the runtime dependencies and theirs) with their licence texts, into
// src/legal/notices.json. Run after changing dependencies.

import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const rootPkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));

const seen = new Map();
function visit(name) {
  if (seen.has(name)) return;
  const dir = join(root, 'node_modules', name);
  const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const licenceFile = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
  seen.set(name, {
    ecosystem: 'npm',
    name,
    version: pkg.version,
    license: typeof pkg.license === 'string' ? pkg.license : 'UNKNOWN',
    source: typeof pkg.repository === 'string' ? pkg.repository : (pkg.repository?.url ?? ''),
    licenseText:
      licenceFile && existsSync(join(dir, licenceFile))
        ? readFileSync(join(dir, licenceFile), 'utf8')
        : '',
  });
  for (const dep of Object.keys(pkg.dependencies ?? {})) visit(dep);
}
for (const dep of Object.keys(rootPkg.dependencies ?? {})) visit(dep);

// Each distinct licence text is stored once; components point at it.
const texts = [];
const components = [...seen.values()]
  .sort((a, b) => a.name.localeCompare(b.name))
  .map(({ licenseText, ...c }) => {
    let at = texts.indexOf(licenseText);
    if (at < 0) at = texts.push(licenseText) - 1;
    return { ...c, notices: [{ file: 'LICENSE', text: at }] };
  });
writeFileSync(
  join(root, 'src/legal/notices.json'),
  `${JSON.stringify({ components, texts }, null, 2)}\n`,
);
console.log(`${components.length} components, ${texts.length} licence texts`);
