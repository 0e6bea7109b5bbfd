// Catches rendering errors of the views and offers a reload and the details.

import { Component, useState } from 'react';
import type { ErrorInfo, ReactNode } from 'react';
import { LOCALE_KEY, storageGet, translate } from '../locale/locale';
import { browserPrefersChinese } from './StorageErrorPage';

// Outside the locale provider: the stored language, else the browser's.
function boundaryChinese(): boolean {
  const stored = storageGet(LOCALE_KEY);
  if (stored === 'zh') return true;
  if (stored === 'en') return false;
  return browserPrefersChinese();
}

export function errorDetailsText(error: Error, componentStack: string | null): string {
  const parts = [`${error.name}: ${error.message}`];
  if (error.stack) parts.push('', error.stack);
  if (componentStack) parts.push('', `Component Stack:${componentStack}`);
  return parts.join('\n');
}

export function errorClipboardText(error: Error | null, componentStack: string | null): string {
  const name = error?.name || 'Error';
  const message = error?.message || 'Unknown error';
  const lines = [`Nuvor UI Error: ${name}: ${message}`, error?.stack ?? ''];
  if (componentStack) lines.push(`\nComponent Stack:${componentStack}`);
  return lines.filter((l) => l !== '').join('\n');
}

function ErrorScreen({ error, componentStack }: { error: Error; componentStack: string | null }) {
  const locale = boundaryChinese() ? 'zh' : 'en';
  const text = (key: string) => translate(locale, key);
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard
      ?.writeText(errorClipboardText(error, componentStack))
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), 1800);
      })
      .catch(() => {});
  };
  return (
    <main className="kx-error-boundary" role="alert">
      <div className="kx-error-boundary-card">
        <span className="kx-error-boundary-badge">Nuvor</span>
        <h1>{text('frame.crashHeading')}</h1>
        <p>{text('frame.crashBody')}</p>
        <div className="kx-error-boundary-actions">
          <button type="button" className="kx-btn active" onClick={() => location.reload()}>
            {text('frame.crashReload')}
          </button>
          <button type="button" className="kx-btn" onClick={copy}>
            {copied ? text('frame.crashCopied') : text('frame.crashCopy')}
          </button>
        </div>
        <details className="kx-error-boundary-details">
          <summary>{text('frame.crashDetails')}</summary>
          <pre>{errorDetailsText(error, componentStack)}</pre>
        </details>
      </div>
    </main>
  );
}

interface State {
  error: Error | null;
  componentStack: string | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(_error: unknown, info: ErrorInfo): void {
    this.setState({ componentStack: info.componentStack ?? null });
  }

  render() {
    if (this.state.error)
      return <ErrorScreen error={this.state.error} componentStack={this.state.componentStack} />;
    return this.props.children;
  }
}
