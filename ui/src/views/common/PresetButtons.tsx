// A button for each grid preset, with its shortcut where the menu shows it.

import { useLocale } from '../../locale/LocaleProvider';
import { GRID_PRESETS, type GridPreset } from '../../workspace/workspace';
import { keyLabel } from '../shell/keys';

export const presetTextKey = (preset: GridPreset) => `settings.preset${preset}`;

export function PresetButtons({
  onPreset,
  withKeys = false,
}: {
  onPreset: (preset: GridPreset) => void;
  withKeys?: boolean;
}) {
  const { t } = useLocale();
  return GRID_PRESETS.map((p) => (
    <button
      key={p.id}
      type="button"
      className="kx-btn"
      data-preset={p.id}
      onClick={() => onPreset(p.id)}
    >
      {t(presetTextKey(p.id))}
      {withKeys && <span className="kx-muted"> {keyLabel(p.keys)}</span>}
    </button>
  ));
}
