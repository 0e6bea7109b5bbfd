// Shown instead of the application when the local database could not be opened. It shows
// before the locale provider, in the browser's language.

import { translate } from '../locale/locale';

export function browserPrefersChinese(): boolean {
  return (
    typeof navigator !== 'undefined' && (navigator.language ?? '').toLowerCase().startsWith('zh')
  );
}

export function StorageErrorPage({ error }: { error: string }) {
  const locale = browserPrefersChinese() ? 'zh' : 'en';
  return (
    <main role="alert" className="kx-storage-error" style={{ padding: '2rem', userSelect: 'text' }}>
      <h1>{translate(locale, 'frame.storageHeading')}</h1>
      <p>{translate(locale, 'frame.storageBody')}</p>
      <pre style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', userSelect: 'text' }}>
        {error}
      </pre>
    </main>
  );
}
