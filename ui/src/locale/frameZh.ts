// The Chinese texts of the pages the window shows outside the interface: the local database that
// could not be opened, and a rendering error. They are in the start bundle with both languages,
// whichever language's dictionary has come.

export const FRAME_ZH: Record<string, string> = {
  'frame.storageHeading': '无法打开本地数据库',
  'frame.storageBody': '请检查文件权限与可用空间，然后重新打开 Nuvor。',
  'frame.crashHeading': '界面遇到意外错误',
  'frame.crashBody':
    '你的本地数据库、自选列表、画线与交易计划不会因此丢失。可以立即重新加载界面恢复使用。',
  'frame.crashReload': '重新加载应用',
  'frame.crashCopy': '复制错误详情',
  'frame.crashCopied': '✓ 已复制错误信息',
  'frame.crashDetails': '技术详情（提交反馈前请勿包含个人密钥）',
};
