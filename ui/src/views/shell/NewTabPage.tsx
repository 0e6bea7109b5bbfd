// The new-tab page: saved workspace templates, the grid presets and quick starts.

import { useState } from 'react';
import type { WorkspaceLayoutRecord } from '../../core/types';
import { DATE_LOCALE } from '../../locale/locale';
import { useLocale } from '../../locale/LocaleProvider';
import { PresetButtons } from '../common/PresetButtons';
import { SHELL_COMMANDS, useCommandAvailable } from './useCommandAvailable';
import { symbolCode } from '../../market/vocabulary';
import { paneOrder, paneRects, parseWorkspace, type GridPreset } from '../../workspace/workspace';

export function NewTabPage({
  layouts,
  canDuplicate,
  onLoad,
  onDelete,
  onPreset,
  onOpenSymbol,
  onDuplicate,
}: {
  layouts: WorkspaceLayoutRecord[];
  canDuplicate: boolean;
  onLoad: (layout: WorkspaceLayoutRecord) => void;
  onDelete: (layout: WorkspaceLayoutRecord) => void;
  onPreset: (preset: GridPreset) => void;
  onOpenSymbol: () => void;
  onDuplicate: () => void;
}) {
  const { t, locale } = useLocale();
  const canSave = useCommandAvailable(SHELL_COMMANDS.save);
  const [filter, setFilter] = useState('');
  const cards = layouts
    .map((l) => {
      const ws = typeof l.payloadJson === 'string' ? parseWorkspace(l.payloadJson) : null;
      if (!ws) return null;
      const order = paneOrder(ws.root).map((id) => ws.panes[id]);
      const summary =
        order
          .slice(0, 3)
          .map((p) => `${symbolCode(p.symbolId)} ${p.timeframe}`)
          .join(' · ') + (order.length > 3 ? ` +${order.length - 3}` : '');
      return { layout: l, ws, order, summary };
    })
    .filter((c): c is NonNullable<typeof c> => c !== null)
    .sort((a, b) => b.layout.updatedAtMs - a.layout.updatedAtMs);
  const q = filter.trim().toLowerCase();
  const shown = q
    ? cards.filter(
        (c) => c.layout.name.toLowerCase().includes(q) || c.summary.toLowerCase().includes(q),
      )
    : cards;
  const when = (ms: number) =>
    new Intl.DateTimeFormat(DATE_LOCALE[locale], {
      month: 'short',
      day: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
    }).format(ms);
  return (
    <div className="kx-newtab">
      <h2>{t('newTab.title')}</h2>
      {cards.length > 4 && (
        <input
          className="kx-input"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder={t('newTab.filterPlaceholder')}
        />
      )}
      <div className="kx-cards">
        {cards.length === 0 && (
          <div className="kx-empty">
            {t('newTab.noTemplatesTitle')}
            {/* The hint names the layout menu's Save only where this build has it. */}
            <div className="kx-muted">
              {canSave ? t('newTab.noTemplatesHint') : t('offer.savedHere')}
            </div>
          </div>
        )}
        {cards.length > 0 && shown.length === 0 && (
          <div className="kx-empty">{t('newTab.noMatch')}</div>
        )}
        {shown.map(({ layout, ws, order, summary }) => {
          const { rects } = paneRects(ws);
          return (
            <div key={layout.id} className="kx-card" data-layout-id={layout.id}>
              <button type="button" className="kx-card-main" onClick={() => onLoad(layout)}>
                <div className="kx-mini">
                  {order.map((p) => {
                    const r = rects[p.paneId];
                    return (
                      <div
                        key={p.paneId}
                        className="kx-mini-pane"
                        style={{
                          left: `${r.x * 100}%`,
                          top: `${r.y * 100}%`,
                          width: `${r.w * 100}%`,
                          height: `${r.h * 100}%`,
                        }}
                      >
                        {order.length <= 4 ? symbolCode(p.symbolId) : ''}
                      </div>
                    );
                  })}
                </div>
                <b>{layout.name}</b>
                <span>{t('settings.paneCount', { n: order.length })}</span>
                <span className="kx-muted">{summary}</span>
                <span className="kx-muted">{when(layout.updatedAtMs)}</span>
              </button>
              <button
                type="button"
                className="kx-icon-btn"
                title={t('settings.deleteWorkspace')}
                onClick={() => onDelete(layout)}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      <h3>{t('newTab.quickStart')}</h3>
      <div className="kx-presets">
        <PresetButtons onPreset={onPreset} />
        <button type="button" className="kx-btn" onClick={onOpenSymbol}>
          {t('newTab.openSymbol')}
        </button>
        {canDuplicate && (
          <button type="button" className="kx-btn" onClick={onDuplicate}>
            {t('newTab.duplicatePrev')}
          </button>
        )}
      </div>
    </div>
  );
}
