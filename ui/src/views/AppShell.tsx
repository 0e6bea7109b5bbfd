// The application's first shell: the watchlists beside one chart pane, and the
// theme, language and price-colour switches.

import { lazy, Suspense, useEffect, useMemo, useState } from 'react';
import {
  computeChartIndicators,
  fetchChartBars,
  closeChartSession,
  type ChartLoad,
} from '../core/chart';
import { errorText } from '../core/chartLoadFailure';
import { listWatchlistGroups, subscribeSyncBus } from '../core/commands';
import { subscribeLiveChartStream } from '../core/live';
import { inShell } from '../core/bridge';
import type { LiveBar, WatchlistGroup } from '../core/types';
import { currentWindowId } from '../core/windowIdentity';
import { indicatorSpecHash } from '../packets/indicatorIdentity';
import { symbolCode, venueLabel } from '../market/vocabulary';
import { useLocale } from '../locale/LocaleProvider';
import { ChartCanvas, type ChartLine } from './ChartCanvas';

const ThirdPartyNotices = lazy(() => import('../legal/ThirdPartyNotices'));

const SESSION_KEY = 'main-pane';
const TIMEFRAME = '15m';
const OVERLAYS = [
  { kind: 'SMA', params: { period: 20 }, color: '#ff9500' },
  { kind: 'EMA', params: { period: 50 }, color: '#38bdf8' },
];

type PaneState =
  | { status: 'loading' }
  | { status: 'error'; message: string }
  | { status: 'ready'; load: ChartLoad };

function checksum(values: ArrayLike<number>): string {
  let sum = 0;
  for (let i = 0; i < values.length; i += 1) sum += values[i] * ((i % 7) + 1);
  return sum.toFixed(6);
}

