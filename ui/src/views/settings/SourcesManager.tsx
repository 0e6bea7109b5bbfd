// The data sources manager: every provider per market with its endpoints, keys and live
// connection health. Statuses are polled only while it is open; every action marks its row
// busy, then reloads the statuses; the core announces every change to all windows
// ("market-provider-changed"), which reload theirs. Outside the desktop app it is read-only.

import { useCallback, useEffect, useRef, useState } from 'react';
import { forgetSavedEndpoint, preferChartSource, updateProviderConfig } from '../../core/commands';
import { backendKind } from '../../core/backend';
import { useLocale } from '../../locale/LocaleProvider';
import { Modal } from '../common/Modal';
import { Segmented } from '../common/Segmented';
import { AddApiDialog } from './AddApiDialog';
import { BridgeSection } from './BridgeSection';
import { KeyGuide } from './KeyGuide';
import { guideOffered, US_SOURCES, type GuideSection } from './keyGuide';
import { ProxyDialog } from './ProxyDialog';
import { SourceRow, type RowAction } from './SourceRow';
import {
  cryptoGroups,
  endpointRows,
  failureText,
  MAIN_PROVIDER,
  managerPage,
  marketRows,
  setHealth,
  SOURCE_MARKETS,
  sourceName,
  summaryText,
  type EndpointRow,
  type SourceMarket,
  type SourceStatus,
} from './sourcesModel';
import { useSourceStatuses } from './useSourceStatuses';

type Page = 'ALL' | SourceMarket | 'BRIDGE';

