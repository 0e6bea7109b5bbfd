// A small test harness for the browser tests: named cases run in order, each
// with a fresh browser context, and a closing "N passed, N failed" line.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// How long a case waits for the page's state. Only a fault lets the wait run out, so it is sized
// for two busy cores, not for the usual case.
export const PATIENCE_MS = 60_000;

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Debian's Chromium, headless. Playwright starts it on a fresh temporary
 * profile folder (its own --user-data-dir); each case takes its own context.
 */
/** The legal documents' version the interface asks the user to accept (legal/acknowledgement.ts). */
export const LEGAL_VERSION = readFileSync(
  new URL('../src/legal/acknowledgement.ts', import.meta.url),
  'utf8',
).match(/LEGAL_VERSION = '([^']+)'/)[1];

/** Stores an acknowledgement of `version` in the page's storage unless one is there. */
function acceptLegalNotice(version) {
  const key = 'nuvor.legal.acknowledgement';
  if (localStorage.getItem(key) === null)
    localStorage.setItem(
      key,
      JSON.stringify({ version, acknowledgedAt: new Date().toISOString() }),
    );
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    // Every wait of a context's pages (a selector, a function, a click's target) has the one
    // patience unless it says otherwise.
    // Its user has accepted the current legal notice, unless `legalNotice` is set: then a page
    // starts at the first-run notice.
    newContext: async ({ legalNotice = false, ...options } = {}) => {
      const context = await browser.newContext({
        viewport: { width: 1280, height: 760 },
        locale: 'en-US',
        ...options,
      });
      context.setDefaultTimeout(PATIENCE_MS);
      if (!legalNotice) await context.addInitScript(acceptLegalNotice, LEGAL_VERSION);
      return context;
    },
    version: () => browser.version(),
    close: () => browser.close(),
  };
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export async function runCases(cases, lanes = 1) {
  let passed = 0;
  let failed = 0;
  let next = 0;
  // Each lane takes the next case as soon as its last one ended. Cases keep to their own
  // browser contexts, so two can run side by side: most of a case's time is spent waiting on
  // the page, not computing.
  const lane = async () => {
    while (next < cases.length) {
      const [name, fn] = cases[next++];
      const started = Date.now();
      try {
        await fn();
        passed += 1;
        console.log(`  ok   ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed += 1;
        console.log(`  FAIL ${name}\n       ${e instanceof Error ? (e.stack ?? e.message) : e}`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, lanes) }, lane));
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

/**
 * Runs the cases of a module started on its own (`node browser-tests/<module>.mjs`): KX_CASES
 * picks by name, pictures go to KX_SHOTS_DIR (else build/dev/screenshots); exits with the
 * outcome. Does nothing when the module was imported.
 */
export async function runAlone(moduleUrl, makeCases) {
  if (!process.argv[1] || fileURLToPath(moduleUrl) !== process.argv[1]) return;
  const browser = await launchBrowser();
  const uiRoot = fileURLToPath(new URL('..', import.meta.url));
  const results = process.env.KX_SHOTS_DIR ?? join(uiRoot, '..', 'build', 'dev', 'screenshots');
  const only = process.env.KX_CASES;
  const cases = makeCases({ browser, results }).filter(Boolean);
  let ok;
  try {
    ok = await runCases(only ? cases.filter(([n]) => n.includes(only)) : cases);
  } finally {
    await browser.close();
  }
  process.exit(ok ? 0 : 1);
}
