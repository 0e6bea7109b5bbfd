// The chart's colours in the dark and light theme; red-up swaps every up colour with its down one.

import { isApplePlatform } from '../core/platform';

export interface ChartTheme {
  background: string;
  panel: string;
  grid: string;
  border: string;
  separatorHighlight: string;
  text: string;
  muted: string;
  highlight: string;
  up: string;
  down: string;
  upVolume: string;
  downVolume: string;
  histStrongUp: string;
  histWeakUp: string;
  histStrongDown: string;
  histWeakDown: string;
  crosshair: string;
  crosshairLabel: string;
  crosshairLabelText: string;
  lastUp: string;
  lastDown: string;
  magnet: string;
  preBand: string;
  postBand: string;
  watermark: string;
  refBand: string;
  boxBackground: string;
  boxBorder: string;
}

const rgba = (hex: string, a: number) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
};

const DARK_UP = '#26a69a';
const DARK_DOWN = '#ef5350';
const LIGHT_UP = '#089981';
const LIGHT_DOWN = '#f23645';

export const DARK_THEME: ChartTheme = {
  background: '#0b0e14',
  panel: '#0f131c',
  grid: 'rgba(42, 52, 71, 0.42)',
  border: '#1f2937',
  separatorHighlight: 'rgba(255, 140, 0, 0.72)',
  text: '#d1d5db',
  muted: '#78849e',
  highlight: '#f3f4f6',
  up: DARK_UP,
  down: DARK_DOWN,
  upVolume: 'rgba(38, 166, 154, 0.34)',
  downVolume: 'rgba(239, 83, 80, 0.34)',
  histStrongUp: rgba(DARK_UP, 0.85),
  histWeakUp: rgba(DARK_UP, 0.38),
  histStrongDown: rgba(DARK_DOWN, 0.85),
  histWeakDown: rgba(DARK_DOWN, 0.38),
  crosshair: 'rgba(148, 163, 184, 0.55)',
  crosshairLabel: '#2b3446',
  crosshairLabelText: '#f8fafc',
  lastUp: '#1f8a7f',
  lastDown: '#d64545',
  magnet: '#ff8c00',
  preBand: 'rgba(59, 130, 246, 0.065)',
  postBand: 'rgba(245, 158, 11, 0.06)',
  watermark: 'rgba(148, 163, 184, 0.045)',
  refBand: 'rgba(120, 132, 158, 0.07)',
  boxBackground: 'rgba(11, 14, 20, 0.86)',
  boxBorder: 'rgba(255, 140, 0, 0.38)',
};

export const LIGHT_THEME: ChartTheme = {
  background: '#ffffff',
  panel: '#f8fafc',
  grid: 'rgba(15, 23, 42, 0.065)',
  border: '#dce2ec',
  separatorHighlight: 'rgba(234, 122, 0, 0.78)',
  text: '#1e293b',
  muted: '#64748b',
  highlight: '#0f172a',
  up: LIGHT_UP,
  down: LIGHT_DOWN,
  upVolume: 'rgba(8, 153, 129, 0.28)',
  downVolume: 'rgba(242, 54, 69, 0.28)',
  histStrongUp: rgba(LIGHT_UP, 0.85),
  histWeakUp: rgba(LIGHT_UP, 0.36),
  histStrongDown: rgba(LIGHT_DOWN, 0.85),
  histWeakDown: rgba(LIGHT_DOWN, 0.36),
  crosshair: 'rgba(71, 85, 105, 0.52)',
  crosshairLabel: '#1e293b',
  crosshairLabelText: '#ffffff',
  lastUp: '#089981',
  lastDown: '#f23645',
  magnet: '#ea7a00',
  preBand: 'rgba(59, 130, 246, 0.055)',
  postBand: 'rgba(245, 158, 11, 0.055)',
  watermark: 'rgba(15, 23, 42, 0.05)',
  refBand: 'rgba(100, 116, 139, 0.07)',
  boxBackground: 'rgba(255, 255, 255, 0.92)',
  boxBorder: 'rgba(234, 122, 0, 0.45)',
};

export function chartTheme(mode: 'dark' | 'light', redUp: boolean): ChartTheme {
  const base = mode === 'light' ? LIGHT_THEME : DARK_THEME;
  if (!redUp) return base;
  return {
    ...base,
    up: base.down,
    down: base.up,
    upVolume: base.downVolume,
    downVolume: base.upVolume,
    histStrongUp: base.histStrongDown,
    histWeakUp: base.histWeakDown,
    histStrongDown: base.histStrongUp,
    histWeakDown: base.histWeakUp,
    lastUp: base.lastDown,
    lastDown: base.lastUp,
  };
}

// The chart's typefaces: a Mac's own faces on a Mac, where they exist; elsewhere the faces the
// style sheet's text falls back to, the generic ones (styles/theme.css). A family the canvas
// cannot find, or has to ask the desktop for (system-ui), costs a lookup for every font it sets:
// off a Mac the first text of the axes' four typefaces took some 35-50 ms with the families of
// another desktop named first, against 10-15 ms with the generic families alone.
const APPLE = isApplePlatform();
export const SANS_FONT = APPLE
  ? 'system-ui, -apple-system, "Segoe UI", "PingFang SC", sans-serif'
  : 'sans-serif';
export const MONO_FONT = APPLE
  ? 'ui-monospace, "SF Mono", Menlo, Consolas, monospace'
  : 'monospace';
