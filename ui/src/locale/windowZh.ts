// 窗口自身提示的中文文本：未能载入或跟随的内容，以及窗格坐标命令。

export const WINDOW_ZH: Record<string, string> = {
  'windowProblem.catalog': '指标列表载入失败，指标暂不显示。核心返回：{err}',
  'windowProblem.providerEvents':
    '此窗口无法跟随数据源变更（数据源变化后图表不会重新载入）。核心返回：{err}',
  'windowProblem.dismiss': '关闭提示',
};
