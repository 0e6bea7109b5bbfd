// Shown instead of the application when the local database could not be opened.

const TEXTS = {
  zh: {
    heading: '无法打开本地数据库',
    body: '请检查文件权限与可用空间，然后重新打开 Nuvor。',
  },
  en: {
    heading: 'Local database could not be opened',
    body: 'Check file permissions and available disk space, then reopen Nuvor.',
  },
};

export function browserPrefersChinese(): boolean {
  return (
    typeof navigator !== 'undefined' && (navigator.language ?? '').toLowerCase().startsWith('zh')
  );
}

export function StorageErrorPage({ error }: { error: string }) {
  const text = browserPrefersChinese() ? TEXTS.zh : TEXTS.en;
  return (
    <main role="alert" className="kx-storage-error" style={{ padding: '2rem', userSelect: 'text' }}>
      <h1>{text.heading}</h1>
      <p>{text.body}</p>
      <pre style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere', userSelect: 'text' }}>
        {error}
      </pre>
    </main>
  );
}
