import js from '@eslint/js';
import globals from 'globals';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

// The views and the pane reach the drawing engine through its one façade.
const DRAWING_ENGINE = 'Import the drawing engine from chart/drawingEngine.';

export default tseslint.config(
  { ignores: ['dist', 'dist-e2e', 'dist-bench', 'dist-browser-test', 'node_modules', 'test-results'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.browser, ...globals.worker } },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      // A chart pane's effects wait for the window's first frame (views/chart/paintedEffect.ts).
      'react-hooks/exhaustive-deps': ['warn', { additionalHooks: '(usePaintedEffect)' }],
    },
  },
  {
    // The views and the core wrappers never reach into the browser preview: where the preview
    // lacks something it answers through its backend, chosen in one place. The views reach the
    // drawing engine through its façade.
    files: ['src/views/**/*.{ts,tsx}', 'src/core/**/*.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            { group: ['**/preview/*'], message: 'Ask the backend instead.' },
            { group: ['**/chart/drawings/*'], message: DRAWING_ENGINE },
          ],
        },
      ],
    },
  },
  {
    // The pane's controllers are free of any view framework: the views use them, never back.
    files: ['src/pane/**/*.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: [{ name: 'react', message: 'The pane controllers stay framework-free.' }],
          patterns: [
            { group: ['**/preview/*'], message: 'Ask the backend instead.' },
            { group: ['**/views/*'], message: 'The views use the pane controllers, not back.' },
            { group: ['**/chart/drawings/*'], message: DRAWING_ENGINE },
          ],
        },
      ],
    },
  },
  {
    files: ['**/*.{js,mjs}'],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.node, ...globals.browser } },
  },
);