export function SourcesManager({
  market,
  onClose,
}: {
  /** The page to open on ("ALL", "CRYPTO", "US", "CN", "BRIDGE"; others mean all). */
  market?: string | null;
  onClose: () => void;
}) {
  const { t, locale } = useLocale();
  const opened = managerPage(market);
  const [page, setPage] = useState<Page>(opened);
  const [onlyActive, setOnlyActive] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);
  const [proxyOpen, setProxyOpen] = useState(false);
  // The market whose add dialog is open.
  const [addFor, setAddFor] = useState<SourceMarket | null>(null);
  const [guide, setGuide] = useState<GuideSection | null>(null);
  // The provider the guide asked to show: its row gets the focus once it is on the page.
  const [shownProvider, setShownProvider] = useState<string | null>(null);
  const keyIds = useRef(new Map<string, string>());
  const { statuses, loadError, refreshing, reload } = useSourceStatuses();
  const readOnly = backendKind() !== 'shell';

  useEffect(() => {
    if (!shownProvider) return;
    const row = document.querySelector<HTMLElement>(
      `.kx-sources-manager .kx-source-row[data-provider="${CSS.escape(shownProvider)}"]`,
    );
    if (!row) {
      // A provider this build lacks has no row to show.
      if (statuses) setShownProvider(null);
      return;
    }
    row.scrollIntoView({ block: 'nearest' });
    row.querySelector<HTMLElement>('button:not([disabled])')?.focus();
    setShownProvider(null);
  }, [shownProvider, page, statuses]);

  const run = useCallback(
    async (key: string, action: () => Promise<string>, secrets: string[] = []) => {
      setBusy(key);
      setNotice(null);
      try {
        const text = await action();
        setNotice({ text, error: false });
      } catch (e) {
        setNotice({ text: failureText(e, t, secrets), error: true });
      } finally {
        await reload();
        setBusy(null);
      }
    },
    [reload, t],
  );

  const onRowAction = (row: EndpointRow, a: RowAction) => {
    const s = row.status;
    const name = sourceName(s, locale);
    switch (a.kind) {
      case 'toggle':
        return void run(row.key, async () => {
          await updateProviderConfig({
            providerId: s.id,
            enabled: !row.active,
            endpointUrl: row.url,
          });
          return `${name} · ${row.active ? t('sources.disabled') : t('sources.enabled')}`;
        });
      case 'prefer':
        return void run(row.key, async () => {
          await preferChartSource(row.market, s.id);
          return `${name} · ${t('sources.chartDefault')}`;
        });
      case 'remove':
        return void run(row.key, async () => {
          await forgetSavedEndpoint(s.id, row.url);
          return row.preset ? t('ds.presetForgotten') : t('ds.customRemoved');
        });
      case 'clearKey':
        return void run(row.key, async () => {
          await updateProviderConfig({
            providerId: s.id,
            enabled: s.enabled,
            clearApiKey: true,
            endpointUrl: row.url,
          });
          keyIds.current.delete(s.id);
          return t('ds.keyCleared');
        });
      case 'saveKey':
        return void run(
          row.key,
          async () => {
            await updateProviderConfig({
              providerId: s.id,
              enabled: true,
              apiKey: a.token,
              endpointUrl: row.url,
            });
            if (a.keyId) keyIds.current.set(s.id, a.keyId);
            return row.active ? t('sources.apiKeySaved') : t('ds.savedEnabled', { name });
          },
          [a.token, ...a.token.split(':')],
        );
    }
  };

  const quickEnable = (m: SourceMarket, s: SourceStatus) =>
    void run(`quick:${m}`, async () => {
      await updateProviderConfig({
        providerId: s.id,
        enabled: true,
        endpointUrl: s.endpointUrl ?? s.presetEndpoint,
      });
      return `${sourceName(s, locale)} · ${t('sources.enabled')}`;
    });

  const onAdded = useCallback(
    (text: string) => {
      setAddFor(null);
      setNotice({ text, error: false });
      void reload();
    },
    [reload],
  );

  const rowView = (row: EndpointRow) => (
    <SourceRow
      key={row.key}
      row={row}
      busy={busy === row.key}
      readOnly={readOnly}
      savedKeyId={keyIds.current.get(row.status.id) ?? null}
      onAction={onRowAction}
      onGuide={setGuide}
    />
  );

  const all = statuses ?? [];
  return (
    <Modal
      label={t('sources.title')}
      className="kx-sources-manager"
      onClose={onClose}
      returnFocus=".kx-settings-btn"
    >
      <header className="kx-sources-header">
        <h2 className="kx-dialog-title">{t('sources.title')}</h2>
        <span className="kx-muted" data-summary>
          {summaryText(statuses, t)}
        </span>
        <span className="kx-spacer" />
        <button
          type="button"
          className="kx-btn"
          data-action="refresh"
          disabled={refreshing}
          onClick={() => void reload(true)}
        >
          {t('ds.refresh')}
        </button>
        <button
          type="button"
          className="kx-btn"
          data-action="proxy"
          onClick={() => setProxyOpen(true)}
        >
          {t('ds.proxyButton')}
        </button>
        <button type="button" className="kx-btn" data-action="close" onClick={onClose}>
          {t('sources.close')}
        </button>
      </header>
      {readOnly && <p className="kx-notice kx-preview-note">{t('sources.desktopOnly')}</p>}
      <Segmented
        name="sources-page"
        label={t('settings.dataSources')}
        value={page}
        onChange={setPage}
        options={(['ALL', ...SOURCE_MARKETS, 'BRIDGE'] as Page[]).map((p) => ({
          value: p,
          label: t(`ds.page${p}`),
        }))}
      />
      {loadError && (
        <p className="kx-error" role="alert">
          {t('ds.loadFailed', { err: loadError })}
        </p>
      )}
      {notice && (
        <p className={notice.error ? 'kx-error' : 'kx-notice'} role="status" data-notice>
          {notice.text}
        </p>
      )}
      <div className="kx-sources-body" data-page={page}>
        {page === 'ALL' ? (
          <>
            <div className="kx-sources-cards">
              {SOURCE_MARKETS.map((m) => {
                const rows = marketRows(all, m);
                const active = rows.filter((r) => r.active).length;
                const main = all.find((s) => s.id === MAIN_PROVIDER[m]);
                return (
                  <div key={m} className="kx-card" data-market={m} data-health={setHealth(rows)}>
                    <span className={`kx-health-dot kx-health-${setHealth(rows)}`} aria-hidden />
                    <b>{t(`ds.page${m}`)}</b>
                    <span className="kx-muted">{t('sources.activeCount', { n: active })}</span>
                    {active === 0 && main ? (
                      <button
                        type="button"
                        className="kx-btn kx-primary"
                        data-action="quick-enable"
                        disabled={readOnly || busy !== null}
                        onClick={() => quickEnable(m, main)}
                      >
                        {busy === `quick:${m}` ? t('ds.enabling') : t('ds.quickEnable')}
                      </button>
                    ) : (
                      <button type="button" className="kx-btn" onClick={() => setPage(m)}>
                        {t('ds.manage')}
                      </button>
                    )}
                  </div>
                );
              })}
            </div>
            <h3>{t('sources.activeList')}</h3>
            {SOURCE_MARKETS.flatMap((m) => marketRows(all, m).filter((r) => r.active)).map(rowView)}
          </>
        ) : page === 'BRIDGE' ? (
          <BridgeSection statuses={all} readOnly={readOnly} rowView={rowView} onAdded={onAdded} />
        ) : (
          <MarketPage
            market={page}
            statuses={all}
            onlyActive={onlyActive}
            setOnlyActive={setOnlyActive}
            rowView={rowView}
            onGuide={() => setGuide('OVERVIEW')}
            onAdd={() => setAddFor(page)}
          />
        )}
      </div>
      {guide && (
        <KeyGuide
          section={guide}
          present={new Set(all.map((s) => s.id))}
          onClose={() => setGuide(null)}
          onOpenProvider={(id) => {
            setGuide(null);
            setPage('US');
            setShownProvider(id);
          }}
        />
      )}
      {addFor && <AddApiDialog market={addFor} onClose={() => setAddFor(null)} onAdded={onAdded} />}
      {proxyOpen && (
        <ProxyDialog onClose={() => setProxyOpen(false)} onApplied={() => void reload(true)} />
      )}
    </Modal>
  );
}

