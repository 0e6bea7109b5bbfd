// A test page of some views alone: their harness module (src/testing/) built once into one
// script and one style sheet, served from a page origin of its own so that it has storage.

import react from '@vitejs/plugin-react';
import { build } from 'vite';

const builds = new Map();

/** The harness at `entry` as one script and one style sheet (built once per run). */
export async function harnessBundle(entry, name) {
  if (builds.has(entry)) return builds.get(entry);
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    plugins: [react()],
    define: {
      'process.env.NODE_ENV': '"production"',
      __NUVOR_TEST_HOOK__: 'false',
      __NUVOR_ENGINE_HANDLE__: 'false',
    },
    build: {
      write: false,
      minify: false,
      cssCodeSplit: false,
      lib: { entry, formats: ['iife'], name, fileName: () => 'page.js' },
    },
  });
  const files = (Array.isArray(out) ? out[0] : out).output;
  const bundle = {
    js: files.find((f) => f.fileName.endsWith('.js')).code,
    css: files
      .filter((f) => f.fileName.endsWith('.css'))
      .map((f) => f.source)
      .join('\n'),
  };
  builds.set(entry, bundle);
  return bundle;
}

/** A new context and page showing the bundle in `locale` and `theme`; `page.errors` collects. */
export async function openHarnessPage(
  browser,
  bundle,
  { locale = 'en', theme = 'dark', init = null } = {},
) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  if (init) await context.addInitScript(init);
  await context.addInitScript(
    ([l, th]) => {
      localStorage.setItem('nuvor.locale.v1', l);
      localStorage.setItem('nuvor.theme.v1', th);
    },
    [locale, theme],
  );
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const html =
    `<!doctype html><html data-theme="${theme}"><head><style>${bundle.css}</style></head>` +
    `<body style="margin:0"><div id="root"></div><script>${bundle.js.replaceAll('</script', '<\\/script')}</script></body></html>`;
  await context.route('http://kx.test/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
  await page.goto('http://kx.test/page.html');
  page.errors = errors;
  page.close2 = () => context.close();
  return page;
}
