// The legend over the plot: one row per main-pane indicator with its values at the
// crosshair (or the last bar), and a toolbar at the top of each indicator sub-pane.

import { useState } from 'react';
import type { LegendValue, PaneBox } from '../../chart/engine';
import type { IndicatorMetadata } from '../../core/types';
import type { IndicatorInstance } from '../../workspace/workspace';
import { useLocale } from '../../locale/LocaleProvider';
import { symbolCode } from '../../market/vocabulary';
import { useServices } from '../services/ShellServices';
import { indicatorTitle } from '../indicators/titles';
import { moveIndicator } from '../indicators/instances';

interface Props {
  indicators: IndicatorInstance[];
  values: LegendValue[];
  boxes: PaneBox[];
  onChange: (next: IndicatorInstance[]) => void;
  onSettings: (instanceId: string) => void;
  onCollapse: (paneId: string, collapsed: boolean) => void;
  onMaximize: (paneId: string | null) => void;
  compares: CompareStatus[];
  onRemoveCompare: (symbolId: string | null) => void;
}

export interface CompareStatus {
  symbolId: string;
  color: string;
  status: 'loading' | 'ready' | 'error';
}

const label = (inst: IndicatorInstance, catalog: readonly IndicatorMetadata[]) =>
  indicatorTitle(
    inst.kind,
    inst.params,
    catalog.find((m) => m.kind === inst.kind),
  );

const fmt = (v: number) =>
  !Number.isFinite(v)
    ? '—'
    : Math.abs(v) >= 1000
      ? v.toFixed(2)
      : Math.abs(v) >= 1
        ? v.toFixed(3)
        : v.toPrecision(4);