function Segmented<T extends string>({
  value,
  options,
  onChange,
  name,
}: {
  value: T;
  options: Array<[T, string]>;
  onChange: (v: T) => void;
  name: string;
}) {
  return (
    <div className="kx-segmented" role="group" aria-label={name}>
      {options.map(([v, label]) => (
        <button
          key={v}
          type="button"
          className={v === value ? 'kx-btn active' : 'kx-btn'}
          aria-pressed={v === value}
          data-value={v}
          onClick={() => onChange(v)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function AppShell() {
  const { t, locale, setLocale, themeMode, setThemeMode, priceColors, setPriceColors } =
    useLocale();
  const windowId = useMemo(() => currentWindowId(), []);
  const [groups, setGroups] = useState<WatchlistGroup[]>([]);
  const [symbol, setSymbol] = useState('CRYPTO:BINANCE:BTCUSDT');
  const [pane, setPane] = useState<PaneState>({ status: 'loading' });
  const [lines, setLines] = useState<ChartLine[]>([]);
  const [live, setLive] = useState<LiveBar | null>(null);
  const [noticesOpen, setNoticesOpen] = useState(false);

  useEffect(() => {
    let alive = true;
    const reload = () =>
      listWatchlistGroups()
        .then((g) => alive && setGroups([...g].sort((a, b) => a.sortOrder - b.sortOrder)))
        .catch(() => {});
    void reload();
    let unsubscribe: (() => void) | null = null;
    void subscribeSyncBus(windowId, (event) => {
      if (event.type === 'WatchlistUpdated') void reload();
    }).then((u) => (alive ? (unsubscribe = u) : u()));
    return () => {
      alive = false;
      unsubscribe?.();
    };
  }, [windowId]);

  useEffect(() => {
    let alive = true;
    let stopLive: (() => void) | null = null;
    setPane({ status: 'loading' });
    setLines([]);
    setLive(null);
    (async () => {
      try {
        const load = await fetchChartBars({
          symbolId: symbol,
          timeframe: TIMEFRAME,
          sessionKey: SESSION_KEY,
        });
        if (!alive) return;
        setPane({ status: 'ready', load });
      } catch (e) {
        if (alive) setPane({ status: 'error', message: errorText(e) });
        return;
      }
      // Overlays and the live feed are extras of a loaded chart: their failure leaves the bars shown.
      try {
        const specs = OVERLAYS.map(({ kind, params }) => ({ kind, params }));
        const columns = await computeChartIndicators(SESSION_KEY, specs);
        if (!alive) return;
        setLines(
          OVERLAYS.flatMap((o) => {
            const hash = indicatorSpecHash(o.kind, o.params);
            const series = columns.snapshot.series.find((s) => s.specHash === hash);
            return series ? [{ values: series.values, color: o.color }] : [];
          }),
        );
      } catch {
        // No overlays.
      }
      try {
        const stop = await subscribeLiveChartStream(
          {
            subKey: `${windowId}:${SESSION_KEY}`,
            symbolId: symbol,
            timeframe: TIMEFRAME,
            sessionKey: SESSION_KEY,
          },
          (message) => alive && setLive(message.event.bar),
          () => {},
        );
        if (alive) stopLive = stop;
        else stop();
      } catch {
        // No live updates.
      }
    })();
    return () => {
      alive = false;
      stopLive?.();
      void closeChartSession(SESSION_KEY);
    };
  }, [symbol, windowId]);

  const load = pane.status === 'ready' ? pane.load : null;
  const lastClose =
    live?.close ?? (load && load.bars.count ? load.bars.closes[load.bars.count - 1] : NaN);

  return (
    <div className="kx-app" data-window-id={windowId}>
      <header className="kx-topbar">
        <span className="kx-brand">{t('brand.title')}</span>
        {!inShell() && <span className="kx-sim-badge">{t('topbar.sim')}</span>}
        <span className="kx-spacer" />
        <Segmented
          name="theme"
          value={themeMode}
          onChange={setThemeMode}
          options={[
            ['dark', t('settings.themeDark')],
            ['light', t('settings.themeLight')],
          ]}
        />
        <Segmented
          name="language"
          value={locale}
          onChange={setLocale}
          options={[
            ['zh', t('settings.langZh')],
            ['en', t('settings.langEn')],
          ]}
        />
        <Segmented
          name="price colours"
          value={priceColors}
          onChange={setPriceColors}
          options={[
            ['greenUp', t('settings.greenUp')],
            ['redUp', t('settings.redUp')],
          ]}
        />
        <button type="button" className="kx-btn" onClick={() => setNoticesOpen((o) => !o)}>
          {locale === 'zh' ? '开源声明' : 'Notices'}
        </button>
      </header>
      {noticesOpen && (
        <div className="kx-notices-overlay">
          <Suspense fallback={null}>
            <ThirdPartyNotices />
          </Suspense>
        </div>
      )}
      <div className="kx-body">
        <aside className="kx-watchlist" aria-label={t('wl.title')}>
          <div className="kx-watchlist-title">{t('wl.title')}</div>
          {groups.map((g) => (
            <section key={g.id} className="kx-watchlist-group" data-group-id={g.id}>
              <div className="kx-watchlist-group-name">{g.name}</div>
              <ul>
                {g.symbols.map((s) => (
                  <li key={s}>
                    <button
                      type="button"
                      className={s === symbol ? 'kx-watchlist-row active' : 'kx-watchlist-row'}
                      data-symbol={s}
                      onClick={() => setSymbol(s)}
                    >
                      <span className="kx-watchlist-code">{symbolCode(s)}</span>
                      <span className="kx-watchlist-venue">
                        {venueLabel(s.split(':')[1] ?? '', locale)}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </aside>
        <main
          className="kx-chart-pane"
          data-symbol={symbol}
          data-state={pane.status}
          data-count={load?.bars.count ?? 0}
          data-first-time={load && load.bars.count ? load.bars.timestamps[0] : ''}
          data-checksum={load ? checksum(load.bars.closes) : ''}
          data-indicator-lines={lines.length}
        >
          <div className="kx-chart-header">
            <span className="kx-chart-symbol">{symbolCode(symbol)}</span>
            <span className="kx-chart-tf">{TIMEFRAME}</span>
            {Number.isFinite(lastClose) && (
              <span className="kx-chart-last">{lastClose.toFixed(2)}</span>
            )}
          </div>
          {pane.status === 'error' && (
            <div className="kx-chart-error" role="alert">
              {pane.message}
            </div>
          )}
          {load && (
            <ChartCanvas
              bars={load.bars}
              live={live}
              lines={lines}
              themeKey={`${themeMode}:${priceColors}`}
            />
          )}
        </main>
      </div>
    </div>
  );
}
