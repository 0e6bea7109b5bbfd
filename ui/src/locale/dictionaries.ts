// The interface's texts by key, in Chinese and English. Views that show a text
// look it up with `t`; a key that the current language lacks falls back to the
// Chinese text, then to the key itself.

import { DRAW_EN } from './drawEn';
import { DRAW_ZH } from './drawZh';
import { DRAW_VIEWS_EN } from './drawViewsEn';
import { DRAW_VIEWS_ZH } from './drawViewsZh';
import { ERRORS_EN } from './errorsEn';
import { ERRORS_ZH } from './errorsZh';
import { BACKUP_EN } from './backupEn';
import { BACKUP_ZH } from './backupZh';
import { CHART_EN } from './chartEn';
import { PUSH_EN } from './pushEn';
import { PUSH_ZH } from './pushZh';
import { UPDATES_EN } from './updatesEn';
import { UPDATES_ZH } from './updatesZh';
import { CHART_ZH } from './chartZh';
import { GUIDE_EN } from './guideEn';
import { IND_EN } from './indEn';
import { IND_ZH } from './indZh';
import { WL_EN } from './wlEn';
import { WL_ZH } from './wlZh';
import { GUIDE_ZH } from './guideZh';
import { LEGAL_EN } from './legalEn';
import { LEGAL_ZH } from './legalZh';
import { PANE_EN } from './paneEn';
import { PANE_ZH } from './paneZh';
import { PLAN_EN } from './planEn';
import { PLAN_ZH } from './planZh';
import { SHELL_EN } from './shellEn';
import { SHELL_ZH } from './shellZh';
import { SOURCES_EN } from './sourcesEn';
import { SOURCES_ZH } from './sourcesZh';
import { WINDOW_EN } from './windowEn';
import { WINDOW_ZH } from './windowZh';

export type Dictionary = Readonly<Record<string, string>>;

export const ZH: Dictionary = {
  ...SHELL_ZH,
  ...SOURCES_ZH,
  ...DRAW_ZH,
  ...DRAW_VIEWS_ZH,
  ...GUIDE_ZH,
  ...ERRORS_ZH,
  ...PANE_ZH,
  ...CHART_ZH,
  ...LEGAL_ZH,
  ...WINDOW_ZH,
  ...PLAN_ZH,
  ...IND_ZH,
  ...WL_ZH,
  ...BACKUP_ZH,
  ...UPDATES_ZH,
  ...PUSH_ZH,
  'pane.feedChannel': '行情状态',
  'pane.poll': '轮询',
  'pane.disconnected': '行情订阅已断开',
  'pane.cachedThrough': '缓存行情截至 {through}',
  'pane.actionsThrough': '公司行为待确认，最后核对于 {through}',
  'pane.repairGap': '正在修补 {from} 至 {to} 的 K 线，指标已暂停。',
  'pane.indicatorsRefused': '未计算的指标：{kinds}（{err}）',
  'pane.sourceMissing': '{source} 没有可用的行情数据源，无法载入此图表。',
  'pane.sourceOff': '{source} 的行情数据源已关闭，无法载入此图表。',
  'pane.sourceHint': '请切换到已连接数据源的品种（{keys}）。',
  'pane.desktopRequired': '请打开桌面应用以配置并连接这些数据源。',
  'pane.rateLimited': '{source} 暂时限制了请求次数，稍后会自动重试。',
  'pane.networkError': '暂时无法连接 {source}，稍后会自动重试。',
  'pane.coreDetail': '核心返回：{err}',
  'pane.connectSource': '连接数据源',
  'pane.drawingBasisChecking': '正在核对画线复权价格，行情继续更新。',
};

export const EN: Dictionary = {
  ...SHELL_EN,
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
