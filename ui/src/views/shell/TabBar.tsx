// The tab bar of the main window: select, rename, drag to reorder, close, new tab.

import { useRef, useState } from 'react';
import type { Translate } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import type { TabSet, WorkspaceTab } from '../../workspace/tabs';
import { DEFAULT_SYMBOL } from '../../workspace/workspace';

const MARKET_DOT: Record<string, string> = { CRYPTO: '#f59e0b', US: '#38bdf8', CN: '#f43f5e' };

/** A tab's title: its own, else the active pane's code with the timeframe or the pane count. */
export function tabTitle(tab: WorkspaceTab, t: Translate): string {
  if (tab.customTitle) return tab.customTitle;
  if (tab.isNewTab) return t('tabs.newTabTitle');
  const ws = tab.workspace;
  const active = ws.panes[ws.activePaneId];
  const n = Object.keys(ws.panes).length;
  const code = symbolCode(active?.symbolId ?? DEFAULT_SYMBOL);
  return n > 1 ? `${code} · ${n}P` : `${code} · ${active?.timeframe ?? ''}`;
}

export function TabBar({
  tabSet,
  onSelect,
  onClose,
  onNew,
  onRename,
  onReorder,
}: {
  tabSet: TabSet;
  onSelect: (id: string) => void;
  onClose: (id: string) => void;
  onNew: () => void;
  onRename: (id: string, title: string) => void;
  onReorder: (tabs: WorkspaceTab[]) => void;
}) {
  const { t } = useLocale();
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const drag = useRef<{ id: string; startX: number; moved: boolean; lastX: number } | null>(null);
  const justDragged = useRef(false);
  const barRef = useRef<HTMLDivElement>(null);
  const tabsRef = useRef(tabSet.tabs);
  tabsRef.current = tabSet.tabs;
  const closable = tabSet.tabs.length > 1;

  const onMove = (e: PointerEvent) => {
    const d = drag.current;
    const bar = barRef.current;
    if (!d || !bar) return;
    if (!d.moved && Math.abs(e.clientX - d.startX) < 5) return;
    d.moved = true;
    const tabs = tabsRef.current;
    const i = tabs.findIndex((x) => x.id === d.id);
    const els = Array.from(bar.querySelectorAll<HTMLElement>('.kx-tab'));
    const me = els[i];
    if (!me) return;
    const box = me.getBoundingClientRect();
    const centre = box.left + box.width / 2 + (e.clientX - d.lastX);
    const left = els[i - 1]?.getBoundingClientRect();
    const right = els[i + 1]?.getBoundingClientRect();
    let to = i;
    if (left && centre < left.left + left.width * 0.52) to = i - 1;
    else if (right && centre > right.left + right.width * 0.48) to = i + 1;
    if (to !== i) {
      const next = [...tabs];
      [next[i], next[to]] = [next[to], next[i]];
      tabsRef.current = next;
      onReorder(next);
      d.lastX = e.clientX;
    }
  };
  const onUp = () => {
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerup', onUp);
    justDragged.current = drag.current?.moved ?? false;
    drag.current = null;
  };

  const commit = (id: string) => {
    onRename(id, draft.trim());
    setEditing(null);
  };

  return (
    <div className="kx-tabbar" ref={barRef} role="tablist" aria-label={t('tabs.barAria')}>
      {tabSet.tabs.map((tab) => {
        const title = tabTitle(tab, t);
        const ws = tab.workspace;
        const market = ws.panes[ws.activePaneId]?.symbolId.split(':')[0] ?? '';
        return (
          <div
            key={tab.id}
            role="tab"
            aria-selected={tab.id === tabSet.activeTabId}
            className={tab.id === tabSet.activeTabId ? 'kx-tab active' : 'kx-tab'}
            data-tab-id={tab.id}
            aria-label={title}
            data-tip={`${title} · ${t('tabs.tabHint')}`}
            onPointerDown={(e) => {
              if (e.button !== 0 || editing === tab.id) return;
              drag.current = { id: tab.id, startX: e.clientX, moved: false, lastX: e.clientX };
              window.addEventListener('pointermove', onMove);
              window.addEventListener('pointerup', onUp);
            }}
            onClick={() => {
              if (justDragged.current) {
                justDragged.current = false;
                return;
              }
              onSelect(tab.id);
            }}
            onAuxClick={(e) => {
              if (e.button === 1 && closable) onClose(tab.id);
            }}
            onDoubleClick={() => {
              setDraft(tab.customTitle ?? title);
              setEditing(tab.id);
            }}
          >
            {tab.isNewTab ? (
              <span className="kx-tab-grid">▦</span>
            ) : (
              <span
                className="kx-tab-dot"
                style={{ background: MARKET_DOT[market] ?? '#64748b' }}
              />
            )}
            {editing === tab.id ? (
              <input
                autoFocus
                className="kx-tab-input"
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                onBlur={() => commit(tab.id)}
                onKeyDown={(e) => {
                  if (e.nativeEvent.isComposing) return;
                  if (e.key === 'Enter') commit(tab.id);
                  else if (e.key === 'Escape') setEditing(null);
                }}
              />
            ) : (
              <span className="kx-tab-title">{title}</span>
            )}
            {closable && (
              <button
                type="button"
                className="kx-tab-close"
                aria-label={t('tabs.closeTab')}
                onPointerDown={(e) => e.stopPropagation()}
                onClick={(e) => {
                  e.stopPropagation();
                  onClose(tab.id);
                }}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
      <button
        type="button"
        className="kx-tab-new"
        aria-label={t('tabs.newTab')}
        data-tip={t('tabs.newTab')}
        onClick={onNew}
      >
        +
      </button>
    </div>
  );
}
