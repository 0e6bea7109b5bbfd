// Every test file starts as the bundle does in a plain browser: the preview
// answers whatever is asked outside a faked shell, and the texts of both languages are in.
import { providePreviewBackend } from '../src/core/backend';
import { previewBackend } from '../src/preview/backend';
import { loadDictionary } from '../src/locale/locale';

providePreviewBackend(previewBackend);

// The views' texts in both languages are in before any case, as the start fetches the chosen
// language's before its first render.
await Promise.all([loadDictionary('zh'), loadDictionary('en')]);
