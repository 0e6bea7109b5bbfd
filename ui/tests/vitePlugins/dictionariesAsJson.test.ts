// The build hands each language's dictionary to the page as JSON text made from the dictionary's
// own modules: the module it makes must give the page the very tables the sources hold, and a
// table with anything but texts in it must stop the build rather than ship something else.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import {
  dictionariesAsJson,
  dictionaryFile as dictionary,
  dictionaryModuleAsJson,
} from '../../vite-plugins/dictionariesAsJson';
import { EN } from '../../src/locale/dictionaryEn';
import { ZH } from '../../src/locale/dictionaryZh';

const dir = mkdtempSync(join(tmpdir(), 'nuvor-dictionaries-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));
let written = 0;

/** Writes `code` as a module of its own and imports it. */
async function evaluate(code: string): Promise<Record<string, unknown>> {
  const file = join(dir, `built-${(written += 1)}.mjs`);
  writeFileSync(file, code);
  return import(/* @vite-ignore */ pathToFileURL(file).href);
}

/** A dictionary module of the given source, in the folder of the test. */
function source(name: string, code: string): string {
  const file = join(dir, `${name}.ts`);
  writeFileSync(file, code);
  return file;
}

describe('a dictionary built as JSON text', () => {
  it.each([
    { language: 'English', file: dictionary('dictionaryEn'), name: 'EN', table: EN },
    { language: 'Chinese', file: dictionary('dictionaryZh'), name: 'ZH', table: ZH },
  ])(
    'gives the page the $language texts as the sources have them',
    async ({ file, name, table }) => {
      const built = await dictionaryModuleAsJson(file);
      const module = await evaluate(built.code);
      expect(Object.keys(module)).toEqual([name]);
      // Key for key, in the same order, every text the same.
      expect(Object.entries(module[name] as object)).toEqual(Object.entries(table));
      // The modules it was made from, for a build that watches them.
      expect(
        built.dependencies.some((d) => d.endsWith('frameEn.ts') || d.endsWith('frameZh.ts')),
      ).toBe(true);
    },
  );

  it('keeps texts that JSON and a script write differently', async () => {
    const table = {
      quotes: 'a "b" \'c\' `d`',
      escapes: 'back\\slash, new\nline, tab\t',
      template: '${not.a.parameter} {param}',
      separators: 'line\u2028paragraph\u2029',
      unicode: '画线 · ✓ — 😀',
    };
    const file = source('texts', `export const T = ${JSON.stringify(table)};\n`);
    const module = await evaluate((await dictionaryModuleAsJson(file)).code);
    expect(module.T).toEqual(table);
  });

  it.each([
    {
      what: 'a table with a number in it',
      code: "export const T = { a: 'x', b: 2 };",
      error: /T\["b"\] is not a text/,
    },
    {
      what: 'an export that is no table',
      code: 'export const N = 5;',
      error: /the export N is not a table of texts/,
    },
    {
      what: 'a list',
      code: "export const L = ['a'];",
      error: /the export L is not a table of texts/,
    },
  ])('stops the build on $what', async ({ what, code, error }) => {
    const file = source(what.replaceAll(' ', '-'), code);
    await expect(dictionaryModuleAsJson(file)).rejects.toThrow(error);
  });

  it('loads only the modules it was given, and only in a build', async () => {
    const plugin = dictionariesAsJson([dictionary('dictionaryEn')]);
    expect(plugin.apply).toBe('build');
    const load = plugin.load as (this: { addWatchFile(f: string): void }, id: string) => unknown;
    const watched: string[] = [];
    const context = { addWatchFile: (f: string) => void watched.push(f) };
    expect(await load.call(context, dictionary('dictionaryZh'))).toBeNull();
    expect(watched).toEqual([]);
    expect(String(await load.call(context, dictionary('dictionaryEn')))).toMatch(
      /^export const EN = JSON\.parse\(/,
    );
    expect(watched.length).toBeGreaterThan(1);
  });
});
