// The legal notices as a dialog over the whole window, in the shared modal: focus kept inside,
// closed by its button, Escape or a press outside, the focus given back to the settings button.

import { lazy, Suspense } from 'react';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal, ModalClose } from '../common/Modal';

const ThirdPartyNotices = lazy(() => import('../../legal/ThirdPartyNotices'));

export function NoticesDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  return (
    <Modal
      label={t('shell.legal')}
      className="kx-notices-dialog"
      onClose={onClose}
      returnFocus=".kx-settings-btn"
    >
      <Suspense fallback={null}>
        <ThirdPartyNotices />
      </Suspense>
      <ModalClose onClose={onClose} />
    </Modal>
  );
}
