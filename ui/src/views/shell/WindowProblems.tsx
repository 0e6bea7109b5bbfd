// The window's problems (a refused indicator catalog, events it cannot follow): each says what
// failed in the interface's language with the core's text after it, until it is dismissed.

import { useLocale } from '../../locale/LocaleProvider';
import type { WindowProblem } from './windowFeeds';

export function WindowProblems({
  problems,
  onDismiss,
}: {
  problems: readonly WindowProblem[];
  onDismiss: (key: WindowProblem['key']) => void;
}) {
  const { t } = useLocale();
  if (problems.length === 0) return null;
  return (
    <div className="kx-window-problems" role="alert">
      {problems.map((p) => (
        <p key={p.key} data-problem={p.key}>
          <span>{t(`windowProblem.${p.key}`, { err: p.detail })}</span>
          <button
            type="button"
            className="kx-icon-btn"
            title={t('windowProblem.dismiss')}
            aria-label={t('windowProblem.dismiss')}
            onClick={() => onDismiss(p.key)}
          >
            ×
          </button>
        </p>
      ))}
    </div>
  );
}
