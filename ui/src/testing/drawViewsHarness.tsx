// A page of the drawing views alone, for their browser tests: the toolbar, a stand-in chart,
// the floating bar, the object tree and the menu and dialog, over a real drawing manager whose
// writes are recorded instead of sent. The window's drawing keys are handled by the same
// functions the shell uses. `window.kxDraw` hands the manager and the writes to the test.

import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { DrawingManager, type DrawingObject, type PersistAction } from '../chart/drawingEngine';
import { loadChosenDictionary } from '../locale/locale';
import { LocaleProvider, useLocale } from '../locale/LocaleProvider';
import type { PaneMagnetMode } from '../workspace/workspace';
import { drawingKey, escapeDrawing } from '../views/drawings/drawingKeys';
import { DrawingToolbar } from '../views/drawings/DrawingToolbar';
import { DrawingViewsProvider } from '../views/drawings/DrawingViews';
import { FloatingBar } from '../views/drawings/FloatingBar';
import { ObjectTree } from '../views/drawings/ObjectTree';
import { useDrawingShell } from '../views/drawings/DrawingShell';
import '../styles/theme.css';
import '../styles/app.css';
import '../styles/panes.css';
import '../styles/overlays.css';
import '../styles/sources.css';
import '../styles/drawings.css';

declare global {
  interface Window {
    kxDraw: {
      manager: DrawingManager;
      persisted: PersistAction[];
      toasts: string[];
      magnet: () => PaneMagnetMode;
      /** Opens the context menu of a drawing as a right-click on the chart would. */
      openMenu: (id: string, x: number, y: number) => void;
      openSettings: (id: string) => void;
      mount: (withManager: boolean) => Promise<void>;
    };
  }
}

const SYMBOL = 'CRYPTO:BINANCE:BTCUSDT';
const T0 = Date.UTC(2026, 0, 5, 8);
const H = 3_600_000;

const drawing = (
  id: string,
  kind: DrawingObject['kind'],
  prices: number[],
  style: DrawingObject['style'],
  over: Partial<DrawingObject> = {},
): DrawingObject => ({
  id,
  symbolId: SYMBOL,
  kind,
  anchors: prices.map((price, i) => ({ utcMs: T0 + i * 5 * H, price })),
  scaleMode: 'LINEAR',
  visibleTimeframes: [],
  style,
  locked: false,
  hidden: false,
  revision: 1,
  ...over,
});

export const FIXTURE: DrawingObject[] = [
  drawing('trend', 'TrendLine', [100, 110], { color: '#38bdf8', lineWidth: 1.5 }),
  drawing('rect-same', 'Rect', [100, 120], {
    color: '#26a69a',
    lineWidth: 1.5,
    fillColor: 'rgba(38, 166, 154, 0.14)',
  }),
  drawing('rect-other', 'Rect', [90, 95], {
    color: '#26a69a',
    lineWidth: 1.5,
    fillColor: 'rgba(239, 83, 80, 0.3)',
  }),
  drawing('fib', 'Fib', [120, 100], { color: '#f59e0b', lineWidth: 1.2 }, { name: 'Swing fib' }),
  drawing('long', 'LongPosition', [100, 110, 95], { color: '#26a69a', lineWidth: 1.2 }),
  drawing('note', 'Text', [105], { color: '#f8fafc', lineWidth: 1, text: 'Breakout <b>watch</b>' }),
  drawing('post', 'XPost', [104], { color: '#dce8fa', lineWidth: 1 }),
  drawing('vwap', 'AnchoredVWAP', [100], { color: '#ff8c00', lineWidth: 1.8 }),
  drawing('profile', 'FixedRangeVP', [100, 110], { color: '#ff8c00', lineWidth: 1.5 }),
  drawing(
    'hourly',
    'HLine',
    [101],
    { color: '#f59e0b', lineWidth: 1.5 },
    { visibleTimeframes: ['4h'], locked: true },
  ),
];

const persisted: PersistAction[] = [];
const toasts: string[] = [];
// One function, as the shell's toast is: the views' context stays the same between renders.
const toast = (text: string) => void toasts.push(text);
const manager = new DrawingManager({ persist: (a) => persisted.push(a) });
manager.setContext(SYMBOL, '1h', 1);
manager.loadDrawings(FIXTURE);

function Page({ withManager }: { withManager: boolean }) {
  const { t } = useLocale();
  const [magnet, setMagnet] = useState<PaneMagnetMode>('WEAK');
  const m = withManager ? manager : null;
  const shell = useDrawingShell(m, toast, 'tab');
  window.kxDraw.magnet = () => magnet;
  window.kxDraw.openMenu = shell.value.openMenu;
  window.kxDraw.openSettings = shell.value.openSettings;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (shell.settingsOpen) return;
      const el = document.activeElement;
      if (el && ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName)) return;
      if (e.key === 'Escape') escapeDrawing(m);
      else drawingKey(e, m, toast, t);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [m, shell.settingsOpen, t]);
  return (
    <DrawingViewsProvider value={shell.value}>
      <div className="kx-app" style={{ height: '100vh', display: 'flex', flexDirection: 'column' }}>
        <div className="kx-work">
          <DrawingToolbar magnet={magnet} onMagnet={setMagnet} />
          <div className="kx-stage">
            <div className="kx-pane active" style={{ position: 'absolute', inset: 0 }}>
              <div className="kx-pane-plot" style={{ flex: 1 }} />
              <FloatingBar />
            </div>
          </div>
          <aside className="kx-side-panel">
            <ObjectTree />
          </aside>
        </div>
        {shell.overlays}
      </div>
    </DrawingViewsProvider>
  );
}

const root = createRoot(document.getElementById('root')!);
window.kxDraw = {
  manager,
  persisted,
  toasts,
  magnet: () => 'WEAK',
  openMenu: () => {},
  openSettings: () => {},
  // As the window's start does, once the chosen language's texts are in.
  mount: (withManager) =>
    loadChosenDictionary().then(() =>
      root.render(
        <StrictMode>
          <LocaleProvider>
            <Page withManager={withManager} />
          </LocaleProvider>
        </StrictMode>,
      ),
    ),
};
