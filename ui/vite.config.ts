import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// `vite build --mode e2e` (npm run build:e2e) builds the interface for the desktop program's
// end-to-end test into dist-e2e with the test page hook; every other build leaves it out.
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  define: {
    __NUVOR_TEST_HOOK__: JSON.stringify(mode === 'e2e'),
  },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    modulePreload: { polyfill: false },
  },
  worker: {
    format: 'es',
  },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    benchmark: { include: ['tests/**/*.bench.ts'] },
    environment: 'node',
  },
}));
