// The script of a benchmark page, not of the interface: it draws a screen of the program, saved
// as the element tree under its root, into an empty root with React, at once, while the page is
// parsed. The desktop start-up benchmark shows that page in the bare web view beside the same
// screen saved as static HTML: what React itself costs the web view for the interface's first
// screen, without the program's components, state or data.

import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { elementOf, type SavedNode } from './savedTree';

const saved = document.getElementById('nuvor-saved-tree');
const root = document.getElementById('root');
if (saved && root) {
  const tree = JSON.parse(saved.textContent ?? '[]') as SavedNode[];
  const reactRoot = createRoot(root);
  flushSync(() => reactRoot.render(tree.map(elementOf)));
}
