// The keyboard-shortcuts dialog ("?"): the window's bindings by column, in the active locale.

import { useLocale } from '../../locale/LocaleProvider';
import { keyLabel } from './keys';

type Row = [keys: string, en: string, zh: string];

const COLUMNS: Array<[en: string, zh: string, rows: Row[]]> = [
  [
    'Navigation',
    '导航',
    [
      ['⌘K', 'Symbol search', '搜索品种'],
      ['A–Z', 'Search starting with the letter', '以该字母开始搜索'],
      ['⌘T', 'New tab', '新建标签页'],
      ['1–999 + s m h d w M', 'Quick timeframe, Enter applies', '快速周期，回车确认'],
      ['← / →', 'Replay step back / forward', '复盘后退 / 前进一根'],
      ['⌘⇧S', 'Chart snapshot', '图表快照'],
      ['Esc', 'Close menu or restore pane', '关闭菜单或还原窗格'],
      ['?', 'Keyboard shortcuts', '快捷键'],
    ],
  ],
  [
    'Layout',
    '布局',
    [
      ['⌘1', '1×1 Single', '单图 1×1'],
      ['⌘2', '2 Columns', '双列 2×1'],
      ['⌘⇧2', '2 Rows', '双行 1×2'],
      ['⌘4', '2×2 Quad', '四图 2×2'],
      ['⌘6', '3×2 Six', '六图 3×2'],
      ['⌘8', '4×2 Eight', '八图 4×2'],
      ['Alt+Enter', 'Maximize / restore pane', '最大化 / 还原窗格'],
      ['Tab / ⇧Tab', 'Next / previous pane', '下一个 / 上一个窗格'],
    ],
  ],
];

export function ShortcutsDialog({
  onClose,
  snapshot,
}: {
  onClose: () => void;
  /** Whether the chart snapshot is available in this build. */
  snapshot: boolean;
}) {
  const { locale } = useLocale();
  const zh = locale === 'zh';
  return (
    <div className="kx-backdrop" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="kx-dialog kx-shortcuts" role="dialog" aria-label="Keyboard shortcuts">
        <h2>{zh ? '快捷键' : 'Keyboard shortcuts'}</h2>
        <div className="kx-shortcut-columns">
          {COLUMNS.map(([en, cn, rows]) => (
            <section key={en}>
              <h3>{zh ? cn : en}</h3>
              <dl>
                {rows
                  .filter(([keys]) => snapshot || keys !== '⌘⇧S')
                  .map(([keys, d, dz]) => (
                    <div key={keys} className="kx-shortcut">
                      <dt>
                        <kbd>{keyLabel(keys)}</kbd>
                      </dt>
                      <dd>{zh ? dz : d}</dd>
                    </div>
                  ))}
              </dl>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
