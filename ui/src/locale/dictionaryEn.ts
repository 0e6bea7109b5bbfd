// The interface's English texts by key: a chunk of their own, fetched at the start when English
// is the chosen language and otherwise when it is chosen (locale.ts).

import type { Dictionary } from './locale';
import { FRAME_EN } from './frameEn';
import { DRAW_EN } from './drawEn';
import { DRAW_VIEWS_EN } from './drawViewsEn';
import { ERRORS_EN } from './errorsEn';
import { BACKUP_EN } from './backupEn';
import { CHART_EN } from './chartEn';
import { PUSH_EN } from './pushEn';
import { UPDATES_EN } from './updatesEn';
import { GUIDE_EN } from './guideEn';
import { IND_EN } from './indEn';
import { WL_EN } from './wlEn';
import { LEGAL_EN } from './legalEn';
import { PANE_EN } from './paneEn';
import { PLAN_EN } from './planEn';
import { SHELL_EN } from './shellEn';
import { SOURCES_EN } from './sourcesEn';
import { WINDOW_EN } from './windowEn';

export const EN: Dictionary = {
  ...SHELL_EN,
  ...FRAME_EN,
  ...SOURCES_EN,
  ...DRAW_EN,
  ...DRAW_VIEWS_EN,
  ...GUIDE_EN,
  ...ERRORS_EN,
  ...PANE_EN,
  ...CHART_EN,
  ...LEGAL_EN,
  ...WINDOW_EN,
  ...PLAN_EN,
  ...IND_EN,
  ...WL_EN,
  ...BACKUP_EN,
  ...UPDATES_EN,
  ...PUSH_EN,
  'pane.feedChannel': 'Feed Status',
  'pane.poll': 'POLL',
  'pane.disconnected': 'Market subscription disconnected',
  'pane.cachedThrough': 'Cached prices through {through}',
  'pane.actionsThrough': 'Corporate actions pending confirmation. Last verified {through}',
  'pane.repairGap': 'Repairing candles from {from} to {to}. Indicators paused.',
  'pane.indicatorsRefused': 'Indicators not computed: {kinds} ({err})',
  'pane.sourceMissing':
    'No market data source is available for {source}, so this chart cannot load.',
  'pane.sourceOff':
    'The market data source for {source} is switched off, so this chart cannot load.',
  'pane.sourceHint': 'Switch to a symbol of a connected source ({keys}).',
  'pane.desktopRequired': 'Open the desktop app to configure and connect these sources.',
  'pane.rateLimited': '{source} is limiting requests for now; the chart retries by itself.',
  'pane.networkError': '{source} cannot be reached for now; the chart retries by itself.',
  'pane.coreDetail': 'Core: {err}',
  'pane.connectSource': 'Connect data source',
  'pane.drawingBasisChecking':
    'Checking the adjustment for drawings. Market prices continue to update.',
};
