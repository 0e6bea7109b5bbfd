// The settings menu of the top bar: the data sources, performance monitor, push channels, backup
// and restore, the update check with its version pill, keyboard shortcuts, the legal pages,
// theme and language.

import { useLocale } from '../../locale/LocaleProvider';
import { CheckRow } from '../common/CheckRow';
import { Segmented } from '../common/Segmented';

export function SettingsMenu({
  perfMonitor,
  onPerfMonitor,
  onShortcuts,
  onNotices,
  onDataSources,
  onBackup,
  onUpdates,
  onPush,
  update,
}: {
  perfMonitor: boolean;
  onPerfMonitor: (on: boolean) => void;
  onShortcuts: () => void;
  onNotices: () => void;
  onDataSources: () => void;
  onBackup: () => void;
  onUpdates: () => void;
  onPush: () => void;
  update: { offered: string | null; running: string | null };
}) {
  const { t, locale, setLocale, themeMode, setThemeMode } = useLocale();
  return (
    <div className="kx-popover kx-settings-menu">
      <button type="button" className="kx-btn" data-action="data-sources" onClick={onDataSources}>
        {t('settings.dataSources')} <span className="kx-muted">{t('settings.configure')}</span>
      </button>
      <CheckRow checked={perfMonitor} onChange={onPerfMonitor}>
        {t('shell.perfMonitor')}
      </CheckRow>
      <button type="button" className="kx-btn" data-action="push" onClick={onPush}>
        {t('push.menu')}
      </button>
      <button type="button" className="kx-btn" data-action="backup" onClick={onBackup}>
        {t('backup.menu')}
      </button>
      <button type="button" className="kx-btn" data-action="updates" onClick={onUpdates}>
        {t('updates.menu')}{' '}
        {(update.offered ?? update.running) && (
          <span className={`kx-version-pill ${update.offered ? 'kx-offered' : ''}`}>
            v{update.offered ?? update.running}
          </span>
        )}
      </button>
      <button type="button" className="kx-btn" data-action="shortcuts" onClick={onShortcuts}>
        {t('settings.shortcuts')} <span className="kx-muted">?</span>
      </button>
      <button type="button" className="kx-btn" data-action="notices" onClick={onNotices}>
        {t('shell.legal')}
      </button>
      <Segmented
        name="theme"
        label={t('settings.appearance')}
        value={themeMode}
        onChange={setThemeMode}
        options={[
          { value: 'dark', label: t('settings.themeDark') },
          { value: 'light', label: t('settings.themeLight') },
        ]}
      />
      <Segmented
        name="language"
        label={t('settings.language')}
        value={locale}
        onChange={setLocale}
        options={[
          { value: 'zh', label: t('settings.langZh') },
          { value: 'en', label: <span lang="en">{t('settings.langEn')}</span> },
        ]}
      />
    </div>
  );
}
