import { defineConfig } from 'vite';

// `npm run build:bench-pages`: the start-up benchmark's React page (reactScreen.ts) as one
// classic script with React's production build in it, for a page that inlines it.
export default defineConfig({
  define: { 'process.env.NODE_ENV': JSON.stringify('production') },
  publicDir: false,
  build: {
    outDir: new URL('../dist-bench', import.meta.url).pathname,
    minify: true,
    emptyOutDir: true,
    reportCompressedSize: false,
    lib: {
      entry: new URL('./reactScreen.ts', import.meta.url).pathname,
      formats: ['iife'],
      name: 'nuvorReactScreen',
      fileName: () => 'react-screen.js',
    },
  },
});
