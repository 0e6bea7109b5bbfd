// A small test harness for the browser tests: named cases, a few at a time, each
// with fresh browser contexts, and a closing "N passed, N failed" line.

import { chromium } from 'playwright-core';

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
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    newContext: (options = {}) =>
      browser.newContext({
        viewport: { width: 1280, height: 760 },
        locale: 'en-US',
        ...options,
      }),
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

/**
 * Runs the named cases, `jobs` at a time (KX_BROWSER_JOBS, default 3), each on contexts of its
 * own in the one browser. Most of a case's time is spent waiting on the page (idle checks,
 * retry delays, animation frames), so a few run side by side even on two cores. A case's line
 * is printed when it ends, with what it logged itself; the summary keeps the cases' order.
 */
export async function runCases(cases, { jobs = Number(process.env.KX_BROWSER_JOBS) || 3 } = {}) {
  let passed = 0;
  let failed = 0;
  const failures = [];
  let next = 0;
  const worker = async () => {
    while (next < cases.length) {
      const [name, fn] = cases[next++];
      const started = Date.now();
      try {
        await fn();
        passed += 1;
        console.log(`  ok   ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed += 1;
        failures.push(name);
        console.log(`  FAIL ${name}\n       ${e instanceof Error ? (e.stack ?? e.message) : e}`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(jobs, cases.length)) }, worker));
  for (const name of failures) console.log(`  failed: ${name}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}
