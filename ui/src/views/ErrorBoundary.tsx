// Catches rendering errors of the views and offers a reload and the details.

import { Component, useState } from 'react';
import type { ErrorInfo, ReactNode } from 'react';
import { LOCALE_KEY, storageGet } from '../locale/locale';
import { browserPrefersChinese } from './StorageErrorPage';

const TEXTS = {
  zh: {
    heading: '界面遇到意外错误',
    body: '你的本地数据库、自选列表、画线与交易计划不会因此丢失。可以立即重新加载界面恢复使用。',
    reload: '重新加载应用',
    copy: '复制错误详情',
    copied: '✓ 已复制错误信息',
    details: '技术详情（提交反馈前请勿包含个人密钥）',
  },
  en: {
    heading: 'Something went wrong in the interface',
    body: 'Your local database, watchlists, drawings, and trade plans remain safely stored. Reload the interface to continue.',
    reload: 'Reload App',
    copy: 'Copy Error Details',
    copied: '✓ Copied details',
    details: 'Technical details',
  },
};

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
  const text = boundaryChinese() ? TEXTS.zh : TEXTS.en;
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
        <h1>{text.heading}</h1>
        <p>{text.body}</p>
        <div className="kx-error-boundary-actions">
          <button type="button" className="kx-btn active" onClick={() => location.reload()}>
            {text.reload}
          </button>
          <button type="button" className="kx-btn" onClick={copy}>
            {copied ? text.copied : text.copy}
          </button>
        </div>
        <details className="kx-error-boundary-details">
          <summary>{text.details}</summary>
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
