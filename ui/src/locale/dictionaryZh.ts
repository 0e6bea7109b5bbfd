// The interface's Chinese texts by key: a chunk of their own, fetched at the start when Chinese
// is the chosen language and otherwise when it is chosen (locale.ts).

import type { Dictionary } from './locale';
import { FRAME_ZH } from './frameZh';
import { DRAW_ZH } from './drawZh';
import { DRAW_VIEWS_ZH } from './drawViewsZh';
import { ERRORS_ZH } from './errorsZh';
import { BACKUP_ZH } from './backupZh';
import { PUSH_ZH } from './pushZh';
import { UPDATES_ZH } from './updatesZh';
import { CHART_ZH } from './chartZh';
import { IND_ZH } from './indZh';
import { WL_ZH } from './wlZh';
import { GUIDE_ZH } from './guideZh';
import { LEGAL_ZH } from './legalZh';
import { PANE_ZH } from './paneZh';
import { PLAN_ZH } from './planZh';
import { SHELL_ZH } from './shellZh';
import { SOURCES_ZH } from './sourcesZh';
import { WINDOW_ZH } from './windowZh';

export const ZH: Dictionary = {
  ...SHELL_ZH,
  ...FRAME_ZH,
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
