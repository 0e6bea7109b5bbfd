// Every test file starts as the bundle does in a plain browser: the preview
// answers whatever is asked outside a faked shell.
import { providePreviewBackend } from '../src/core/backend';
import { previewBackend } from '../src/preview/backend';

providePreviewBackend(previewBackend);
