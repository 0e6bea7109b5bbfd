// The legal notices as a dialog over the whole window: closed by Escape or a press outside it.

import { lazy, Suspense, useEffect } from 'react';
import { useLocale } from '../../locale/LocaleProvider';

const ThirdPartyNotices = lazy(() => import('../../legal/ThirdPartyNotices'));

export function NoticesDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);
  return (
    <div
      className="kx-backdrop kx-notices-backdrop"
      onPointerDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className="kx-dialog kx-notices-dialog" role="dialog" aria-label={t('shell.legal')}>
        <Suspense fallback={null}>
          <ThirdPartyNotices />
        </Suspense>
      </div>
    </div>
  );
}
