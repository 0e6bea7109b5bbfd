// The TradingView import: a .txt or .csv file read as text, or pasted text, parsed as it
// changes, with a preview that puts only the rows in view in the page, and the target: a new
// group (named after the file) or the current one.

import { useDeferredValue, useMemo, useState } from 'react';
import type { WatchlistGroup } from '../../core/types';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { groupNameFromFile, parseImportList, type ImportedList } from './importList';

const PREVIEW_ROW = 20;
const PREVIEW_HEIGHT = 220;

export function ImportDialog({
  currentGroup,
  onImport,
  onClose,
}: {
  currentGroup: WatchlistGroup | null;
  onImport: (target: 'new' | 'current', name: string, list: ImportedList) => void;
  onClose: () => void;
}) {
  const { t } = useLocale();
  const [text, setText] = useState('');
  const [name, setName] = useState(() => t('wlx.defaultName'));
  const [target, setTarget] = useState<'new' | 'current'>('new');
  const [scroll, setScroll] = useState(0);
  const deferred = useDeferredValue(text);
  const parsed = useMemo(() => parseImportList(deferred), [deferred]);
  const sectionCount = new Set(Object.values(parsed.sections)).size;
  const first = Math.max(0, Math.floor(scroll / PREVIEW_ROW) - 4);
  const last = Math.min(parsed.symbols.length, first + Math.ceil(PREVIEW_HEIGHT / PREVIEW_ROW) + 8);

  return (
    <Modal label={t('wlx.importTitle')} className="kx-wl-import" onClose={onClose}>
      <h2 className="kx-dialog-title">{t('wlx.importTitle')}</h2>
      <label className="kx-field">
        {t('wlx.importFile')}
        <input
          type="file"
          accept=".txt,.csv,text/plain,text/csv"
          onChange={(e) => {
            const file = e.target.files?.[0];
            if (!file) return;
            void file.text().then((content) => {
              setText(content);
              const base = groupNameFromFile(file.name);
              if (base) setName(base);
            });
          }}
        />
      </label>
      <textarea
        className="kx-input kx-wl-paste"
        rows={6}
        value={text}
        placeholder={t('wlx.importPaste')}
        aria-label={t('wlx.importPaste')}
        onChange={(e) => setText(e.target.value)}
      />
      <div className="kx-wl-import-stats" role="status">
        <span>{t('wlx.importParsed', { n: parsed.symbols.length })}</span>
        <span className="kx-muted">·</span>
        <span>{t('wlx.importSections', { n: sectionCount })}</span>
      </div>
      <div
        className="kx-wl-preview"
        style={{ height: PREVIEW_HEIGHT }}
        onScroll={(e) => setScroll(e.currentTarget.scrollTop)}
      >
        <div style={{ height: parsed.symbols.length * PREVIEW_ROW, position: 'relative' }}>
          {parsed.symbols.slice(first, last).map((s, k) => (
            <div
              key={s}
              className="kx-wl-preview-row"
              style={{ top: (first + k) * PREVIEW_ROW, height: PREVIEW_ROW }}
              translate="no"
            >
              {s}
              {parsed.sections[s] ? ` [${parsed.sections[s]}]` : ''}
            </div>
          ))}
        </div>
      </div>
      {parsed.skipped.length > 0 && (
        <p className="kx-notice">
          {t('wlx.importSkipped', {
            list:
              parsed.skipped.slice(0, 20).join(', ') +
              (parsed.skipped.length > 20
                ? ` ${t('wlx.moreRows', { n: parsed.skipped.length - 20 })}`
                : ''),
          })}
        </p>
      )}
      <div className="kx-wl-import-target" role="radiogroup">
        <label className="kx-check">
          <input type="radio" checked={target === 'new'} onChange={() => setTarget('new')} />
          {t('wlx.targetNew')}
        </label>
        {target === 'new' && (
          <input
            className="kx-input"
            value={name}
            aria-label={t('wlx.groupName')}
            placeholder={t('wlx.groupName')}
            maxLength={64}
            onChange={(e) => setName(e.target.value)}
          />
        )}
        <label className="kx-check">
          <input
            type="radio"
            checked={target === 'current'}
            disabled={!currentGroup}
            onChange={() => setTarget('current')}
          />
          {t('wlx.targetCurrent')}
          {currentGroup ? ` (${currentGroup.name})` : ''}
        </label>
      </div>
      <div className="kx-dialog-actions">
        <span className="kx-spacer" />
        <button type="button" className="kx-btn" onClick={onClose}>
          {t('wlx.cancel')}
        </button>
        <button
          type="button"
          className="kx-btn kx-primary"
          disabled={!text.trim()}
          onClick={() => onImport(target, name.trim() || t('wlx.emptyName'), parseImportList(text))}
        >
          {t('wlx.importBtn')}
        </button>
      </div>
    </Modal>
  );
}