function MarketPage({
  market,
  statuses,
  onlyActive,
  setOnlyActive,
  rowView,
  onGuide,
  onAdd,
}: {
  market: SourceMarket;
  statuses: readonly SourceStatus[];
  onlyActive: boolean;
  setOnlyActive: (on: boolean) => void;
  rowView: (row: EndpointRow) => React.ReactNode;
  onGuide: () => void;
  onAdd: () => void;
}) {
  const { t, locale } = useLocale();
  const addButton = (
    <button type="button" className="kx-btn" data-action="add-api" onClick={onAdd}>
      {t('ds.addCustom')}
    </button>
  );
  const rows = statuses
    .filter((s) => s.markets.includes(market))
    .flatMap((s) => endpointRows(s, market));
  if (market === 'US') {
    // Only the US sources the core reports are described, and the key guide only with a keyed one.
    const present = new Set(statuses.map((s) => s.id));
    const described = US_SOURCES.filter((u) => present.has(u.id));
    return (
      <>
        <p className="kx-muted" data-us-intro>
          {described.length > 0 ? t('offer.usSources') : t('offer.noUsSources')}
        </p>
        {described.length > 0 && (
          <ul className="kx-us-sources kx-muted">
            {described.map((u) => {
              const s = statuses.find((x) => x.id === u.id)!;
              return (
                <li key={u.id} data-provider={u.id}>
                  {sourceName(s, locale)}: {t(u.key)} · {t(u.live)}
                </li>
              );
            })}
          </ul>
        )}
        {guideOffered(present) && (
          <button type="button" className="kx-btn" data-action="key-guide" onClick={onGuide}>
            {t('guide.open')}
          </button>
        )}
        {rows.map(rowView)}
        {addButton}
      </>
    );
  }
  if (market !== 'CRYPTO')
    return (
      <>
        <p className="kx-muted">{t('ds.cnNote')}</p>
        {rows.map(rowView)}
        {addButton}
      </>
    );
  return (
    <>
      <p className="kx-muted">{t('sources.cryptoRouting')}</p>
      <Segmented
        name="sources-filter"
        label={t('sources.activeList')}
        value={onlyActive ? 'active' : 'all'}
        onChange={(v) => setOnlyActive(v === 'active')}
        options={[
          { value: 'all', label: t('ds.filterAll') },
          { value: 'active', label: t('ds.filterActive') },
        ]}
      />
      {cryptoGroups(rows).map((g) => {
        const products = new Set(g.rows.map((r) => r.status.id)).size;
        const active = g.rows.filter((r) => r.active).length;
        const shown = onlyActive ? g.rows.filter((r) => r.active) : g.rows;
        if (shown.length === 0) return null;
        return (
          <section
            key={g.venue || 'bridge'}
            className="kx-venue-group"
            data-health={setHealth(g.rows)}
          >
            <h4>
              <span className={`kx-health-dot kx-health-${setHealth(g.rows)}`} aria-hidden />
              {g.venue || t('sources.bridge')}{' '}
              <span className="kx-muted">
                {t('ds.groupActive', { n: active, total: products })}
              </span>
            </h4>
            {shown.map(rowView)}
          </section>
        );
      })}
      {addButton}
    </>
  );
}