export function Legend({
  indicators,
  values,
  boxes,
  onChange,
  onSettings,
  onCollapse,
  onMaximize,
  compares,
  onRemoveCompare,
}: Props) {
  const { t } = useLocale();
  const catalog = useServices().indicatorCatalog;
  const [mainCollapsed, setMainCollapsed] = useState(false);
  const maximized = boxes.find((b) => b.maximized)?.id ?? null;
  const byId = new Map(values.map((v) => [v.instanceId, v]));
  const main = indicators.filter((i) => byId.get(i.instanceId)?.paneId === 'main');
  const subs = indicators.filter((i) => {
    const v = byId.get(i.instanceId);
    return v && v.paneId !== 'main';
  });
  const update = (id: string, change: Partial<IndicatorInstance> | null) =>
    onChange(
      change === null
        ? indicators.filter((i) => i.instanceId !== id)
        : indicators.map((i) => (i.instanceId === id ? { ...i, ...change } : i)),
    );
  const move = (id: string, delta: -1 | 1) => {
    const next = moveIndicator(indicators, id, delta, catalog);
    if (next !== indicators) onChange(next);
  };
  const values_ = (id: string) =>
    byId.get(id)?.values.map((v) => (
      <b key={v.outputKey} style={{ color: v.color }}>
        {fmt(v.value)}
      </b>
    ));
  const rowActions = (inst: IndicatorInstance) => (
    <>
      <button
        type="button"
        className="kx-icon-btn"
        title={t('legend.settings')}
        aria-label={t('legend.settings')}
        onClick={() => onSettings(inst.instanceId)}
      >
        ⚙
      </button>
      <button
        type="button"
        className="kx-icon-btn"
        title={t(inst.visible ? 'legend.hide' : 'legend.show')}
        onClick={() => update(inst.instanceId, { visible: !inst.visible })}
      >
        {inst.visible ? '◉' : '○'}
      </button>
      <button
        type="button"
        className="kx-icon-btn"
        title={t('legend.remove')}
        onClick={() => update(inst.instanceId, null)}
      >
        ×
      </button>
    </>
  );
  return (
    <>
      {(main.length > 0 || compares.length > 0) && (
        <div className="kx-legend" data-legend="main">
          {main.length > 0 && (
            <button
              type="button"
              className="kx-icon-btn"
              title={t(mainCollapsed ? 'legend.expand' : 'legend.collapse')}
              onClick={() => setMainCollapsed(!mainCollapsed)}
            >
              {mainCollapsed ? t('legend.count', { n: main.length }) : '▾'}
            </button>
          )}
          {!mainCollapsed &&
            main.map((inst) => (
              <div
                key={inst.instanceId}
                className={inst.visible ? 'kx-legend-row' : 'kx-legend-row hidden'}
                data-instance={inst.instanceId}
              >
                <span translate="no">{label(inst, catalog)}</span>
                {inst.scaleBinding === 'OWN_SCALE' && (
                  <span className="kx-tag" title={t('pane.tagOwnTip')}>
                    {t('pane.tagOwn')}
                  </span>
                )}
                {inst.scaleBinding === 'NO_SCALE' && (
                  <span className="kx-tag" title={t('pane.tagNoScaleTip')}>
                    {t('pane.tagNoScale')}
                  </span>
                )}
                {inst.kind === 'VWAP' &&
                !byId.get(inst.instanceId)?.values.some((v) => Number.isFinite(v.value)) ? (
                  <span className="kx-muted">{t('pane.indicatorWarming')}</span>
                ) : (
                  values_(inst.instanceId)
                )}
                {rowActions(inst)}
              </div>
            ))}
          {compares.length > 0 && (
            <div className="kx-legend-compare" data-legend="compare">
              {compares.map((c) => (
                <div key={c.symbolId} className="kx-legend-row" data-compare={c.symbolId}>
                  <span className="kx-tag">{t('pane.compareTag')}</span>
                  <b style={{ color: c.color }} translate="no">
                    {symbolCode(c.symbolId)}
                  </b>
                  {c.status === 'loading' && (
                    <span className="kx-muted">{t('pane.compareLoading')}</span>
                  )}
                  {c.status === 'error' && (
                    <span className="kx-muted">{t('pane.compareNoData')}</span>
                  )}
                  <button
                    type="button"
                    className="kx-icon-btn"
                    title={t('shell.compareRemove')}
                    onClick={() => onRemoveCompare(c.symbolId)}
                  >
                    ×
                  </button>
                </div>
              ))}
              <button type="button" className="kx-btn" onClick={() => onRemoveCompare(null)}>
                {t('shell.compareClear')}
              </button>
            </div>
          )}
        </div>
      )}
      {subs.map((inst, k) => {
        const paneId = byId.get(inst.instanceId)!.paneId;
        const box = boxes.find((b) => b.id === paneId);
        if (!box || box.height <= 0) return null;
        return (
          <div
            key={inst.instanceId}
            className="kx-legend kx-legend-sub"
            style={{ top: box.top + 2 }}
            data-instance={inst.instanceId}
          >
            <div className={inst.visible ? 'kx-legend-row' : 'kx-legend-row hidden'}>
              <span translate="no">{label(inst, catalog)}</span>
              {values_(inst.instanceId)}
              {rowActions(inst)}
              <button
                type="button"
                className="kx-icon-btn"
                title={t('pane.moveUp')}
                disabled={k === 0}
                onClick={() => move(inst.instanceId, -1)}
              >
                ↑
              </button>
              <button
                type="button"
                className="kx-icon-btn"
                title={t('pane.moveDown')}
                disabled={k === subs.length - 1}
                onClick={() => move(inst.instanceId, 1)}
              >
                ↓
              </button>
              <button
                type="button"
                className="kx-icon-btn"
                title={t(box.collapsed ? 'pane.expandPane' : 'pane.collapsePane')}
                onClick={() => onCollapse(paneId, !box.collapsed)}
              >
                {box.collapsed ? '▸' : '▾'}
              </button>
              <button
                type="button"
                className="kx-icon-btn"
                title={t(maximized === paneId ? 'pane.restorePane' : 'pane.maximizePane')}
                onClick={() => {
                  onMaximize(maximized === paneId ? null : paneId);
                }}
              >
                ⤢
              </button>
            </div>
          </div>
        );
      })}
    </>
  );
}
