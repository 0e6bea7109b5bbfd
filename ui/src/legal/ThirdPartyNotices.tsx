// The open-source notices: every third-party component the program carries (the interface's
// bundled packages and the core's libraries), how it is carried and its licence, with a text
// filter. Names and licence texts are shown as their authors wrote them.

import { useMemo, useState } from 'react';
import { useLocale } from '../locale/LocaleProvider';
import inventory from './notices.json';

/** How a component reaches the user, by the inventory's `carried` value. */
const CARRIED_KEYS: Record<string, string> = {
  bundled: 'legal.bundled',
  static: 'legal.static',
  shared: 'legal.shared',
  headers: 'legal.headers',
  system: 'legal.system',
};

export default function ThirdPartyNotices() {
  const { t } = useLocale();
  const [filter, setFilter] = useState('');
  const shown = useMemo(() => {
    const q = filter.trim().toLowerCase();
    return inventory.components.filter(
      (c) => q === '' || c.name.toLowerCase().includes(q) || c.license.toLowerCase().includes(q),
    );
  }, [filter]);
  return (
    <section className="kx-notices">
      <h2>{t('legal.title')}</h2>
      <input
        className="kx-notices-filter"
        value={filter}
        placeholder={t('legal.filter')}
        onChange={(e) => setFilter(e.target.value)}
      />
      <ul>
        {shown.map((c) => (
          <li key={`${c.ecosystem}:${c.name}`} data-component={c.name}>
            <details>
              <summary>
                <span translate="no">
                  {c.name} {c.version} · {c.license}
                </span>{' '}
                · {t(CARRIED_KEYS[c.carried] ?? 'legal.bundled')}
              </summary>
              {c.source && (
                <div className="kx-notices-source" translate="no">
                  {c.source}
                </div>
              )}
              {c.notices.map((n) => (
                <pre key={n.file} translate="no">
                  {inventory.texts[n.text]}
                </pre>
              ))}
            </details>
          </li>
        ))}
      </ul>
    </section>
  );
}
