// The compare menu of the top bar: the active pane's compared symbols in their colours, with
// their remove buttons, "Add" and "Clear all".

import { COMPARE_COLORS } from '../../chart/engine';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { MAX_COMPARE, type PaneConfig } from '../../workspace/workspace';

export function CompareMenu({
  pane,
  onRemove,
  onAdd,
  onClear,
}: {
  pane: PaneConfig;
  onRemove: (symbolId: string) => void;
  onAdd: () => void;
  onClear: () => void;
}) {
  const { t } = useLocale();
  return (
    <div className="kx-popover kx-compare-menu">
      {pane.compareSymbols.map((sym, i) => (
        <div key={sym} className="kx-row" data-compare={sym}>
          <b style={{ color: COMPARE_COLORS[i % COMPARE_COLORS.length] }}>{symbolCode(sym)}</b>
          <span className="kx-spacer" />
          <button
            type="button"
            className="kx-icon-btn"
            data-tip={t('shell.compareRemove')}
            aria-label={t('shell.compareRemove')}
            onClick={() => onRemove(sym)}
          >
            ×
          </button>
        </div>
      ))}
      <button
        type="button"
        className="kx-btn"
        disabled={pane.compareSymbols.length >= MAX_COMPARE}
        onClick={onAdd}
      >
        + {t('shell.compareAdd')}
      </button>
      <button type="button" className="kx-btn" data-action="clear" onClick={onClear}>
        {t('shell.compareClear')}
      </button>
    </div>
  );
}
