// The interface's texts by key, in Chinese and English. Views that show a text
// look it up with `t`; a key that the current language lacks falls back to the
// Chinese text, then to the key itself.

export type Dictionary = Readonly<Record<string, string>>;

export const ZH: Dictionary = {
  'brand.title': 'Nuvor',
  'brand.detachedTitle': 'Nuvor · 独立副屏窗口',
  'topbar.timeframeHint': '切换至 {tf}',
  'topbar.sim': '模拟',
  'toast.saveFailed': '保存失败：{err}',
  'link.NONE': '独立',
  'link.RED': '红组',
  'link.BLUE': '蓝组',
  'link.GREEN': '绿组',
  'link.YELLOW': '黄组',
  'link.PURPLE': '紫组',
  'settings.themeDark': '深色',
  'settings.themeLight': '浅色',
  'settings.langZh': '中文',
  'settings.langEn': 'EN',
  'settings.greenUp': '绿涨红跌',
  'settings.redUp': '红涨绿跌',
  'wl.title': '自选',
};

export const EN: Dictionary = {
  'brand.title': 'Nuvor',
  'brand.detachedTitle': 'Nuvor · Detached Window',
  'topbar.timeframeHint': 'Switch to {tf}',
  'topbar.sim': 'SIM',
  'toast.saveFailed': 'Save failed: {err}',
  'link.NONE': 'Off',
  'link.RED': 'Red',
  'link.BLUE': 'Blue',
  'link.GREEN': 'Green',
  'link.YELLOW': 'Yellow',
  'link.PURPLE': 'Purple',
  'settings.themeDark': 'Dark',
  'settings.themeLight': 'Light',
  'settings.langZh': '中文',
  'settings.langEn': 'EN',
  'settings.greenUp': 'Green up',
  'settings.redUp': 'Red up',
  'wl.title': 'Watchlist',
};
