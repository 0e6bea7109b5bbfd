// The watchlist's group tabs: a click selects, a double-click (or F2) renames in place, a
// right-click (or the context-menu key) opens the group menu; in edit mode each tab has a
// delete chip and the bar below offers Rename, Clear and Delete. The last group stays.

import { useEffect, useRef, useState } from 'react';
import type { WatchlistGroup } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';

/** A one-field form: Enter or OK commits the trimmed text (empty cancels), Escape cancels. */
export function InlineForm({
  initial,
  placeholder,
  onDone,
}: {
  initial: string;
  placeholder: string;
  onDone: (text: string | null) => void;
}) {
  const { t } = useLocale();
  const [text, setText] = useState(initial);
  return (
    <form
      className="kx-wl-inline"
      onSubmit={(e) => {
        e.preventDefault();
        onDone(text.trim() || null);
      }}
    >
      <input
        autoFocus
        className="kx-input"
        value={text}
        placeholder={placeholder}
        aria-label={placeholder}
        maxLength={64}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.preventDefault();
          e.stopPropagation();
          onDone(null);
        }}
      />
      <button type="submit" className="kx-btn kx-btn-small">
        {t('wl.ok')}
      </button>
    </form>
  );
}

export function GroupTabs({
  groups,
  activeId,
  editing,
  onSelect,
  onRename,
  onClear,
  onDelete,
}: {
  groups: readonly WatchlistGroup[];
  activeId: string | null;
  editing: boolean;
  onSelect: (id: string) => void;
  onRename: (id: string, name: string) => void;
  onClear: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const { t } = useLocale();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const last = groups.length <= 1;
  const active = groups.find((g) => g.id === activeId) ?? null;

  useEffect(() => {
    if (!menu) return;
    menuRef.current?.querySelector<HTMLElement>('button')?.focus();
    const press = (e: PointerEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenu(null);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      setMenu(null);
    };
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('keydown', key, true);
    return () => {
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('keydown', key, true);
    };
  }, [menu]);

  const renameForm = (g: WatchlistGroup) => (
    <InlineForm
      initial={g.name}
      placeholder={t('wl.renameGroupPlaceholder')}
      onDone={(name) => {
        setRenaming(null);
        if (name && name !== g.name) onRename(g.id, name);
      }}
    />
  );
  const menuGroup = menu ? groups.find((g) => g.id === menu.id) : null;

  return (
    <>
      <div className="kx-wl-tabs" role="tablist" aria-label={t('wl.title')}>
        {groups.map((g) =>
          renaming === g.id ? (
            <span key={g.id}>{renameForm(g)}</span>
          ) : (
            <span key={g.id} className="kx-wl-tab-wrap">
              <button
                type="button"
                role="tab"
                translate="no"
                aria-selected={g.id === activeId}
                className={g.id === activeId ? 'kx-wl-tab active' : 'kx-wl-tab'}
                data-group={g.id}
                title={t('wl.groupHint', { name: g.name, n: g.symbols.length })}
                onClick={() => onSelect(g.id)}
                onDoubleClick={() => setRenaming(g.id)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ id: g.id, x: e.clientX, y: e.clientY });
                }}
                onKeyDown={(e) => {
                  if (e.key === 'F2') setRenaming(g.id);
                  else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
                    const r = e.currentTarget.getBoundingClientRect();
                    setMenu({ id: g.id, x: r.left, y: r.bottom });
                  } else return;
                  e.preventDefault();
                }}
              >
                {g.name} ({g.symbols.length})
              </button>
              {editing && !last && (
                <button
                  type="button"
                  className="kx-wl-chip-x"
                  title={t('wl.deleteGroup', { name: g.name })}
                  aria-label={t('wl.deleteGroup', { name: g.name })}
                  onClick={() => onDelete(g.id)}
                >
                  ×
                </button>
              )}
            </span>
          ),
        )}
      </div>
      {editing && active && renaming !== active.id && (
        <div className="kx-wl-editbar">
          <button
            type="button"
            className="kx-btn kx-btn-small"
            onClick={() => setRenaming(active.id)}
          >
            {t('wl.renameShort')}
          </button>
          <button
            type="button"
            className="kx-btn kx-btn-small"
            disabled={active.symbols.length === 0}
            onClick={() => onClear(active.id)}
          >
            {t('wl.clearGroup')}
          </button>
          <button
            type="button"
            className="kx-btn kx-btn-small kx-danger"
            disabled={last}
            title={last ? t('wl.cannotDeleteLast') : t('wl.deleteGroup', { name: active.name })}
            onClick={() => onDelete(active.id)}
          >
            {t('wl.deleteShort')}
          </button>
        </div>
      )}
      {menu && menuGroup && (
        <div
          ref={menuRef}
          className="kx-popover kx-context-menu kx-wl-menu"
          role="menu"
          aria-label={t('wlx.groupMenu')}
          style={{
            position: 'fixed',
            left: Math.max(0, Math.min(menu.x, window.innerWidth - 220)),
            top: Math.max(0, Math.min(menu.y, window.innerHeight - 190)),
            right: 'auto',
          }}
        >
          <button
            type="button"
            role="menuitem"
            className="kx-menu-item"
            onClick={() => {
              setMenu(null);
              setRenaming(menuGroup.id);
            }}
          >
            {t('wl.renameGroup')}
          </button>
          <button
            type="button"
            role="menuitem"
            className="kx-menu-item"
            disabled={menuGroup.symbols.length === 0}
            onClick={() => {
              setMenu(null);
              onClear(menuGroup.id);
            }}
          >
            {t('wl.clearGroup')}
          </button>
          <button
            type="button"
            role="menuitem"
            className="kx-menu-item"
            disabled={last}
            title={last ? t('wl.cannotDeleteLast') : undefined}
            onClick={() => {
              setMenu(null);
              onDelete(menuGroup.id);
            }}
          >
            {t('wl.deleteGroup', { name: menuGroup.name })}
          </button>
        </div>
      )}
    </>
  );
}
