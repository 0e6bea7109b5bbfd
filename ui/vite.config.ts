import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { dictionariesAsJson, dictionaryFile } from './vite-plugins/dictionariesAsJson.ts';

// `vite build --mode e2e` (npm run build:e2e) builds the interface for the desktop program's
// end-to-end test into dist-e2e with the test page hook; every other build leaves it out.
// The test builds (that one, and `--mode browser-test`, which the browser tests build for
// themselves) also hang each chart engine on its container as `__kxEngine`.
export default defineConfig(({ mode }) => ({
  // A language's texts ship as JSON text (vite-plugins/dictionariesAsJson.ts).
  plugins: [
    react(),
    dictionariesAsJson([dictionaryFile('dictionaryEn'), dictionaryFile('dictionaryZh')]),
  ],
  define: {
    __NUVOR_TEST_HOOK__: JSON.stringify(mode === 'e2e'),
    __NUVOR_ENGINE_HANDLE__: JSON.stringify(mode === 'e2e' || mode === 'browser-test'),
  },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    modulePreload: { polyfill: false },
    // Everything the start page imports is one file. Without this the bundler's helpers, which
    // the start bundle and the later views (the release notes' renderer) both call, would become
    // a file of their own beside the table of embedded files. The application's shell is a chunk
    // of its own (views/shell/loadShell.ts), and what it shares with the later views (the chart
    // engine, the drawings, the workspace) one more, which each of the two fetches beside itself.
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: 'index', tags: ['$initial'], priority: 2 },
            { name: 'shellShared', minShareCount: 2, priority: 1 },
          ],
        },
      },
    },
  },
  worker: {
    format: 'es',
  },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    // Outside a faked shell the commands take the browser preview, as the bundle's start sets up.
    setupFiles: ['tests/previewSetup.ts'],
    benchmark: { include: ['tests/**/*.bench.ts'] },
    environment: 'node',
    // A case waits for nothing but its own work; the bound only ends a case that hangs. Sized for
    // two busy cores (the heaviest tables take about a second alone and a few under load).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
}));
