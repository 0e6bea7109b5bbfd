// "New Trade Plan" in the top bar: opens the plan editor for the active pane.

import { useLocale } from '../../locale/LocaleProvider';
import { usePlans } from './PlanLayer';

export function NewPlanButton() {
  const { t } = useLocale();
  const { openEditor } = usePlans();
  return (
    <button type="button" className="kx-btn kx-new-plan-btn" onClick={() => openEditor()}>
      {t('topbar.newPlan')}
    </button>
  );
}
