// The open-source notices: the components the program is built from, with a text filter.

import { useMemo, useState } from 'react';
import { useLocale } from '../locale/LocaleProvider';
import inventory from './notices.json';

export default function ThirdPartyNotices() {
  const { locale } = useLocale();
  const [filter, setFilter] = useState('');
  const zh = locale === 'zh';
  const shown = useMemo(() => {
    const q = filter.trim().toLowerCase();
    return inventory.components.filter(
      (c) => q === '' || c.name.toLowerCase().includes(q) || c.license.toLowerCase().includes(q),
    );
  }, [filter]);
  return (
    <section className="kx-notices">
      <h2>{zh ? '开源组件声明' : 'Open-source notices'}</h2>
      <input
        className="kx-notices-filter"
        value={filter}
        placeholder={zh ? '筛选组件' : 'Filter components'}
        onChange={(e) => setFilter(e.target.value)}
      />
      <ul>
        {shown.map((c) => (
          <li key={`${c.ecosystem}:${c.name}`}>
            <details>
              <summary>
                {c.name} {c.version} · {c.license} · {c.ecosystem}
              </summary>
              {c.source && <div className="kx-notices-source">{c.source}</div>}
              {c.notices.map((n) => (
                <pre key={n.file}>{inventory.texts[n.text]}</pre>
              ))}
            </details>
          </li>
        ))}
      </ul>
    </section>
  );
}
