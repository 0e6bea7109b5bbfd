// The settings menu of the top bar: performance monitor, keyboard shortcuts, the legal notices,
// theme and language.

import { useLocale } from '../../locale/LocaleProvider';

export function SettingsMenu({
  perfMonitor,
  onPerfMonitor,
  onShortcuts,
  onNotices,
}: {
  perfMonitor: boolean;
  onPerfMonitor: (on: boolean) => void;
  onShortcuts: () => void;
  onNotices: () => void;
}) {
  const { t, locale, setLocale, themeMode, setThemeMode } = useLocale();
  const zh = locale === 'zh';
  return (
    <div className="kx-popover kx-settings-menu">
      <label className="kx-check">
        <input
          type="checkbox"
          checked={perfMonitor}
          onChange={(e) => onPerfMonitor(e.target.checked)}
        />
        {zh ? '性能监视器' : 'Performance monitor'}
      </label>
      <button type="button" className="kx-btn" onClick={onShortcuts}>
        {t('settings.shortcuts')} <span className="kx-muted">?</span>
      </button>
      <button type="button" className="kx-btn" data-action="notices" onClick={onNotices}>
        {zh ? '法律与隐私' : 'Legal & Privacy'}
      </button>
      <div className="kx-segmented" role="group" aria-label="theme">
        {(['dark', 'light'] as const).map((m) => (
          <button
            key={m}
            type="button"
            data-value={m}
            className={themeMode === m ? 'kx-btn active' : 'kx-btn'}
            onClick={() => setThemeMode(m)}
          >
            {m === 'dark' ? t('settings.themeDark') : t('settings.themeLight')}
          </button>
        ))}
      </div>
      <div className="kx-segmented" role="group" aria-label="language">
        {(['zh', 'en'] as const).map((l) => (
          <button
            key={l}
            type="button"
            data-value={l}
            className={locale === l ? 'kx-btn active' : 'kx-btn'}
            onClick={() => setLocale(l)}
          >
            {l === 'zh' ? t('settings.langZh') : t('settings.langEn')}
          </button>
        ))}
      </div>
    </div>
  );
}
