// The interface's texts are written as TypeScript tables, a module per part of the interface,
// and a language's whole dictionary is one chunk of its own (src/locale/locale.ts). Bundled as
// written, that chunk is one object literal of some 1,500 texts, which the web view has to parse
// and compile as code before the start can render. The build hands it the same table as JSON
// text instead, which the page reads in a fraction of that time at the start. The table is taken
// from the modules themselves when the build loads them, so the sources stay as they are and the
// tests read the same modules.

import { fileURLToPath } from 'node:url';
import { runnerImport, type Plugin } from 'vite';

/** The absolute path of the dictionary module `name` of the interface (src/locale). */
export const dictionaryFile = (name: string): string =>
  fileURLToPath(new URL(`../src/locale/${name}.ts`, import.meta.url));

type Texts = Record<string, string>;

/** The table `name` of module `file`, or a build error saying what in it is not a text. */
function textsOf(file: string, name: string, value: unknown): Texts {
  if (typeof value !== 'object' || value === null || Array.isArray(value))
    throw new Error(`${file}: the export ${name} is not a table of texts`);
  for (const [key, text] of Object.entries(value))
    if (typeof text !== 'string') throw new Error(`${file}: ${name}["${key}"] is not a text`);
  return value as Texts;
}

/**
 * The code of a module with the exports of the dictionary module `file`, each of its tables read
 * from JSON text, and the modules that `file` was made from.
 */
export async function dictionaryModuleAsJson(file: string): Promise<{
  code: string;
  dependencies: string[];
}> {
  const { module, dependencies } = await runnerImport<Record<string, unknown>>(file, {
    configFile: false,
    logLevel: 'error',
  });
  const code = Object.entries(module)
    .map(([name, value]) => {
      const json = JSON.stringify(textsOf(file, name, value));
      return `export const ${name} = JSON.parse(${JSON.stringify(json)});\n`;
    })
    .join('');
  return { code, dependencies };
}

/** Builds each of `files` (absolute paths of dictionary modules) as JSON text. */
export function dictionariesAsJson(files: readonly string[]): Plugin {
  const targets = new Set(files);
  return {
    name: 'nuvor:dictionaries-as-json',
    apply: 'build',
    async load(id) {
      if (!targets.has(id)) return null;
      const { code, dependencies } = await dictionaryModuleAsJson(id);
      for (const dependency of dependencies) this.addWatchFile(dependency);
      return code;
    },
  };
}
