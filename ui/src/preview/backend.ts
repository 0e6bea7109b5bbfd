// The backend of the browser preview. Typed as `Backend`, so a command wrapper
// added to the interface does not compile until the preview answers it too
// (with its own data, or a "desktop only" refusal).

import type { Backend } from '../core/backend';
import { previewChart } from './previewChart';
import { previewData } from './previewData';
import { previewServices } from './previewServices';

export const previewBackend: Backend = {
  kind: 'preview',
  ...previewData,
  ...previewServices,
  ...previewChart,
};
